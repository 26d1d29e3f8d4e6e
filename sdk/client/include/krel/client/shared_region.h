// SharedRegion: one anonymous shared-memory region made by a client, mapped
// into the client, to be handed to the engine server as an input or output
// tensor (or to anything else that takes a memfd descriptor).
//
// Create() makes a memfd of exactly `size` bytes (zero-filled), sealed
// against shrinking and growing (F_SEAL_SHRINK | F_SEAL_GROW, by
// krel::CreateSealedMemfd) before anyone else can see the descriptor, and
// maps it read-write and MAP_SHARED (a krel::MemoryMapping).
// The size is therefore fixed for the region's whole life: a server that
// checks the region's size once may rely on it, and a truncation by anyone
// holding the descriptor fails with EPERM instead of making the server's
// mapping fault. Writes stay allowed, on both sides: engines write their
// results straight into output regions.
//
// Ownership: the region owns its descriptor and its mapping; destruction (or
// move-assignment over it) unmaps and closes them. Handing Fd() or Handle()
// to a call lends the descriptor: the transport sends a duplicate, and the
// region stays valid. Move-only; a moved-from region is empty (IsValid()
// false, Data() null, Fd() -1).
//
// Threading: the object itself is not synchronised (one owner at a time). The
// bytes behind Data() are shared with every process that maps the region;
// coordinating access to them (e.g. not reading an output while a Process
// call is writing it) is the caller's work.
#ifndef KREL_CLIENT_SHARED_REGION_H_
#define KREL_CLIENT_SHARED_REGION_H_

#include <cstddef>
#include <cstdint>
#include <utility>

#include "krel/client/client_export.h"
#include "krel/client/client_result.h"
#include "krel/platform/memory_mapping.h"
#include "krel/platform/status.h"
#include "krel/platform/unique_fd.h"
#include "krel/rpc/rpc_handle.h"

namespace krel {
namespace client {

class KREL_CLIENT_EXPORT SharedRegion {
 public:
  // The largest region a handle can describe (its size field is 32-bit).
  static constexpr size_t kMaxSize = UINT32_MAX;

  // A new sealed region of `size` bytes (1 to kMaxSize). `name` shows in
  // /proc/<pid>/maps as "memfd:<name>" and is only for people. Errors:
  // kInvalidArgument for a size of 0 or above kMaxSize, kSystem (with errno)
  // when memfd_create, ftruncate, the seals or mmap fail; nothing is left
  // open then.
  static StatusOr<SharedRegion> Create(size_t size, const char* name = "krel-region");

  SharedRegion() = default;
  ~SharedRegion();
  SharedRegion(SharedRegion&& other) noexcept;
  SharedRegion& operator=(SharedRegion&& other) noexcept;
  SharedRegion(const SharedRegion&) = delete;
  SharedRegion& operator=(const SharedRegion&) = delete;

  bool IsValid() const { return mapping_.valid(); }
  // The mapped bytes, Size() of them; null when empty.
  uint8_t* Data() const { return mapping_.data(); }
  size_t Size() const { return mapping_.size(); }
  // The descriptor, still owned by the region; -1 when empty.
  int Fd() const { return fd_.get(); }
  // Descriptor and size as a request carries them; the descriptor stays owned
  // by the region.
  rpc::RpcHandle Handle() const;

 private:
  SharedRegion(UniqueFd fd, MemoryMapping mapping) : fd_(std::move(fd)), mapping_(std::move(mapping)) {}

  UniqueFd fd_;
  MemoryMapping mapping_;
};

}  // namespace client
}  // namespace krel

#endif  // KREL_CLIENT_SHARED_REGION_H_
