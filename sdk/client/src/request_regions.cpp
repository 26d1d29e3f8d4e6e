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
      // One that holds this request already, else the last given back (its
      // string's room is used again for what it will hold).
      auto found = kept_.end() - 1;
      for (auto it = kept_.rbegin(); it != kept_.rend(); ++it) {
        if (it->held == request) {
          found = it.base() - 1;
          break;
        }
      }
      taken.fd_ = std::move(found->fd);
      taken.held_ = std::move(found->held);
      kept_.erase(found);
    }
  }
  taken.size_ = static_cast<uint32_t>(request.size());
  taken.keepable_ = true;
  if (taken.fd_.valid() && taken.held_ == request) return taken;
  if (!taken.fd_.valid()) {
    StatusOr<UniqueFd> created = CreateSealedMemfd(kRegionName, kRegionBytes, SealMode::kFinal);
    if (!created.ok()) return Taken();
    taken.fd_ = std::move(created).value();
  }
  if (!WriteRequest(taken.fd_.get(), request)) return Taken();  // closes the region
  taken.held_.assign(request);
  return taken;
}

void RequestRegions::GiveBack(Taken taken) {
  if (!taken.keepable_ || !taken.fd_.valid()) return;
  MutexLock lock(&mutex_);
  if (kept_.size() < kMaxKept) kept_.push_back(Kept{std::move(taken.fd_), std::move(taken.held_)});
  // Otherwise `taken` closes its region on leaving.
}

}  // namespace client
}  // namespace krel
