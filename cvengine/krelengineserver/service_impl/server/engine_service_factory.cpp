#include "krelengineserver/service_impl/server/engine_service_factory.h"

#include "krelengineserver/common/engine_log.h"

namespace krel {

EngineServiceFactory::EngineServiceFactory() : registry_(new Registry()) {}

EngineServiceFactory::~EngineServiceFactory() = default;

EngineServiceFactory& EngineServiceFactory::GetInstance() {
  static EngineServiceFactory instance;
  return instance;
}

int EngineServiceFactory::RegisterCreator(const std::string& name, std::shared_ptr<IEngineService> (*creator)()) {
  // A null creator would be called without a check by CreateService; refuse
  // it here, where the engine that made the mistake can still see it.
  if (creator == nullptr) {
    KREL_LOGE("service[%s] creator is null", name.c_str());
    return 1;
  }
  bool inserted = false;
  {
    MutexLock lock(&registry_->mutex_);
    inserted = registry_->creators_.emplace(name, creator).second;
  }
  if (!inserted) {
    KREL_LOGE("service[%s] creator registered already", name.c_str());
    return 1;
  }
  KREL_LOGI("register service[%s] creator", name.c_str());
  return 0;
}

std::shared_ptr<IEngineService> EngineServiceFactory::CreateService(const std::string& name) {
  Creator creator = nullptr;
  {
    MutexLock lock(&registry_->mutex_);
    auto found = registry_->creators_.find(name);
    if (found != registry_->creators_.end()) creator = found->second;
  }
  if (creator == nullptr) {
    KREL_LOGE("service[%s] creator not registered yet", name.c_str());
    return nullptr;
  }
  // Outside the lock: a creator may take its time or use the factory itself.
  return creator();
}

}  // namespace krel
