#include "krel/client/shared_region.h"

#include <cerrno>
#include <utility>

#include "krel/platform/sealed_memfd.h"

namespace krel {
namespace client {

static_assert(SharedRegion::kMaxSize == kMaxSealedMemfdSize, "a region is as large as a sealed memfd may be");

StatusOr<SharedRegion> SharedRegion::Create(size_t size, const char* name) {
  // Close-on-exec and sealed before the descriptor leaves CreateSealedMemfd,
  // so that no holder of it can ever change the size a server has checked.
  // Further seals stay possible (kSealable): only the size is fixed.
  StatusOr<UniqueFd> fd = CreateSealedMemfd(name != nullptr ? name : "krel-region", size, SealMode::kSealable);
  if (!fd.ok()) return fd.status();
  MemoryMapping mapping = MemoryMapping::Map(fd->get(), 0, size);
  if (!mapping.valid()) return SystemError("mmap", errno);
  return SharedRegion(std::move(fd).value(), std::move(mapping));
}

SharedRegion::~SharedRegion() = default;
SharedRegion::SharedRegion(SharedRegion&& other) noexcept = default;

SharedRegion& SharedRegion::operator=(SharedRegion&& other) noexcept {
  if (this != &other) {
    // Unmapped before the descriptor goes, as the destructor does.
    mapping_ = std::move(other.mapping_);
    fd_ = std::move(other.fd_);
  }
  return *this;
}

rpc::RpcHandle SharedRegion::Handle() const {
  rpc::RpcHandle handle;
  handle.fd = fd_.get();
  handle.size = static_cast<uint32_t>(mapping_.size());
  return handle;
}

}  // namespace client
}  // namespace krel
