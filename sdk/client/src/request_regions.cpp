#include "request_regions.h"

#include <utility>

#include "krel/client/request_builder.h"
#include "krel/platform/sealed_memfd.h"

namespace krel {
namespace client {

RequestRegions::Taken RequestRegions::Take(const std::string& request) {
  Taken taken;
  if (request.empty()) return taken;
  if (request.size() > kRegionBytes) {
    Region own = RequestRegion(request, kRegionName);
    if (!own.valid()) return taken;
    taken.size_ = own.size();
    taken.fd_ = UniqueFd(own.release());
    return taken;
  }
  {
    MutexLock lock(&mutex_);
    if (!kept_.empty()) {
      taken.fd_ = std::move(kept_.back());
      kept_.pop_back();
    }
  }
  if (!taken.fd_.valid()) {
    StatusOr<UniqueFd> created = CreateSealedMemfd(kRegionName, kRegionBytes, SealMode::kFinal);
    if (!created.ok()) return taken;
    taken.fd_ = std::move(created).value();
  }
  if (!WriteRequest(taken.fd_.get(), request)) return Taken();  // closes the region
  taken.size_ = static_cast<uint32_t>(request.size());
  taken.keepable_ = true;
  return taken;
}

void RequestRegions::GiveBack(Taken taken) {
  if (!taken.keepable_ || !taken.fd_.valid()) return;
  MutexLock lock(&mutex_);
  if (kept_.size() < kMaxKept) kept_.push_back(std::move(taken.fd_));
  // Otherwise `taken` closes its region on leaving.
}

}  // namespace client
}  // namespace krel
