// AshmemAllocator: the four operations on anonymous shared-memory regions
// (memfd regions named "ashmem").
//
// Ownership: CreateFd returns a descriptor the caller owns and closes with
// DestroyFd (or hands to a krel::UniqueFd). Mmap returns a mapping the caller
// owns and releases with Unmap, or hands to a krel::MemoryMapping with
// MemoryMapping::Adopt(addr, size) (krel/platform/memory_mapping.h), the
// project's one owner of a mapping; the server never keeps a mapping beyond
// one serialize or deserialize step. Neither operation takes over a
// descriptor it is given: Mmap leaves `fd` open.
//
// Regions are created with MFD_CLOEXEC and MFD_ALLOW_SEALING: a descriptor
// never survives an exec of the process that made it (a host's helper
// programs must not inherit its clients' replies), and no seals are ever
// applied.
//
// The engine server itself writes reply regions with pwrite and reads request
// regions with pread (dedicated_serializer.h); Mmap is for callers that want
// a shared view of a region they trust.
//
// Stateless; any number of threads may use it at once.
#ifndef KREL_PROTOCOL_ASHMEM_ALLOCATOR_H_
#define KREL_PROTOCOL_ASHMEM_ALLOCATOR_H_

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

}  // namespace krel

#endif  // KREL_PROTOCOL_ASHMEM_ALLOCATOR_H_
