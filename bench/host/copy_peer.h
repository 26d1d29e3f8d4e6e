// A plain copying peer: what a host that copies frames through its socket,
// with no framework around it, pays. The fair yardstick for "no copy": same
// socket type as krel-host (AF_UNIX SOCK_SEQPACKET), no serialisation, no
// HTTP/2, one thread per connection on the server.
//
// Per call, the client sends an 8-byte header (the frame's length) and the
// input frame's bytes in messages of kCopyChunk bytes straight from its own
// buffer. The server receives them into a buffer of that size, makes an
// output of the same size (zero-filled, as the gRPC peer does), stamps it
// (bench_echo_stamp.h) and sends header and bytes back the same way; the
// client receives them into its output buffer and checks the stamp. A
// 0-byte frame is one header each way.
//
// Ownership: CopyClient owns its socket. Threading: a CopyClient is used by
// one thread at a time; RunCopyServer gives every connection a detached
// thread that owns and closes it.
#ifndef KREL_BENCH_HOST_COPY_PEER_H_
#define KREL_BENCH_HOST_COPY_PEER_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "krel/platform/status.h"
#include "krel/platform/unique_fd.h"

namespace krel_bench {

// Bytes per message: below the default socket buffer, so a message never
// waits for a larger one to fit.
constexpr size_t kCopyChunk = 64 * 1024;

// Listens at `socketPath` and serves until killed; non-zero when the socket
// cannot be set up.
int RunCopyServer(const std::string& socketPath);

class CopyClient {
 public:
  krel::Status Connect(const std::string& socketPath, int waitMs);
  // Sends `frame`, receives the output into `output` (resized to match) and
  // checks its stamp.
  krel::Status Call(const std::vector<uint8_t>& frame, std::vector<uint8_t>& output);

 private:
  krel::UniqueFd socket_;
};

}  // namespace krel_bench

#endif  // KREL_BENCH_HOST_COPY_PEER_H_
