#include "krel/protocol/ashmem_allocator.h"

#include <sys/mman.h>
#include <sys/types.h>
#include <unistd.h>

#include "krel/platform/unique_fd.h"
#include "protocol_log.h"

namespace krel {

namespace {

// The region name shows up in /proc/<pid>/maps and fd links as "memfd:ashmem";
// peers and tests look for it there.
constexpr char kRegionName[] = "ashmem";

}  // namespace

int AshmemAllocator::CreateFd(unsigned int size) {
  // Close-on-exec: a host that forks and execs a helper must not hand the
  // child the replies of its clients (the transport sends the client its own
  // duplicate). Sealing stays possible for whoever receives it; we apply none.
  UniqueFd fd(memfd_create(kRegionName, MFD_CLOEXEC | MFD_ALLOW_SEALING));
  if (!fd.valid()) {
    KREL_LOGE("mem fd create fail.");
    return -1;
  }
  // Widened without sign: every unsigned 32-bit size is a valid length.
  if (ftruncate(fd.get(), static_cast<off_t>(size)) == -1) {
    KREL_LOGE("mem truncat fail.");
    return -1;  // `fd` closes the new region
  }
  return fd.release();
}

void AshmemAllocator::DestroyFd(int fd) {
  if (fd < 0) return;
  (void)close(fd);
}

void* AshmemAllocator::Mmap(int fd, unsigned int size) {
  if (fd < 0) return nullptr;
  void* addr = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  return addr == MAP_FAILED ? nullptr : addr;
}

void AshmemAllocator::Unmap(void* addr, unsigned int size) {
  if (addr == nullptr) return;
  (void)munmap(addr, size);
}

}  // namespace krel
