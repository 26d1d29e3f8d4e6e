// GuardedMapping: sole owner of one shared mapping of a client's region and
// of its entry in the fault guard's table (krel/buffer/fault_guard.h).
// Move-only; removes the entry and the mapping when destroyed or reset.
//
// The mapping itself is a MemoryMapping (mapped MAP_SHARED with the given
// protections); the entry lets the SIGBUS handler replace it with zero pages
// when the region shrinks under it. A region sealed with F_SEAL_SHRINK gets
// no entry (guarded() is false).
//
// Teardown order, which the handler relies on: the entry is marked busy
// (after any handler working on this mapping has finished), the mapping is
// removed, then the entry is freed. A handler never touches a busy entry, so
// it cannot map zero pages over an address that has been unmapped and maybe
// reused.
//
// Not synchronised: one owner at a time, like MemoryMapping. The descriptor
// is only used to make the mapping and to read its seals.
#ifndef KREL_BUFFER_SRC_GUARDED_MAPPING_H_
#define KREL_BUFFER_SRC_GUARDED_MAPPING_H_

#include <sys/mman.h>
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <utility>

#include "krel/platform/memory_mapping.h"

namespace krel {

class GuardedMapping {
 public:
  GuardedMapping() = default;
  ~GuardedMapping() { reset(); }

  GuardedMapping(GuardedMapping&& other) noexcept
      : mapping_(std::move(other.mapping_)), slot_(std::exchange(other.slot_, kNoSlot)) {}
  GuardedMapping& operator=(GuardedMapping&& other) noexcept {
    if (this != &other) {
      reset();
      mapping_ = std::move(other.mapping_);
      slot_ = std::exchange(other.slot_, kNoSlot);
    }
    return *this;
  }
  GuardedMapping(const GuardedMapping&) = delete;
  GuardedMapping& operator=(const GuardedMapping&) = delete;

  // Maps `length` bytes from `offset` of `fd`'s file as MemoryMapping::Map
  // does; `region` is the fstat of `fd` (its identity). Unless the region is
  // sealed against shrinking, the mapping is entered in the guard's table,
  // the handler being installed first if it is not yet. Not valid() on
  // failure, with errno set: mmap's, or ENOSPC when the table is full (the
  // mapping is then removed again).
  static GuardedMapping Map(int fd, int64_t offset, size_t length, const struct stat& region,
                            int prot = PROT_READ | PROT_WRITE);

  bool valid() const { return mapping_.valid(); }
  uint8_t* data() const { return mapping_.data(); }
  size_t size() const { return mapping_.size(); }
  bool guarded() const { return slot_ != kNoSlot; }

  // Removes the entry, then the mapping, if any.
  void reset();

 private:
  static constexpr size_t kNoSlot = SIZE_MAX;

  MemoryMapping mapping_;
  size_t slot_ = kNoSlot;  // index in the guard's table
};

}  // namespace krel

#endif  // KREL_BUFFER_SRC_GUARDED_MAPPING_H_
