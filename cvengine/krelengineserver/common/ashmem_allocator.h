// AshmemAllocator: the four operations on anonymous shared-memory regions
// (memfd regions named "ashmem").
//
// Ownership: CreateFd returns a descriptor the caller owns and closes with
// DestroyFd. Mmap returns a mapping the caller owns and releases with Unmap;
// the server never keeps a mapping beyond one serialize or deserialize step.
//
// Stateless; any number of threads may use it at once.
#ifndef KREL_KRELENGINESERVER_COMMON_ASHMEM_ALLOCATOR_H_
#define KREL_KRELENGINESERVER_COMMON_ASHMEM_ALLOCATOR_H_

namespace krel {

class AshmemAllocator {
 public:
  // A new region of `size` bytes (reads as zeros), or -1.
  static int CreateFd(unsigned int size);
  // close(fd); negative descriptors are ignored.
  static void DestroyFd(int fd);
  // The whole region mapped shared and read-write, or null.
  static void* Mmap(int fd, unsigned int size);
  // munmap; a null address is ignored.
  static void Unmap(void* addr, unsigned int size);
};

}  // namespace krel

#endif  // KREL_KRELENGINESERVER_COMMON_ASHMEM_ALLOCATOR_H_
