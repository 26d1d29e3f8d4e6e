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
// Hand-off mode (a diagnostic, not the floor): the server's receiving thread
// queues each request for a second thread that answers it: the hand-off
// krel-host makes on every call from its I/O thread to a worker, added to the
// floor and to nothing else, so that the cost of that design can be told
// apart from the rest of the host's path. The client's hand-off mode (its
// replies read by a receiving thread of its own that hands each one to the
// caller) is what the client SDK did before its callers read their own
// answers; the benchmark no longer uses it.
//
// Polling (`pollUs` > 0, on both sides): before each blocking recvmsg the
// receiver looks without blocking (recvmsg with MSG_DONTWAIT, a pause between
// looks) for up to that long: the floor of a round trip whose two sides spin
// briefly before they sleep, as the host's I/O threads and the client SDK do
// (krel/rpc/spin_wait.h), without their budget: always the whole time.
//
// Ownership: FloorClient owns its socket and, in hand-off mode, its receiving
// thread (stopped and joined by the destructor) and any reply descriptors not
// yet taken. Tensor descriptors passed to Call stay the caller's (the kernel
// sends duplicates).
// Threading: a FloorClient is called by one thread at a time. RunFloorServer
// serves one connection at a time, except in kThreadPerConnection mode, where
// each connection has a detached thread that owns and closes it.
#ifndef KREL_BENCH_HOST_FLOOR_PEER_H_
#define KREL_BENCH_HOST_FLOOR_PEER_H_

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <deque>
#include <string>
#include <thread>
#include <vector>

#include "krel/platform/mutex.h"
#include "krel/platform/status.h"
#include "krel/platform/thread_annotations.h"
#include "krel/platform/unique_fd.h"
#include "krel/rpc/rpc_handle.h"

namespace krel_bench {

// How the request and reply regions are written and read: mapped, as the
// host's serializer does it, or with pwrite and pread, which keep the
// process's memory map untouched (a diagnostic: no mmap_lock, no TLB
// shoot-downs to the other threads' cores).
enum class RegionIo { kMap, kFileIo };

enum class FloorServerMode {
  kPlain,    // the floor: one thread, one connection at a time
  kHandOff,  // the diagnostic above
  // One thread per connection in one process: the floor of a server that
  // serves several clients at once, as a host must.
  kThreadPerConnection,
};

// Listens at `socketPath` and serves until killed. Returns non-zero only when
// the socket cannot be set up.
int RunFloorServer(const std::string& socketPath, FloorServerMode mode, RegionIo io = RegionIo::kMap, int pollUs = 0);

class FloorClient {
 public:
  explicit FloorClient(bool handOff = false, RegionIo io = RegionIo::kMap, int pollUs = 0)
      : handOff_(handOff), io_(io), pollUs_(pollUs) {}
  ~FloorClient();
  FloorClient(const FloorClient&) = delete;
  FloorClient& operator=(const FloorClient&) = delete;

  // Connects, retrying for up to `waitMs` while the server starts
  // (kInvalidArgument for a path too long, kSystem when the time is up).
  krel::Status Connect(const std::string& socketPath, int waitMs);
  // One call with the given tensor regions (descriptor and size, as a host
  // request carries them). kInvalidArgument for too many regions, kSystem
  // when the request cannot be made or sent, kBadReply when no reply with the
  // engine's stamp comes back.
  krel::Status Call(const std::vector<krel::rpc::RpcHandle>& inputs, const std::vector<krel::rpc::RpcHandle>& outputs);

 private:
  // One record as the receiving thread hands it over.
  struct Reply {
    ssize_t length = 0;
    std::array<uint8_t, 512> bytes;
    std::array<int, 253> fds;  // the first fdCount are open, owned until taken
    size_t fdCount = 0;
  };
  void ReceiveLoop() KREL_EXCLUDES(mutex_);
  // The next reply: read here, or waited for from the receiving thread.
  bool NextReply(Reply* reply) KREL_EXCLUDES(mutex_);

  const bool handOff_;
  const RegionIo io_;
  const int pollUs_;
  krel::UniqueFd socket_;
  std::thread receiver_;
  krel::Mutex mutex_;
  krel::CondVar arrived_;  // a reply was queued, or the stream ended
  std::deque<Reply> replies_ KREL_GUARDED_BY(mutex_);
  bool ended_ KREL_GUARDED_BY(mutex_) = false;
};

}  // namespace krel_bench

#endif  // KREL_BENCH_HOST_FLOOR_PEER_H_
