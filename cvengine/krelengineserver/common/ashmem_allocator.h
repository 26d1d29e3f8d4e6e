// AshmemAllocator: the four operations on anonymous shared-memory regions
// (memfd regions named "ashmem"), and AshmemMapping, the owner of one mapping
// of such a region.
//
// Ownership: CreateFd returns a descriptor the caller owns and closes with
// DestroyFd (or hands to a krel::UniqueFd). Mmap returns a mapping the caller
// owns and releases with Unmap, or hands to an AshmemMapping; the server never
// keeps a mapping beyond one serialize or deserialize step. Neither operation
// takes over a descriptor it is given: Mmap leaves `fd` open.
//
// Regions are created with MFD_ALLOW_SEALING and without MFD_CLOEXEC (the
// region may be handed on across an exec), and no seals are ever applied.
//
// Stateless; any number of threads may use it at once. An AshmemMapping has
// one owner at a time, like the mapping itself.
#ifndef KREL_KRELENGINESERVER_COMMON_ASHMEM_ALLOCATOR_H_
#define KREL_KRELENGINESERVER_COMMON_ASHMEM_ALLOCATOR_H_

#include <utility>

namespace krel {

class AshmemAllocator {
 public:
  // A new region of `size` bytes (reads as zeros), or -1. Logs "mem fd create
  // fail." or "mem truncat fail." (error) on failure; in the second case the
  // new descriptor is closed again.
  static int CreateFd(unsigned int size);
  // close(fd); negative descriptors are ignored, 0 is closed like any other.
  // The result of close is ignored.
  static void DestroyFd(int fd);
  // The whole region from offset 0 mapped MAP_SHARED, read-write, or null
  // (negative fd without a system call, or mmap refused: size 0, a pipe, a
  // read-only descriptor). Logs nothing. A mapping longer than the region
  // faults when touched past the region's end: callers that map a size they
  // were told by a peer check the region's real size first.
  static void* Mmap(int fd, unsigned int size);
  // munmap; a null address is ignored, and so is the result of munmap.
  static void Unmap(void* addr, unsigned int size);
};

// Sole owner of one mapping made by AshmemAllocator::Mmap: unmaps it when
// destroyed or reset. Move-only; no implicit conversion to bool or pointer.
class AshmemMapping {
 public:
  AshmemMapping() = default;
  AshmemMapping(void* addr, unsigned int size) : addr_(addr), size_(size) {}
  ~AshmemMapping() { Reset(); }

  AshmemMapping(AshmemMapping&& other) noexcept
      : addr_(std::exchange(other.addr_, nullptr)), size_(std::exchange(other.size_, 0u)) {}
  AshmemMapping& operator=(AshmemMapping&& other) noexcept {
    if (this != &other) {
      Reset();
      addr_ = std::exchange(other.addr_, nullptr);
      size_ = std::exchange(other.size_, 0u);
    }
    return *this;
  }
  AshmemMapping(const AshmemMapping&) = delete;
  AshmemMapping& operator=(const AshmemMapping&) = delete;

  bool valid() const { return addr_ != nullptr; }
  void* get() const { return addr_; }
  unsigned int size() const { return size_; }

  // Unmaps now (if anything is mapped).
  void Reset() {
    AshmemAllocator::Unmap(std::exchange(addr_, nullptr), size_);
    size_ = 0;
  }
  // Gives up ownership; the caller unmaps the returned address.
  [[nodiscard]] void* Release() {
    size_ = 0;
    return std::exchange(addr_, nullptr);
  }

 private:
  void* addr_ = nullptr;
  unsigned int size_ = 0;
};

}  // namespace krel

#endif  // KREL_KRELENGINESERVER_COMMON_ASHMEM_ALLOCATOR_H_
