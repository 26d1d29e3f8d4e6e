/*
 * Keeps one process-wide table from handler name to creator. Constructing an RpcHandlerRegistrar
 * adds an entry through Add and logs an error if it is refused; Find and Names read the table
 * afterwards. These three reach it through TheRegistry() and hold its mutex while they use the
 * map.
 */
#include "krel/rpc/rpc_handler_registrar.h"

#include <map>
#include <mutex>

#include "krel/platform/ai_log.h"

namespace krel {
namespace rpc {

IRPCListener::~IRPCListener() = default;
IRpcRequestHandler::~IRpcRequestHandler() = default;

namespace {

struct Registry {
  std::mutex mutex;
  std::map<std::string, RpcHandlerCreator> creators;  // guarded by mutex
};

// Never destroyed: handler libraries register from static initialisers and
// hosts may look names up while the process exits.
Registry& TheRegistry() {
  static Registry* registry = new Registry;
  return *registry;
}

}  // namespace

RpcHandlerRegistrar::RpcHandlerRegistrar(std::string name, RpcHandlerCreator creator) {
  // Copied first because the move below may leave `name` empty even when Add refuses it, and the
  // log needs it.
  std::string shown = name;
  if (!RpcHandlerRegistry::Add(std::move(name), std::move(creator))) {
    AI_Log_Print(AI_LOG_LEVEL_ERROR, "RPC", "%s %s(%d)::\"handler [%s] not registered: name taken or no creator\"",
                 __FILE_NAME__, __FUNCTION__, __LINE__, shown.c_str());
  }
}

bool RpcHandlerRegistry::Add(std::string name, RpcHandlerCreator creator) {
  // Keeps empty creators out, so an empty result from Find can only mean an unknown name.
  if (!creator) return false;
  Registry& registry = TheRegistry();
  std::lock_guard<std::mutex> lock(registry.mutex);
  // emplace never overwrites: the first creator under a name stays and a duplicate yields false.
  return registry.creators.emplace(std::move(name), std::move(creator)).second;
}

RpcHandlerCreator RpcHandlerRegistry::Find(const std::string& name) {
  Registry& registry = TheRegistry();
  std::lock_guard<std::mutex> lock(registry.mutex);
  auto it = registry.creators.find(name);
  // Returns a copy, so the caller runs the creator without holding the lock.
  return it == registry.creators.end() ? RpcHandlerCreator() : it->second;
}

std::vector<std::string> RpcHandlerRegistry::Names() {
  Registry& registry = TheRegistry();
  std::lock_guard<std::mutex> lock(registry.mutex);
  std::vector<std::string> names;
  names.reserve(registry.creators.size());
  for (const auto& entry : registry.creators) names.push_back(entry.first);
  return names;
}

}  // namespace rpc
}  // namespace krel
