// MappedRegion: sole owner of one shared, read-write mapping of a byte range
// of a descriptor's file. Move-only; unmaps when destroyed or reset.
//
// mmap wants a page-aligned file offset, so the mapping starts at the page
// that holds the first requested byte; Data() points at that byte and Size()
// is the requested length, the alignment slack is hidden.
//
// The descriptor is only used to make the mapping: it is neither kept,
// duplicated nor closed, and it may be closed while the mapping lives.
//
// Not synchronised: one owner at a time. The bytes themselves are shared with
// every other mapping of the file, in this process and others.
#ifndef KREL_BUFFER_SRC_MAPPED_REGION_H_
#define KREL_BUFFER_SRC_MAPPED_REGION_H_

#include <cstddef>
#include <cstdint>

namespace krel {

class MappedRegion {
 public:
  MappedRegion() = default;
  ~MappedRegion() { Reset(); }

  MappedRegion(MappedRegion&& other) noexcept;
  MappedRegion& operator=(MappedRegion&& other) noexcept;
  MappedRegion(const MappedRegion&) = delete;
  MappedRegion& operator=(const MappedRegion&) = delete;

  // Maps `length` bytes starting `offset` bytes into `fd`'s file. On failure
  // (length 0, negative offset, mmap refused) the result is not Valid().
  static MappedRegion Map(int fd, int64_t offset, size_t length);

  bool Valid() const { return base_ != nullptr; }
  uint8_t* Data() const { return data_; }
  size_t Size() const { return size_; }

  // Removes the mapping, if any.
  void Reset();

 private:
  MappedRegion(void* base, size_t mapLength, uint8_t* data, size_t size)
      : base_(base), mapLength_(mapLength), data_(data), size_(size) {}

  void* base_ = nullptr;  // what mmap returned
  size_t mapLength_ = 0;  // what munmap needs
  uint8_t* data_ = nullptr;
  size_t size_ = 0;
};

}  // namespace krel

#endif  // KREL_BUFFER_SRC_MAPPED_REGION_H_
