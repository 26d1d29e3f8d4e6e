// RequestRegions: the memfd regions an EngineClient writes its requests
// into, kept from one call to the next. Making a memfd per call, faulting its
// page in and freeing it again (a shmem inode, a dentry, a page) costs more
// than the rest of a request's work; a kept region costs one pwrite.
//
// Each kept region is a memfd of kRegionBytes, close-on-exec, sealed against
// shrinking and growing and against further seals (so nobody can seal it
// against the next write). A request that fits is written at offset 0 and
// sent with its own length as the size field: a region may be larger than
// its size field, and the server copies that many bytes with pread and never
// maps a request. A larger request gets a region of its own, exactly its
// size, closed after the call.
//
// A kept region remembers the request it holds: neither the host nor the
// engine server writes into a request region (docs/protocol.md, 2.1), so a
// request equal to what a kept region holds (the same process call again)
// takes that region without a write.
//
// The host closes its duplicate of a request region once the call is
// answered, so a region is given back for reuse only after an answer (any
// answer code). A call with no answer (timed out, connection lost, not sent)
// drops its region instead: the host may still read it.
//
// Threading: Take and GiveBack may be called from any number of threads at
// once (one mutex around the kept list); a Taken belongs to one call.
// Construction and destruction are the owner's and must not race with them.
// Ownership: the kept descriptors are this object's and close with it (an
// EngineClient holds it through a unique_ptr, which moves with the client);
// a Taken owns its descriptor until it is given back, and closes it when it
// is dropped instead.
#ifndef KREL_CLIENT_SRC_REQUEST_REGIONS_H_
#define KREL_CLIENT_SRC_REQUEST_REGIONS_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "krel/platform/mutex.h"
#include "krel/platform/thread_annotations.h"
#include "krel/platform/unique_fd.h"
#include "krel/rpc/rpc_handle.h"

namespace krel {
namespace client {

class RequestRegions {
 public:
  // The size of a kept region: init, process (its parameters included),
  // de-init and destroy requests are a few dozen bytes in practice.
  static constexpr size_t kRegionBytes = 4096;
  // At most this many are kept: one per thread calling at once, up to this.
  static constexpr size_t kMaxKept = 8;
  // The name the regions carry (/proc/PID/fd shows "memfd:krel-request").
  static constexpr char kRegionName[] = "krel-request";

  // One request in a region, taken for one call. Move-only.
  class Taken {
   public:
    Taken() = default;
    Taken(Taken&&) noexcept = default;
    Taken& operator=(Taken&&) noexcept = default;
    Taken(const Taken&) = delete;
    Taken& operator=(const Taken&) = delete;

    bool valid() const { return fd_.valid(); }
    // The request as a call sends it: this region and the request's length.
    rpc::RpcHandle handle() const { return rpc::RpcHandle{fd_.get(), size_}; }

   private:
    friend class RequestRegions;
    UniqueFd fd_;
    uint32_t size_ = 0;
    bool keepable_ = false;  // a region of kRegionBytes that may be kept
    std::string held_;       // what a keepable region holds from offset 0
  };

  RequestRegions() = default;
  RequestRegions(const RequestRegions&) = delete;
  RequestRegions& operator=(const RequestRegions&) = delete;

  // `request` (a request's item buffer, not empty) from offset 0 in a kept
  // region that holds it already (not written then), else written into a
  // kept region, a new one of kRegionBytes when none is free, or a region of
  // its own when it is larger. Invalid when no region could be made or
  // written (a kept region that could not be written is closed).
  Taken Take(const std::string& request);
  // A taken region whose call has been answered: kept for the next call, or
  // closed when kMaxKept are kept already or it is a region of its own.
  void GiveBack(Taken taken);

 private:
  struct Kept {
    UniqueFd fd;
    std::string held;  // the request bytes the region holds from offset 0
  };

  Mutex mutex_;
  std::vector<Kept> kept_ KREL_GUARDED_BY(mutex_);  // the most recently given back last
};

}  // namespace client
}  // namespace krel

#endif  // KREL_CLIENT_SRC_REQUEST_REGIONS_H_
