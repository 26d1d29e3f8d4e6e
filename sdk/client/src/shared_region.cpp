#include "krel/client/shared_region.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

namespace krel {
namespace client {

namespace {

ClientError SystemError(const char* what, int error) {
  return ClientError{ErrorKind::kSystem, error, std::string(what) + ": " + std::strerror(error)};
}

}  // namespace

Result<SharedRegion> SharedRegion::Create(size_t size, const char* name) {
  if (size == 0 || size > kMaxSize) {
    return ClientError{ErrorKind::kInvalidArgument, 0,
                       "region size " + std::to_string(size) + " is outside 1.." + std::to_string(kMaxSize)};
  }
  // Close-on-exec: a child process of the client has no business with the
  // region. Sealing must be allowed at creation or it can never be added.
  UniqueFd fd(::memfd_create(name != nullptr ? name : "krel-region", MFD_CLOEXEC | MFD_ALLOW_SEALING));
  if (!fd.valid()) return SystemError("memfd_create", errno);
  if (::ftruncate(fd.get(), static_cast<off_t>(size)) != 0) return SystemError("ftruncate", errno);
  // Sealed before the descriptor leaves this function, so that no holder of
  // it can ever change the size a server has checked.
  if (::fcntl(fd.get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW) != 0) return SystemError("F_ADD_SEALS", errno);
  void* address = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd.get(), 0);
  if (address == MAP_FAILED) return SystemError("mmap", errno);
  return SharedRegion(std::move(fd), static_cast<uint8_t*>(address), size);
}

SharedRegion::~SharedRegion() { Reset(); }

SharedRegion::SharedRegion(SharedRegion&& other) noexcept
    : fd_(std::move(other.fd_)), data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}

SharedRegion& SharedRegion::operator=(SharedRegion&& other) noexcept {
  if (this != &other) {
    Reset();
    fd_ = std::move(other.fd_);
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

rpc::RpcHandle SharedRegion::Handle() const {
  rpc::RpcHandle handle;
  handle.fd = fd_.get();
  handle.size = static_cast<uint32_t>(size_);
  return handle;
}

void SharedRegion::Reset() {
  if (data_ != nullptr) ::munmap(data_, size_);
  data_ = nullptr;
  size_ = 0;
  fd_.reset();
}

}  // namespace client
}  // namespace krel
