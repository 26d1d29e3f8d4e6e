// The state behind EngineServiceFactory (krel/engine_service_factory.h): the
// creators map and the mutex that guards it.
//
// Threading: mutex_ covers every lookup and insertion of creators_ and is
// never held while a creator runs or a line is logged. It is a leaf lock: no
// other lock of the server is taken while it is held.
// Ownership: creators_ holds plain function pointers and copies of the names;
// destroying it calls no creator and destroys no service.
#ifndef KREL_KRELENGINESERVER_SERVICE_IMPL_SERVER_ENGINE_SERVICE_FACTORY_H_
#define KREL_KRELENGINESERVER_SERVICE_IMPL_SERVER_ENGINE_SERVICE_FACTORY_H_

#include <string>
#include <unordered_map>

#include "krel/engine_service_factory.h"
#include "krel/platform/mutex.h"
#include "krel/platform/thread_annotations.h"

namespace krel {

struct EngineServiceFactory::Registry {
  Mutex mutex_;
  std::unordered_map<std::string, Creator> creators_ KREL_GUARDED_BY(mutex_);
};

}  // namespace krel

#endif  // KREL_KRELENGINESERVER_SERVICE_IMPL_SERVER_ENGINE_SERVICE_FACTORY_H_
