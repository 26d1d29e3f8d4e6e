#include "krelengineserver/service_impl/server/engine_server.h"

#include <new>
#include <utility>

#include "common/utils/engine_log.h"

namespace krel {

// ===========================================================================
// Service registry: the singleton, creation and look-up of service instances,
// deletion of one or of every instance of a client process.
// ===========================================================================

namespace {

// Built while the server library loads, before any command can arrive.
const std::string kCreatorPrefix = "Create_";

// The first id handed out, and where the counter restarts after a wrap.
constexpr unsigned long kFirstServiceId = 100;

}  // namespace

EngineServer& EngineServer::GetInstance() {
  static EngineServer server;
  return server;
}

EngineServer::~EngineServer() {
  // Listeners first, then the adapters, and the loaders last: an adapter's
  // deleter lives in its engine library. No lock: nothing else can reach a
  // server that is being destroyed.
  iRPCListenerMap_.clear();
  servicesInfo_.clear();
  libLoaderInfo_.clear();
}

int EngineServer::PullEngineService(bool create, EngineServiceInfo& info) {
  KREL_LOGI("engine_service PullEngineService start info.id=%lu", info.id);
  if (info.id != 0) {
    std::lock_guard<std::mutex> lock(servicesMutex_);
    auto found = servicesInfo_.find(info.id);
    // Another client's service counts as absent: ids are small and guessable.
    if (found == servicesInfo_.end() || found->second.pid != info.pid) {
      KREL_LOGE("engine_service PullEngineService pid[%d] with type[%s] serviceId[%lu] not found", info.pid,
                info.type.c_str(), info.id);
      return 1;
    }
    info = found->second;
    KREL_LOGI("engine_service PullEngineService find SUCCESS, servicesInfo_.size=%lu", servicesInfo_.size());
    return 0;
  }
  if (!create) {
    KREL_LOGE("engine_service not create");
    return 1;
  }

  std::lock_guard<std::mutex> lock(servicesMutex_);
  if (InitServiceInfo(info) != 0) {
    KREL_LOGE("InitServiceInfo failed.");
    return 1;
  }
  // After a wrap of the 64-bit counter, ids of services that still live are
  // passed over: handing one out again would give this client another
  // client's entry. The loop ends because far fewer services can exist than
  // there are ids.
  unsigned long id = 0;
  do {
    id = nextServiceId_++;
    if (nextServiceId_ <= kFirstServiceId) {
      nextServiceId_ = kFirstServiceId;
    }
  } while (servicesInfo_.count(id) != 0);
  info.id = id;
  KREL_LOGI("Create service type[%s] succeed for pid[%d], serviceId[%lu]", info.type.c_str(), info.pid, info.id);
  servicesInfo_.emplace(info.id, info);
  KREL_LOGI("engine_service PullEngineService create SUCCESS, servicesInfo_.size=%lu", servicesInfo_.size());
  return 0;
}

int EngineServer::InitServiceInfo(EngineServiceInfo& info) {
  std::shared_ptr<CVEngineDllParser> libLoader;
  auto cached = libLoaderInfo_.find(info.type);
  if (cached != libLoaderInfo_.end()) {
    KREL_LOGE("engine_service PullEngineService find");
    libLoader = cached->second;
  } else {
    libLoader = std::shared_ptr<CVEngineDllParser>(new (std::nothrow) CVEngineDllParser(info.dllPath, false));
    if (libLoader == nullptr) {
      KREL_LOGE("%s is nullptr.", "engine_service PullEngineService libLoader");
      return 1;
    }
    // Cached before loading, and kept whatever the load gives: a type's
    // library is tried once per server.
    libLoaderInfo_.emplace(info.type, libLoader);
    KREL_LOGI("libLoaderInfo add %s", info.type.c_str());
    libLoader->Init();
  }

  auto* creator = libLoader->GetFunction<EngineAdapterCreator>(kCreatorPrefix + info.type);
  if (creator == nullptr) {
    KREL_LOGE("%s is nullptr.", "PullEngineService get Create func");
    return 1;
  }
  // A creator that fills nothing must show as such, even when the caller's
  // record arrived with an adapter in it.
  info.impl.reset();
  creator(info.impl);
  if (info.impl == nullptr) {
    KREL_LOGE("%s is nullptr.", "PullEngineService get impl");
    return 1;
  }
  return 0;
}

int EngineServer::DeleteEngineService(const EngineServiceInfo& info) {
  KREL_LOGI("engine_service DeleteEngineService start, info.id=%lu", info.id);
  std::lock_guard<std::mutex> lock(servicesMutex_);
  auto found = servicesInfo_.find(info.id);
  if (found == servicesInfo_.end() || found->second.pid != info.pid) {
    return 1;
  }
  // The registry's reference goes first; a command still working on its own
  // copy keeps the adapter alive until it is done.
  found->second.impl.reset();
  servicesInfo_.erase(found);
  KREL_LOGI("engine_service DeleteEngineService SUCCESS, servicesInfo_.size=%lu", servicesInfo_.size());
  return 0;
}

void EngineServer::DeleteAllServiceInPid(int pid) {
  {
    std::lock_guard<std::mutex> lock(servicesMutex_);
    for (auto entry = servicesInfo_.begin(); entry != servicesInfo_.end();) {
      if (entry->second.pid != pid) {
        ++entry;
        continue;
      }
      const unsigned long id = entry->first;
      entry->second.impl.reset();
      entry = servicesInfo_.erase(entry);
      KREL_LOGE("delete service with id[%lu] in pid[%d], servicesInfo_.size=%lu", id, pid, servicesInfo_.size());
    }
  }
  // The two phases never nest: no thread holds both registry mutexes.
  std::lock_guard<std::mutex> lock(listenerMutex_);
  for (auto entry = iRPCListenerMap_.begin(); entry != iRPCListenerMap_.end();) {
    if (entry->first != pid) {
      ++entry;
      continue;
    }
    entry = iRPCListenerMap_.erase(entry);
    KREL_LOGI("engine_service DeleteAllServiceInPid erase pid = %d, iRPCListenerMap_.size=%lu", pid,
              iRPCListenerMap_.size());
  }
}

// ===========================================================================
// Commands: the five client commands, SetListener, DestroyFd and their reply
// helpers follow below.
// ===========================================================================

}  // namespace krel
