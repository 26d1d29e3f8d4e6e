// EngineServiceFactory: a process-wide registry of named service creators
// offered to engine libraries. A library registers a creator under a name
// (typically from a load-time initialiser); any code in the process can then
// make a service by that name. Names are compared exactly, case included; the
// empty name is a name like any other. Nothing is ever unregistered.
//
// Threading: registration and creation may run on any threads at once; the
// factory serialises its lookups and insertions with a mutex of its own and
// calls creators after releasing it, so a creator may itself use the factory.
// Ownership: the factory stores plain function pointers only, never a
// service; every CreateService call returns what one creator call returned.
// A creator must stay callable for as long as the process may ask for it (the
// server never closes engine libraries).
#ifndef KREL_ENGINE_SERVICE_FACTORY_H_
#define KREL_ENGINE_SERVICE_FACTORY_H_

#include <memory>
#include <string>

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

  // The single instance, made on the first call and destroyed at exit.
  KREL_EXPORT static EngineServiceFactory& GetInstance();

  // 0 registered; 1 when the name is taken (the first creator stays) or the
  // creator is null.
  KREL_EXPORT int RegisterCreator(const std::string& name, std::shared_ptr<IEngineService> (*creator)());

  // What the creator registered under `name` returns (passed on unchanged,
  // empty included), or an empty pointer if the name is not registered.
  KREL_EXPORT std::shared_ptr<IEngineService> CreateService(const std::string& name);

  EngineServiceFactory(const EngineServiceFactory&) = delete;
  EngineServiceFactory& operator=(const EngineServiceFactory&) = delete;

 private:
  // The creators and the mutex that guards them; defined inside the server
  // library, so that neither the lock nor the map is part of what engines
  // compile against.
  struct Registry;

  EngineServiceFactory();
  ~EngineServiceFactory();

  const std::unique_ptr<Registry> registry_;
};

}  // namespace krel

#endif  // KREL_ENGINE_SERVICE_FACTORY_H_
