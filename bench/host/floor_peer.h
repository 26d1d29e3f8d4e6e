// The kernel's floor: the least that any engine host on this machine must do
// for one process call with shared-memory tensors, written as plainly as
// possible so that the host's figures can be read against it.
//
// Per call, the client creates a small request region (memfd_create,
// ftruncate, mmap, write, munmap), sends one record of the host transport's
// size on an AF_UNIX SOCK_SEQPACKET socket with the request and tensor
// descriptors in SCM_RIGHTS, closes its request descriptor, and blocks in
// recvmsg for the reply. The server, one thread blocking in recvmsg, checks
// the request region's size (fstat), maps it, reads it and unmaps it, stamps
// each output tensor with pwrite (what the BenchEcho engine does), closes the
// received descriptors, creates, maps, fills and unmaps a reply region, and
// sends it back with the reply record. The client checks the reply region
// (fstat, mmap, read, munmap) and closes it.
//
// What it leaves out, on purpose: threads and hand-offs between them, call
// matching, timeouts, logging, registries, parameter encodings. Those are the
// host's choices; the floor is what remains without them.
//
// Ownership: FloorClient owns its socket. Tensor descriptors passed to Call
// stay the caller's (the kernel sends duplicates).
// Threading: a FloorClient belongs to one thread. RunFloorServer serves one
// connection at a time on the calling thread.
#ifndef KREL_BENCH_HOST_FLOOR_PEER_H_
#define KREL_BENCH_HOST_FLOOR_PEER_H_

#include <string>
#include <vector>

#include "krel/platform/unique_fd.h"
#include "krel/rpc/rpc_handle.h"

namespace krel_bench {

// Listens at `socketPath` and serves until killed. Returns non-zero only when
// the socket cannot be set up.
int RunFloorServer(const std::string& socketPath);

class FloorClient {
 public:
  // Connects, retrying for up to `waitMs` while the server starts.
  bool Connect(const std::string& socketPath, int waitMs, std::string* error);
  // One call with the given tensor regions (descriptor and size, as a host
  // request carries them).
  bool Call(const std::vector<krel::rpc::RpcHandle>& inputs, const std::vector<krel::rpc::RpcHandle>& outputs,
            std::string* error);

 private:
  krel::UniqueFd socket_;
};

}  // namespace krel_bench

#endif  // KREL_BENCH_HOST_FLOOR_PEER_H_
