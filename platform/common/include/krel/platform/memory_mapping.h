// MemoryMapping: sole owner of one shared mapping of a byte range of a
// descriptor's file. Move-only; unmaps when destroyed or reset. No implicit
// conversion to bool or to a pointer: ask valid() and data().
//
// mmap wants a page-aligned file offset, so the mapping starts at the page
// that holds the first requested byte; data() points at that byte and size()
// is the requested length, the alignment slack is hidden.
//
// The descriptor is only used to make the mapping: it is neither kept,
// duplicated nor closed, and it may be closed while the mapping lives.
//
// Not synchronised: one owner at a time. The bytes themselves are shared with
// every other mapping of the file, in this process and others.
#ifndef KREL_PLATFORM_MEMORY_MAPPING_H_
#define KREL_PLATFORM_MEMORY_MAPPING_H_

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <utility>

namespace krel {

class MemoryMapping {
 public:
  MemoryMapping() = default;
  ~MemoryMapping() { reset(); }

  MemoryMapping(MemoryMapping&& other) noexcept
      : base_(std::exchange(other.base_, nullptr)),
        mapLength_(std::exchange(other.mapLength_, 0)),
        data_(std::exchange(other.data_, nullptr)),
        size_(std::exchange(other.size_, 0)) {}
  MemoryMapping& operator=(MemoryMapping&& other) noexcept {
    if (this != &other) {
      reset();
      base_ = std::exchange(other.base_, nullptr);
      mapLength_ = std::exchange(other.mapLength_, 0);
      data_ = std::exchange(other.data_, nullptr);
      size_ = std::exchange(other.size_, 0);
    }
    return *this;
  }
  MemoryMapping(const MemoryMapping&) = delete;
  MemoryMapping& operator=(const MemoryMapping&) = delete;

  // Maps `length` bytes starting `offset` bytes into `fd`'s file, shared,
  // with `prot` (PROT_READ | PROT_WRITE unless told). On failure (length 0,
  // negative offset or descriptor, mmap refused) the result is not valid()
  // and errno says why (EINVAL for the arguments).
  static MemoryMapping Map(int fd, int64_t offset, size_t length, int prot = PROT_READ | PROT_WRITE) {
    if (fd < 0 || offset < 0 || length == 0) {
      errno = EINVAL;
      return MemoryMapping();
    }
    long page = sysconf(_SC_PAGESIZE);
    if (page <= 0) {
      errno = EINVAL;
      return MemoryMapping();
    }
    int64_t mapOffset = offset - offset % page;
    size_t slack = static_cast<size_t>(offset - mapOffset);
    if (length > SIZE_MAX - slack) {
      errno = EINVAL;
      return MemoryMapping();
    }
    size_t mapLength = slack + length;
    void* base = mmap(nullptr, mapLength, prot, MAP_SHARED, fd, static_cast<off_t>(mapOffset));
    if (base == MAP_FAILED) return MemoryMapping();
    return MemoryMapping(base, mapLength, static_cast<uint8_t*>(base) + slack, length);
  }

  // Takes over a whole mapping made elsewhere (`address` as mmap returned it).
  static MemoryMapping Adopt(void* address, size_t length) {
    if (address == nullptr || address == MAP_FAILED || length == 0) return MemoryMapping();
    return MemoryMapping(address, length, static_cast<uint8_t*>(address), length);
  }

  bool valid() const { return base_ != nullptr; }
  uint8_t* data() const { return data_; }
  size_t size() const { return size_; }

  // Removes the mapping, if any.
  void reset() {
    if (base_ != nullptr) munmap(base_, mapLength_);
    base_ = nullptr;
    mapLength_ = 0;
    data_ = nullptr;
    size_ = 0;
  }

  // Gives up ownership of a whole mapping (offset 0); the caller unmaps
  // data() with size().
  [[nodiscard]] uint8_t* release() {
    uint8_t* data = data_;
    base_ = nullptr;
    mapLength_ = 0;
    data_ = nullptr;
    size_ = 0;
    return data;
  }

 private:
  MemoryMapping(void* base, size_t mapLength, uint8_t* data, size_t size)
      : base_(base), mapLength_(mapLength), data_(data), size_(size) {}

  void* base_ = nullptr;  // what mmap returned
  size_t mapLength_ = 0;  // what munmap needs
  uint8_t* data_ = nullptr;
  size_t size_ = 0;
};

}  // namespace krel

#endif  // KREL_PLATFORM_MEMORY_MAPPING_H_
