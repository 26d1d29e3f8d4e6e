// The copying peer: the BenchEcho call as a gRPC unary call over a Unix
// domain socket, with the tensor bytes inside the messages both ways.
//
// Per call the client copies its input frame into a new request message and
// makes the call; the server answers with an output of the requested size
// (allocated and zero-filled, as a copying engine's output buffer is), stamps
// its first bytes and sets the one output parameter; the client checks the
// stamp in the reply it received. Everything gRPC does on the way is counted:
// serialisation, HTTP/2 framing, the socket copies both ways, its threads.
//
// Ownership: GrpcClient owns its channel and stub. RunGrpcServer owns its
// server until the process is killed.
// Threading: a GrpcClient may be used by one thread at a time here.
#ifndef KREL_BENCH_HOST_GRPC_PEER_H_
#define KREL_BENCH_HOST_GRPC_PEER_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "krel/platform/status.h"

namespace krel_bench {

// Serves at unix:`socketPath` until killed. Non-zero when it cannot start.
int RunGrpcServer(const std::string& socketPath);

class GrpcClient {
 public:
  GrpcClient();
  ~GrpcClient();
  GrpcClient(const GrpcClient&) = delete;
  GrpcClient& operator=(const GrpcClient&) = delete;

  // Connects, waiting up to `waitMs` for the server (kHostUnreachable when
  // none answers).
  krel::Status Connect(const std::string& socketPath, int waitMs);
  // One call: `input` of `size` bytes out, an output of `size` bytes back.
  // kFailedPrecondition before Connect, kHostUnreachable when the call fails,
  // kBadReply when the reply does not carry the stamped output.
  krel::Status Call(const uint8_t* input, size_t size);

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace krel_bench

#endif  // KREL_BENCH_HOST_GRPC_PEER_H_
