// EngineServiceFactory: a process-wide registry of named service creators
// offered to engine libraries. A library registers a creator under a name
// (typically from a load-time initialiser); any code in the process can then
// make a service by that name.
//
// Threading: registration and creation may run on any threads at once; the
// factory serialises them with its own mutex and calls creators outside it.
// Ownership: the factory stores plain function pointers only, never a service.
#ifndef KREL_ENGINE_SERVICE_FACTORY_H_
#define KREL_ENGINE_SERVICE_FACTORY_H_

#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "krel/context.h"
#include "krel/export.h"

namespace krel {

// What a service creator makes. The engine libraries agree on its meaning;
// the server only passes it through.
class IEngineService {
 public:
  virtual ~IEngineService() {}
  // One request to the service: 0 success.
  virtual int Call(const Context& request, Context& reply) = 0;
};

class EngineServiceFactory {
 public:
  using Creator = std::shared_ptr<IEngineService> (*)();

  KREL_EXPORT static EngineServiceFactory& GetInstance();

  // 0 registered; 1 when the name is taken (the first creator stays) or the
  // creator is null.
  KREL_EXPORT int RegisterCreator(const std::string& name, std::shared_ptr<IEngineService> (*creator)());

  // What the creator registered under `name` returns, or an empty pointer.
  KREL_EXPORT std::shared_ptr<IEngineService> CreateService(const std::string& name);

  EngineServiceFactory(const EngineServiceFactory&) = delete;
  EngineServiceFactory& operator=(const EngineServiceFactory&) = delete;

 private:
  EngineServiceFactory() = default;
  ~EngineServiceFactory() = default;

  std::mutex mutex_;
  std::unordered_map<std::string, Creator> creators_;  // guarded by mutex_
};

}  // namespace krel

#endif  // KREL_ENGINE_SERVICE_FACTORY_H_
