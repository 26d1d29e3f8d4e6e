// CreateSealedMemfd: a new anonymous shared-memory region (memfd) of a fixed
// size whose size nobody can change any more: F_SEAL_SHRINK and F_SEAL_GROW
// are added before the descriptor leaves this function, so a server that has
// checked the region's size can map it without a later ftruncate turning its
// reads into SIGBUS. F_SEAL_SEAL is added too unless `sealable` asks to keep
// further seals possible (F_SEAL_WRITE, say, once the bytes are final).
//
// The caller owns the returned descriptor; it is close-on-exec. No mapping is
// made. Stateless; safe from any thread.
#ifndef KREL_PLATFORM_SEALED_MEMFD_H_
#define KREL_PLATFORM_SEALED_MEMFD_H_

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <string>

#include "krel/platform/status.h"
#include "krel/platform/unique_fd.h"

namespace krel {

// Regions are at most this large: the transport carries sizes as uint32.
constexpr size_t kMaxSealedMemfdSize = 0xFFFFFFFFu;

enum class SealMode { kFinal, kSealable };

inline StatusOr<UniqueFd> CreateSealedMemfd(const char* name, size_t size, SealMode mode = SealMode::kFinal) {
  if (size == 0 || size > kMaxSealedMemfdSize) {
    return Status(StatusCode::kInvalidArgument,
                  "region size " + std::to_string(size) + " is outside 1.." + std::to_string(kMaxSealedMemfdSize));
  }
  UniqueFd fd(memfd_create(name, MFD_CLOEXEC | MFD_ALLOW_SEALING));
  if (!fd.valid()) return SystemError("memfd_create", errno);
  if (ftruncate(fd.get(), static_cast<off_t>(size)) != 0) return SystemError("ftruncate", errno);
  int seals = F_SEAL_SHRINK | F_SEAL_GROW;
  if (mode == SealMode::kFinal) seals |= F_SEAL_SEAL;
  if (fcntl(fd.get(), F_ADD_SEALS, seals) != 0) return SystemError("F_ADD_SEALS", errno);
  return fd;
}

}  // namespace krel

#endif  // KREL_PLATFORM_SEALED_MEMFD_H_
