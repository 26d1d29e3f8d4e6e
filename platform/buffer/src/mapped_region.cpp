/*
 * Maps a page-aligned stretch of a file and remembers both that stretch and the caller's range
 * inside it. Map returns an empty object on bad arguments or a refused mmap. Moves empty their
 * source, so one object at a time has an address to unmap, and Reset may be called repeatedly.
 */
#include "mapped_region.h"

#include <sys/mman.h>
#include <unistd.h>

#include <utility>

namespace krel {

MappedRegion::MappedRegion(MappedRegion&& other) noexcept
    : base_(std::exchange(other.base_, nullptr)),
      mapLength_(std::exchange(other.mapLength_, 0)),
      data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)) {}

MappedRegion& MappedRegion::operator=(MappedRegion&& other) noexcept {
  if (this != &other) {
    Reset();
    base_ = std::exchange(other.base_, nullptr);
    mapLength_ = std::exchange(other.mapLength_, 0);
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

MappedRegion MappedRegion::Map(int fd, int64_t offset, size_t length) {
  if (fd < 0 || offset < 0 || length == 0) return MappedRegion();
  long page = sysconf(_SC_PAGESIZE);
  if (page <= 0) return MappedRegion();
  // With 4096-byte pages, offset 5000 and length 100 give mapOffset 4096, slack 904 and mapLength
  // 1004; the caller's pointer is base + 904.
  int64_t mapOffset = offset - offset % page;
  size_t slack = static_cast<size_t>(offset - mapOffset);
  if (length > SIZE_MAX - slack) return MappedRegion();
  size_t mapLength = slack + length;
  void* base = mmap(nullptr, mapLength, PROT_READ | PROT_WRITE, MAP_SHARED, fd, static_cast<off_t>(mapOffset));
  if (base == MAP_FAILED) return MappedRegion();
  return MappedRegion(base, mapLength, static_cast<uint8_t*>(base) + slack, length);
}

void MappedRegion::Reset() {
  if (base_ != nullptr) munmap(base_, mapLength_);
  base_ = nullptr;
  mapLength_ = 0;
  data_ = nullptr;
  size_ = 0;
}

}  // namespace krel
