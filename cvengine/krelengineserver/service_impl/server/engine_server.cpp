#include "krelengineserver/service_impl/server/engine_server.h"

#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <new>
#include <string>
#include <utility>

#include "krel/buffer/fault_guard.h"
#include "krel/buffer/mapping_cache.h"
#include "krel/platform/memfd_check.h"
#include "krel/protocol/dedicated_serializer.h"
#include "krel/protocol/engine_command_items.h"
#include "krel/protocol/serialize_util.h"
#include "krelengineserver/common/command_failure.h"
#include "krelengineserver/common/engine_log.h"
#include "krelengineserver/tensor_util/server/engine_server_tensor_util.h"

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

// Services one client process may hold at once, unless the environment says
// otherwise; and the largest value the environment may set.
constexpr size_t kDefaultMaxServicesPerClient = 4096;
constexpr size_t kLargestMaxServicesPerClient = 0xFFFFFFFFu;
const char* const kMaxServicesVariable = "KREL_MAX_SERVICES_PER_CLIENT";

// Loaders (service type and library) one client process may use at once:
// each holds its type and path, and one more library may be mapped for it.
constexpr size_t kDefaultMaxLoadersPerClient = 64;
constexpr size_t kLargestMaxLoadersPerClient = 65536;
const char* const kMaxLoadersVariable = "KREL_MAX_LOADERS_PER_CLIENT";

// The bytes the tensors of one process call may claim in all: each claim is
// memory the engine may fault in, charged to this process's memory cgroup
// for as long as the client keeps its region (docs/protocol.md, 2.1).
constexpr size_t kDefaultMaxCallBytes = size_t{4} << 30;
constexpr size_t kLargestMaxCallBytes = size_t{1} << 40;
const char* const kMaxCallBytesVariable = "KREL_MAX_CALL_BYTES";

// `value` as a decimal from 1 to `largest` into `parsed`, or false.
bool ParseBound(const char* value, size_t largest, size_t& parsed) {
  parsed = 0;
  bool valid = *value != '\0';
  for (const char* digit = value; valid && *digit != '\0'; ++digit) {
    if (*digit < '0' || *digit > '9') {
      valid = false;
      break;
    }
    parsed = parsed * 10 + static_cast<size_t>(*digit - '0');
    valid = parsed <= largest;
  }
  return valid && parsed != 0;
}

// KREL_MAX_SERVICES_PER_CLIENT as a decimal from 1 to
// kLargestMaxServicesPerClient; anything else is ignored with a line.
size_t MaxServicesPerClientFromEnvironment() {
  const char* value = getenv(kMaxServicesVariable);
  if (value == nullptr) {
    return kDefaultMaxServicesPerClient;
  }
  size_t parsed = 0;
  if (!ParseBound(value, kLargestMaxServicesPerClient, parsed)) {
    KREL_LOGW("%s[%.32s] ignored: not a number from 1 to %zu; at most %zu services per client", kMaxServicesVariable,
              value, kLargestMaxServicesPerClient, kDefaultMaxServicesPerClient);
    return kDefaultMaxServicesPerClient;
  }
  KREL_LOGI("%s: at most %zu services per client", kMaxServicesVariable, parsed);
  return parsed;
}

// KREL_MAX_LOADERS_PER_CLIENT likewise, from 1 to kLargestMaxLoadersPerClient.
size_t MaxLoadersPerClientFromEnvironment() {
  const char* value = getenv(kMaxLoadersVariable);
  if (value == nullptr) {
    return kDefaultMaxLoadersPerClient;
  }
  size_t parsed = 0;
  if (!ParseBound(value, kLargestMaxLoadersPerClient, parsed)) {
    KREL_LOGW("%s[%.32s] ignored: not a number from 1 to %zu; at most %zu engine loaders per client",
              kMaxLoadersVariable, value, kLargestMaxLoadersPerClient, kDefaultMaxLoadersPerClient);
    return kDefaultMaxLoadersPerClient;
  }
  KREL_LOGI("%s: at most %zu engine loaders per client", kMaxLoadersVariable, parsed);
  return parsed;
}

// KREL_MAX_CALL_BYTES likewise, from 1 to kLargestMaxCallBytes.
size_t MaxCallBytesFromEnvironment() {
  const char* value = getenv(kMaxCallBytesVariable);
  if (value == nullptr) {
    return kDefaultMaxCallBytes;
  }
  size_t parsed = 0;
  if (!ParseBound(value, kLargestMaxCallBytes, parsed)) {
    KREL_LOGW("%s[%.32s] ignored: not a number from 1 to %zu; the tensors of a call may claim at most %zu bytes",
              kMaxCallBytesVariable, value, kLargestMaxCallBytes, kDefaultMaxCallBytes);
    return kDefaultMaxCallBytes;
  }
  KREL_LOGI("%s: the tensors of a call may claim at most %zu bytes", kMaxCallBytesVariable, parsed);
  return parsed;
}

// The resolved form of `path`, or false. Bounded as the loader bounds it.
bool ResolveLibraryPath(const std::string& path, std::string& resolved) {
  constexpr size_t kMaxPathLength = 4096;
  if (path.empty() || path.size() > kMaxPathLength) {
    return false;
  }
  char buffer[kMaxPathLength + 1] = {};
  if (realpath(path.c_str(), buffer) == nullptr) {
    return false;
  }
  resolved = buffer;
  return true;
}

// Why `path` names no library that could be opened, for the client.
std::string UnresolvedLibraryReason(const std::string& path) {
  constexpr size_t kMaxPathLength = 4096;
  if (path.empty()) return "no engine library named: dllPath is empty";
  if (path.size() > kMaxPathLength) {
    return "engine library path of " + std::to_string(path.size()) + " bytes, at most " +
           std::to_string(kMaxPathLength);
  }
  char buffer[kMaxPathLength + 1] = {};
  errno = 0;
  if (realpath(path.c_str(), buffer) == nullptr && errno != 0) {
    return "engine library [" + path + "]: " + std::strerror(errno);
  }
  return "engine library [" + path + "] cannot be resolved";
}

// Runs one call into an engine's code, `entry` naming it. What it throws
// fails the call (1): one error line and the command's reason name the
// exception's type and what().
template <typename Call>
int CallEngine(const char* entry, int pid, unsigned long id, Call&& call) {
  try {
    return call();
  } catch (...) {
    const std::string thrown = CurrentExceptionText();
    KREL_LOGE("%s threw, pid[%d], serviceId[%lu]: %.512s", entry, pid, id, thrown.c_str());
    CommandFailure::Refuse(std::string(entry) + " threw " + thrown);
    return 1;
  }
}

// The reason of a process whose tensor regions do not add up.
void RefuseTensorCounts(const FixedSizeInfo& counts, size_t regions) {
  CommandFailure::Refuse("fixedSizeInfo names " + std::to_string(counts.inputCount) + " input and " +
                         std::to_string(counts.outputCount) +
                         " output tensors, tensor regions sent: " + std::to_string(regions));
}

// The reason of a command that names a service this client does not hold.
void RefuseUnknownService(unsigned long id) {
  CommandFailure::Refuse("no service [" + std::to_string(id) + "] of this client (never created, or destroyed)");
}

}  // namespace

EngineServer& EngineServer::GetInstance() {
  static EngineServer server;
  return server;
}

EngineServer::EngineServer()
    : maxServicesPerClient_(MaxServicesPerClientFromEnvironment()),
      maxLoadersPerClient_(MaxLoadersPerClientFromEnvironment()),
      maxCallBytes_(MaxCallBytesFromEnvironment()) {}

EngineServer::~EngineServer() {
  // Listeners first, then the adapters, and the loaders last: an adapter's
  // deleter lives in its engine library. No lock: nothing else can reach a
  // server that is being destroyed, and no creation is still running.
  iRPCListenerMap_.clear();
  servicesInfo_.clear();
  clients_.clear();
  libLoaderInfo_.clear();
  loadersOfClient_.clear();
}

int EngineServer::PullEngineService(bool create, EngineServiceInfo& info) {
  // A creation's line is a service's life; a look-up's, every call's.
  KREL_LOG_TAGGED(info.id == 0 ? KREL_LOG_INFO : KREL_LOG_DEBUG, KREL_ENGINE_TAG,
                  "engine_service PullEngineService start info.id=%lu", info.id);
  if (info.id != 0) {
    MutexLock lock(&servicesMutex_);
    auto found = servicesInfo_.find(info.id);
    // Another client's service counts as absent: ids are small and guessable.
    if (found == servicesInfo_.end() || found->second.pid != info.pid) {
      KREL_LOGE("engine_service PullEngineService pid[%d] with type[%s] serviceId[%lu] not found", info.pid,
                info.type.c_str(), info.id);
      return 1;
    }
    info = found->second;
    KREL_LOGD("engine_service PullEngineService find SUCCESS, servicesInfo_.size=%lu", servicesInfo_.size());
    return 0;
  }
  if (!create) {
    KREL_LOGE("engine_service not create");
    return 1;
  }
  // Every loader holds its type, and "Create_" + type is looked up as a
  // symbol: a type no identifier needs is refused before anything is kept.
  if (info.type.size() > kMaxServiceTypeBytes) {
    KREL_LOGE("pid[%d] service type of %zu bytes refused, at most %zu: type[%.64s...] not created", info.pid,
              info.type.size(), kMaxServiceTypeBytes, info.type.c_str());
    return 1;
  }

  // A creation counts against its client's bound from here on, and notes the
  // client's death notices so far: one that arrives while the library loads
  // or the creator runs (both without servicesMutex_) drops the new service.
  unsigned long deathsBefore = 0;
  {
    MutexLock lock(&servicesMutex_);
    ClientServices& client = clients_[info.pid];
    if (client.services + client.creating >= maxServicesPerClient_) {
      KREL_LOGE("pid[%d] holds %zu services and creates %zu, at most %zu: service type[%.64s] not created", info.pid,
                client.services, client.creating, maxServicesPerClient_, info.type.c_str());
      ForgetClientIfIdle(info.pid);
      return 1;
    }
    ++client.creating;
    deathsBefore = client.deaths;
  }

  const int created = InitServiceInfo(info);
  // Dropped after servicesMutex_ is released: an adapter's destructor is the
  // engine's code, and must not hold up other clients either.
  std::shared_ptr<IEngineAdapter> discarded;
  {
    MutexLock lock(&servicesMutex_);
    ClientServices& client = clients_[info.pid];
    --client.creating;
    const bool died = client.deaths != deathsBefore;
    if (created != 0 || died) {
      if (created != 0) {
        KREL_LOGE("InitServiceInfo failed.");
      } else {
        KREL_LOGE("pid[%d] died while service type[%.64s] was created; the service is dropped", info.pid,
                  info.type.c_str());
      }
      discarded = std::move(info.impl);
      if (created == 0) {
        // The death notice has already taken this client off the loaders'
        // users; the creation that made it one again after it is undone.
        DropLoaderUsers(info.pid);
      }
      ForgetClientIfIdle(info.pid);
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
    ++client.services;
    KREL_LOGI("engine_service PullEngineService create SUCCESS, servicesInfo_.size=%lu", servicesInfo_.size());
  }
  return 0;
}

void EngineServer::ForgetClientIfIdle(int pid) {
  auto client = clients_.find(pid);
  if (client != clients_.end() && client->second.services == 0 && client->second.creating == 0) {
    clients_.erase(client);
  }
}

int EngineServer::InitServiceInfo(EngineServiceInfo& info) {
  std::shared_ptr<CVEngineDllParser> libLoader;
  std::string resolvedPath;
  const bool resolved = ResolveLibraryPath(info.dllPath, resolvedPath);
  const LoaderKey key(info.type, resolvedPath);
  // Whether this creation counts a loader against its client: it does when
  // the client is no user of the loader yet.
  bool claimed = false;
  if (resolved) {
    MutexLock lock(&servicesMutex_);
    auto cached = libLoaderInfo_.find(key);
    const bool user = cached != libLoaderInfo_.end() && cached->second.users.count(info.pid) != 0;
    if (!user) {
      size_t& count = loadersOfClient_[info.pid];
      if (count >= maxLoadersPerClient_) {
        KREL_LOGE("pid[%d] uses %zu engine loaders, at most %zu: service type[%.64s] of lib[%s] not created", info.pid,
                  count, maxLoadersPerClient_, info.type.c_str(), resolvedPath.c_str());
        CommandFailure::Refuse("this client uses " + std::to_string(count) + " engine loaders, at most " +
                               std::to_string(maxLoadersPerClient_) + " (--max-loaders)");
        return 1;
      }
      ++count;
      claimed = true;
    }
    if (cached != libLoaderInfo_.end()) {
      KREL_LOGI("engine_service PullEngineService find");
      libLoader = cached->second.loader;
      ++cached->second.creating;
    } else {
      libLoader = std::shared_ptr<CVEngineDllParser>(new (std::nothrow) CVEngineDllParser(resolvedPath, false));
      if (libLoader == nullptr) {
        KREL_LOGE("%s is nullptr.", "engine_service PullEngineService libLoader");
        if (claimed) UncountLoader(info.pid);
        return 1;
      }
      // Cached before it loads, so that concurrent inits of this type and
      // library share it and load once (its own mutex orders them).
      LoaderEntry entry;
      entry.loader = libLoader;
      entry.creating = 1;
      libLoaderInfo_.emplace(key, std::move(entry));
      KREL_LOGI("libLoaderInfo add %s", info.type.c_str());
    }
  } else {
    // A path that names nothing is not cached: this loader only says why it
    // fails, and the next init of the type starts afresh.
    CommandFailure::Refuse(UnresolvedLibraryReason(info.dllPath));
    libLoader = std::shared_ptr<CVEngineDllParser>(new (std::nothrow) CVEngineDllParser(info.dllPath, false));
    if (libLoader == nullptr) {
      KREL_LOGE("%s is nullptr.", "engine_service PullEngineService libLoader");
      return 1;
    }
  }
  // Loads unless an earlier init did, without servicesMutex_: inits of other
  // libraries and every other command go on meanwhile.
  if (!libLoader->IsLoaded()) {
    libLoader->Init();
  }
  if (resolved && !libLoader->IsLoaded()) {
    // Forgotten, so that the next init of this type and library tries again;
    // unless another init has already put a loader that worked in its place.
    MutexLock lock(&servicesMutex_);
    auto cached = libLoaderInfo_.find(key);
    if (cached != libLoaderInfo_.end() && cached->second.loader == libLoader) {
      libLoaderInfo_.erase(cached);
      KREL_LOGI("libLoaderInfo remove %s: lib[%s] did not load", info.type.c_str(), resolvedPath.c_str());
    }
    if (claimed) UncountLoader(info.pid);
    claimed = false;
    resolvedPath.clear();
  }
  const bool counted = resolved && !resolvedPath.empty();

  auto* creator = libLoader->GetFunction<EngineAdapterCreator>(kCreatorPrefix + info.type);
  if (creator == nullptr) {
    KREL_LOGE("%s is nullptr.", "PullEngineService get Create func");
    // A library that did not load has said why in the loader's line.
    if (libLoader->IsLoaded()) {
      CommandFailure::Refuse("engine library [" + info.dllPath + "] has no " + kCreatorPrefix +
                             info.type.substr(0, 255) + ": the service type [" + info.type.substr(0, 255) +
                             "] is not one of its engines");
    }
    if (counted) {
      // Every creation of this type from this library would fail alike: the
      // loader is forgotten at once, whoever else is using it.
      MutexLock lock(&servicesMutex_);
      auto cached = libLoaderInfo_.find(key);
      if (cached != libLoaderInfo_.end() && cached->second.loader == libLoader) {
        libLoaderInfo_.erase(cached);
        KREL_LOGI("libLoaderInfo remove %.64s: lib[%s] has no %s%.64s", info.type.c_str(), resolvedPath.c_str(),
                  kCreatorPrefix.c_str(), info.type.c_str());
      }
      if (claimed) UncountLoader(info.pid);
    }
    return 1;
  }
  // A creator that fills nothing must show as such, even when the caller's
  // record arrived with an adapter in it.
  info.impl.reset();
  if (CallEngine("the creator", info.pid, 0, [&] {
        creator(info.impl);
        return 0;
      }) != 0) {
    info.impl.reset();
  }
  const bool madeOne = info.impl != nullptr;
  if (counted) {
    MutexLock lock(&servicesMutex_);
    EndLoaderUse(key, libLoader, info.pid, claimed, madeOne);
  }
  if (!madeOne) {
    KREL_LOGE("%s is nullptr.", "PullEngineService get impl");
    CommandFailure::Refuse(kCreatorPrefix + info.type.substr(0, 255) + " of [" + info.dllPath +
                           "] made no adapter (its constructor failed)");
    return 1;
  }
  return 0;
}

void EngineServer::EndLoaderUse(const LoaderKey& key, const std::shared_ptr<CVEngineDllParser>& loader, int pid,
                                bool claimed, bool used) {
  auto cached = libLoaderInfo_.find(key);
  if (cached == libLoaderInfo_.end() || cached->second.loader != loader) {
    // Forgotten meanwhile (a failed load or look-up of another creation):
    // this creation's adapter keeps nothing of it.
    if (claimed) UncountLoader(pid);
    return;
  }
  LoaderEntry& entry = cached->second;
  if (entry.creating > 0) --entry.creating;
  if (used) {
    // A client counts once per loader: a second creation's claim goes back,
    // and a client that was a user when the creation began but was taken off
    // meanwhile (its death notice) is counted again.
    const bool added = entry.users.insert(pid).second;
    if (!added && claimed) UncountLoader(pid);
    if (added && !claimed) ++loadersOfClient_[pid];
  } else if (claimed) {
    UncountLoader(pid);
  }
  if (entry.users.empty() && entry.creating == 0) {
    libLoaderInfo_.erase(cached);
    KREL_LOGI("libLoaderInfo remove %.64s: no service was created", key.first.c_str());
  }
}

void EngineServer::DropLoaderUsers(int pid) {
  size_t released = 0;
  for (auto entry = libLoaderInfo_.begin(); entry != libLoaderInfo_.end();) {
    if (entry->second.users.erase(pid) != 0) {
      ++released;
      if (entry->second.users.empty() && entry->second.creating == 0) {
        entry = libLoaderInfo_.erase(entry);
        continue;
      }
    }
    ++entry;
  }
  for (size_t i = 0; i < released; ++i) UncountLoader(pid);
}

void EngineServer::UncountLoader(int pid) {
  auto count = loadersOfClient_.find(pid);
  if (count == loadersOfClient_.end()) return;
  if (count->second <= 1) {
    loadersOfClient_.erase(count);
  } else {
    --count->second;
  }
}

int EngineServer::DeleteEngineService(const EngineServiceInfo& info) {
  KREL_LOGI("engine_service DeleteEngineService start, info.id=%lu", info.id);
  // The registry's reference goes first; a command still working on its own
  // copy keeps the adapter alive until it is done. The adapter's destructor
  // runs after servicesMutex_ is released.
  std::shared_ptr<IEngineAdapter> dropped;
  bool lastService = false;
  {
    MutexLock lock(&servicesMutex_);
    auto found = servicesInfo_.find(info.id);
    if (found == servicesInfo_.end() || found->second.pid != info.pid) {
      return 1;
    }
    dropped = std::move(found->second.impl);
    servicesInfo_.erase(found);
    auto client = clients_.find(info.pid);
    if (client != clients_.end() && client->second.services > 0) {
      --client->second.services;
      lastService = client->second.services == 0;
      ForgetClientIfIdle(info.pid);
    }
    KREL_LOGI("engine_service DeleteEngineService SUCCESS, servicesInfo_.size=%lu", servicesInfo_.size());
  }
  // The client's kept tensor mappings go with its last service.
  if (lastService) KREL_DropOwnerMappings(info.pid);
  return 0;
}

void EngineServer::DeleteAllServiceInPid(int pid) {
  std::vector<std::shared_ptr<IEngineAdapter>> dropped;
  {
    MutexLock lock(&servicesMutex_);
    for (auto entry = servicesInfo_.begin(); entry != servicesInfo_.end();) {
      if (entry->second.pid != pid) {
        ++entry;
        continue;
      }
      const unsigned long id = entry->first;
      dropped.push_back(std::move(entry->second.impl));
      entry = servicesInfo_.erase(entry);
      KREL_LOGI("delete service with id[%lu] in pid[%d], servicesInfo_.size=%lu", id, pid, servicesInfo_.size());
    }
    // The loaders that only this client kept go with it (their libraries
    // stay mapped); a creation still running keeps its own until it ends.
    DropLoaderUsers(pid);
    auto client = clients_.find(pid);
    if (client != clients_.end()) {
      // Creations still running for this pid see the notice when they finish.
      client->second.services = 0;
      ++client->second.deaths;
      ForgetClientIfIdle(pid);
    }
  }
  // Outside servicesMutex_, as in DeleteEngineService; the adapters are gone
  // before the listeners, and their buffers before the kept mappings.
  dropped.clear();
  KREL_DropOwnerMappings(pid);
  // The two phases never nest: no thread holds both registry mutexes.
  MutexLock lock(&listenerMutex_);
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
//
// Request items are read by position from the first request handle, with the
// lists of krel/engine_command_schema.h: init reads serviceId, serviceType,
// dllPath, cfgPara; process fixedSizeInfo and inPara, then inputCount input
// and outputCount output tensor handles; de-init and destroy serviceId;
// register listener serviceId, serviceType, dllPath. serviceType and dllPath
// are raw bytes without terminator; cfgPara and inPara are Context encodings.
// Replies are one new region: serviceId after a creation by init or register
// listener, outPara (a Context) after process. A command that fails says why
// with CommandFailure::Refuse, or by the error lines it logs; the request
// handler turns that into the failure reply (WriteFailureToHandle). A failed
// command leaves no region of its own in `outputs`.
// ===========================================================================

namespace {

using StringSetter = ItemSetter;

// A string item takes exactly the bytes the buffer holds. The reader has
// already bounded `size` by the mapped region; an allocation the process
// cannot make fails the item rather than escaping as an exception.
int AssignItemBytes(std::string& target, const char* source, unsigned int size) {
  try {
    target.assign(source, size);
  } catch (const std::bad_alloc&) {
    return 1;
  }
  return 0;
}

int ReadContextItem(const char* source, unsigned int size, Context& context) {
  try {
    return DedicatedSerializer::ReadContextFromBuffer(source, size, context);
  } catch (const std::bad_alloc&) {
    return -1;
  }
}

// Writes the reply of a creation into outputs[0], the only reply handle. A
// failed write leaves no descriptor open and no handle in the reply.
int ReplyWithServiceId(unsigned long serviceId, std::vector<rpc::RpcHandle>& outputs) {
  outputs.resize(1);
  if (WriteServiceIdToHandle(serviceId, outputs[0]) != 0) {
    outputs.clear();
    return 1;
  }
  return 0;
}

}  // namespace

int EngineServer::InitCmdServer(int pid, const std::vector<rpc::RpcHandle>& inputs,
                                std::vector<rpc::RpcHandle>& outputs) {
  if (inputs.size() != 1) {
    CommandFailure::Refuse("init takes 1 request region, got " + std::to_string(inputs.size()));
    return 1;
  }
  EngineServiceInfo record;
  record.pid = pid;
  Context configuration;
  StringSetter setType = [&record](const char* source, unsigned int size) {
    return AssignItemBytes(record.type, source, size);
  };
  StringSetter setDllPath = [&record](const char* source, unsigned int size) {
    return AssignItemBytes(record.dllPath, source, size);
  };
  StringSetter setConfiguration = [&configuration](const char* source, unsigned int size) {
    return ReadContextItem(source, size, configuration);
  };
  const std::vector<DeserializeItem> items = InitRequestReadItems(&record.id, &setType, &setDllPath, &setConfiguration);
  if (DedicatedSerializer::DeserializeFromHandle(items, inputs[0]) != 0) {
    KREL_LOGE("DeserializeFromHandle failed");
    return 1;
  }
  const unsigned long requestId = record.id;
  if (PullEngineService(true, record) != 0) {
    if (requestId != 0) RefuseUnknownService(requestId);
    KREL_LOGE("no service exist for pid[%d], serviceId[%lu]", pid, record.id);
    return 1;
  }
  // Only a creation changes the id. A service this request created has not
  // reached its client yet, so it goes again on every failure below; a
  // service the client named stays, since the client still holds its id.
  const bool created = record.id != requestId;
  if (CallEngine("Init", pid, record.id, [&] { return record.impl->Init(configuration); }) != 0) {
    KREL_LOGE("Init failed, pid[%d], serviceId[%lu]", pid, record.id);
    if (created) {
      DeleteEngineService(record);
    }
    return 1;
  }
  KREL_LOGI("Init success, pid[%d], serviceId[%lu]", pid, record.id);
  if (created && ReplyWithServiceId(record.id, outputs) != 0) {
    DeleteEngineService(record);
    return 1;
  }
  return 0;
}

namespace {

// The calling thread's mapping owner for a scope, given back however the
// scope ends (an engine may throw).
class MappingOwnerScope {
 public:
  explicit MappingOwnerScope(int pid) : previous_(KREL_SetMappingOwner(pid)) {}
  ~MappingOwnerScope() { KREL_SetMappingOwner(previous_); }
  MappingOwnerScope(const MappingOwnerScope&) = delete;
  MappingOwnerScope& operator=(const MappingOwnerScope&) = delete;

 private:
  const int previous_;
};

}  // namespace

int EngineServer::ProcessCmdServer(int pid, const std::vector<rpc::RpcHandle>& inputs,
                                   std::vector<rpc::RpcHandle>& outputs) {
  if (inputs.empty()) {
    CommandFailure::Refuse("process takes at least 1 request region, got none");
    return 1;
  }
  EngineServiceInfo record;
  record.pid = pid;
  FixedSizeInfo fixedSizeInfo = {};
  Context inPara;
  Context outPara;
  StringSetter setInPara = [&inPara](const char* source, unsigned int size) {
    return ReadContextItem(source, size, inPara);
  };
  const std::vector<DeserializeItem> items = ProcessRequestReadItems(&fixedSizeInfo, &setInPara);
  if (DedicatedSerializer::DeserializeFromHandle(items, inputs[0]) != 0) {
    KREL_LOGE("DeserializeFromHandle failed");
    return 1;
  }
  record.id = fixedSizeInfo.serviceId;
  KREL_LOGD("current pid[%d], serviceId[%lu]", pid, record.id);
  if (PullEngineService(false, record) != 0) {
    RefuseUnknownService(record.id);
    KREL_LOGE("no service exist");
    return 1;
  }
  // A tensor whose region is refused has been logged with its index, claim
  // and real size (result 2); only a range past the handles is logged here.
  // Either way the engine never sees the request.
  std::vector<std::shared_ptr<SharedMemoryTensor>> inputTensors;
  const int inputsBuilt =
      CreateMemoryTensorsFromHandles(inputs, 1, fixedSizeInfo.inputCount, inputTensors, "input tensor");
  if (inputsBuilt != 0) {
    if (inputsBuilt == 1) {
      KREL_LOGE("construct input tensors failed");
      RefuseTensorCounts(fixedSizeInfo, inputs.size() - 1);
    }
    return 1;
  }
  // Reached only when 1 + inputCount handles exist, so the sum cannot wrap.
  std::vector<std::shared_ptr<SharedMemoryTensor>> outputTensors;
  const int outputsBuilt = CreateMemoryTensorsFromHandles(inputs, 1 + fixedSizeInfo.inputCount,
                                                          fixedSizeInfo.outputCount, outputTensors, "output tensor");
  if (outputsBuilt != 0) {
    if (outputsBuilt == 1) {
      KREL_LOGE("construct output tensors failed");
      RefuseTensorCounts(fixedSizeInfo, inputs.size() - 1);
    }
    return 1;
  }
  // What the engine may fault in through this call's regions, bounded as a
  // whole: the claims were checked one by one above.
  uint64_t claimed = 0;
  for (const auto* group : {&inputTensors, &outputTensors}) {
    for (const auto& tensor : *group) claimed += static_cast<uint64_t>(tensor->Size());
  }
  if (claimed > maxCallBytes_) {
    KREL_LOGE("Process refused, pid[%d], serviceId[%lu]: its %zu tensors claim %llu bytes, more than the %zu a call "
              "may claim",
              pid, record.id, inputTensors.size() + outputTensors.size(), static_cast<unsigned long long>(claimed),
              maxCallBytes_);
    return 1;
  }
  const uint64_t faultMark = KREL_RegionFaultMark();
  // Buffers the engine makes on this thread during the call may reuse this
  // client's kept mappings (krel/buffer/mapping_cache.h).
  int processed = 1;
  {
    const MappingOwnerScope owner(pid);
    processed = CallEngine("Process", pid, record.id,
                           [&] { return record.impl->Process(inPara, inputTensors, outputTensors, outPara); });
  }
  if (processed != 0) {
    auto reason = outPara.paramMap.find(kEngineErrorKey);
    if (reason == outPara.paramMap.end() || reason->second.empty()) {
      KREL_LOGE("Process failed");
      return 1;
    }
    // The engine's reason is the command's (and nothing else the engine
    // wrote into outPara travels back).
    const std::string why = BoundFailureReason(reason->second);
    KREL_LOGE("Process failed, pid[%d], serviceId[%lu]: %.256s", pid, record.id, why.c_str());
    CommandFailure::Refuse(why);
    return 1;
  }
  // A tensor region the client shrank during the call was read as zeros
  // (krel/buffer/fault_guard.h): the answer is not worth sending.
  const int shrunkInput = FindShrunkTensor(inputTensors, faultMark);
  const int shrunkOutput = shrunkInput < 0 ? FindShrunkTensor(outputTensors, faultMark) : -1;
  if (shrunkInput >= 0 || shrunkOutput >= 0) {
    KREL_LOGE("Process failed, pid[%d], serviceId[%lu]: %s tensor[%d] shrank during the call", pid, record.id,
              shrunkInput >= 0 ? "input" : "output", shrunkInput >= 0 ? shrunkInput : shrunkOutput);
    CommandFailure::Refuse(std::string(shrunkInput >= 0 ? "input" : "output") + " tensor[" +
                           std::to_string(shrunkInput >= 0 ? shrunkInput : shrunkOutput) +
                           "] shrank during the call; what the engine read of it was zeros");
    return 1;
  }
  outputs.resize(1);
  if (WriteContextToHandle(outPara, outputs[0]) != 0) {
    KREL_LOGE("WriteContextToHandle failed, pid[%d], serviceId[%lu]", pid, record.id);
    outputs.clear();
    return 1;
  }
  KREL_LOGD("Process success, pid[%d], serviceId[%lu]", pid, record.id);
  return 0;
}

int EngineServer::DeinitCmdServer(int pid, const std::vector<rpc::RpcHandle>& inputs,
                                  const std::vector<rpc::RpcHandle>& outputs) {
  if (inputs.size() != 1) {
    CommandFailure::Refuse("de-init takes 1 request region, got " + std::to_string(inputs.size()));
    return 1;
  }
  EngineServiceInfo record;
  record.pid = pid;
  const std::vector<DeserializeItem> items = ServiceIdRequestReadItems(&record.id);
  if (DedicatedSerializer::DeserializeFromHandle(items, inputs[0]) != 0) {
    KREL_LOGE("DeserializeFromHandle failed");
    return 1;
  }
  KREL_LOGD("current pid[%d], serviceId[%lu]", pid, record.id);
  if (PullEngineService(false, record) != 0) {
    RefuseUnknownService(record.id);
    KREL_LOGE("no service exist");
    return 1;
  }
  if (CallEngine("Deinit", pid, record.id, [&] { return record.impl->Deinit(); }) != 0) {
    KREL_LOGE("Deinit failed");
    return 1;
  }
  KREL_LOGI("Deinit success, pid[%d], serviceId[%lu]", pid, record.id);
  return 0;
}

int EngineServer::RegisterListenerCmdServer(int pid, const std::vector<rpc::RpcHandle>& inputs,
                                            std::vector<rpc::RpcHandle>& outputs) {
  KREL_LOGI("engine_service RegisterListenerCmdServer start pid=%d", pid);
  if (inputs.size() != 1) {
    KREL_LOGE("engine_service inputs failed");
    CommandFailure::Refuse("register listener takes 1 request region, got " + std::to_string(inputs.size()));
    return 1;
  }
  EngineServiceInfo record;
  record.pid = pid;
  StringSetter setType = [&record](const char* source, unsigned int size) {
    return AssignItemBytes(record.type, source, size);
  };
  StringSetter setDllPath = [&record](const char* source, unsigned int size) {
    return AssignItemBytes(record.dllPath, source, size);
  };
  const std::vector<DeserializeItem> items = RegisterListenerRequestReadItems(&record.id, &setType, &setDllPath);
  if (DedicatedSerializer::DeserializeFromHandle(items, inputs[0]) != 0) {
    KREL_LOGE("engine_service DeserializeFromHandle failed");
    return 1;
  }
  KREL_LOGD("current pid[%d], serviceId[%lu]", pid, record.id);
  const unsigned long requestId = record.id;
  if (PullEngineService(true, record) != 0) {
    if (requestId != 0) RefuseUnknownService(requestId);
    KREL_LOGE("engine_service no service exist");
    return 1;
  }
  // As in init: a service created here is removed again on failure, since
  // its id would never reach the client.
  const bool created = record.id != requestId;
  if (record.impl == nullptr) {
    KREL_LOGE("%s is nullptr.", "engine_service serviceInfo.impl");
    return 1;
  }
  int result = 0;
  {
    // Held through the engine's call: the entry it is handed by reference
    // must not be erased by a client-death notice meanwhile.
    MutexLock lock(&listenerMutex_);
    std::shared_ptr<rpc::IRPCListener>& listener = iRPCListenerMap_[pid];
    result = CallEngine("RegisterListener", pid, record.id, [&] { return record.impl->RegisterListener(listener); });
  }
  if (result != 0) {
    KREL_LOGE("RegisterListenerCmdServer failed");
    if (created) {
      DeleteEngineService(record);
    }
    return 1;
  }
  KREL_LOGI("engine_service RegisterListenerCmdServer, pid[%d], serviceId[%lu], serviceType[%s]", pid, record.id,
            record.type.c_str());
  if (created && ReplyWithServiceId(record.id, outputs) != 0) {
    KREL_LOGE("engine_service RegisterListenerCmdServer FAILURE, pid[%d], serviceId[%lu]", pid, record.id);
    DeleteEngineService(record);
    return 1;
  }
  return 0;
}

int EngineServer::DestroyCmdServer(int pid, const std::vector<rpc::RpcHandle>& inputs,
                                   const std::vector<rpc::RpcHandle>& outputs) {
  if (inputs.size() != 1) {
    CommandFailure::Refuse("destroy takes 1 request region, got " + std::to_string(inputs.size()));
    return 1;
  }
  EngineServiceInfo record;
  record.pid = pid;
  const std::vector<DeserializeItem> items = ServiceIdRequestReadItems(&record.id);
  if (DedicatedSerializer::DeserializeFromHandle(items, inputs[0]) != 0) {
    KREL_LOGE("DeserializeFromHandle failed");
    return 1;
  }
  // Only the registry's reference goes; a command still running on the
  // service keeps its adapter until it returns.
  if (DeleteEngineService(record) != 0) {
    RefuseUnknownService(record.id);
    KREL_LOGE("delete engine service failed,  pid[%d], serviceId[%lu]", pid, record.id);
    return 1;
  }
  KREL_LOGI("delete service success, pid[%d], serviceId[%lu]", pid, record.id);
  return 0;
}

int EngineServer::SetListener(int pid, const std::vector<rpc::RpcHandle>& handles,
                              const std::shared_ptr<rpc::IRPCListener>& listener) {
  MutexLock lock(&listenerMutex_);
  KREL_LOGI("engine_service SetListener start pid=%d", pid);
  if (listener == nullptr) {
    KREL_LOGE("%s is nullptr.", "engine_service SetListener rpcListener");
    return 1;
  }
  // The first real listener of a client stays. An empty entry is only a
  // register-listener that came before the host's SetListener: it is filled
  // here, so the next register-listener hands the engine the real one.
  std::shared_ptr<rpc::IRPCListener>& entry = iRPCListenerMap_[pid];
  if (entry != nullptr) {
    KREL_LOGI("engine_service SetListener rpcListener had exist");
  } else {
    entry = listener;
  }
  KREL_LOGI("engine_service SetListener SUCCESS iRPCListenerMap_.size=%lu", iRPCListenerMap_.size());
  return 0;
}

void EngineServer::DestroyFd(std::vector<rpc::RpcHandle>& handles) {
  DedicatedSerializer::CloseRpcHandles(handles);
  handles.clear();
}

int WriteServiceIdToHandle(unsigned long serviceId, rpc::RpcHandle& handle) {
  const std::vector<SerializeItem> items = ServiceIdReplyWriteItems(&serviceId);
  if (DedicatedSerializer::SerializeToHandle(items, handle) != 0) {
    KREL_LOGE("SerializeToHandle failed");
    return 1;
  }
  return 0;
}

int WriteContextToHandle(const Context& context, rpc::RpcHandle& handle) {
  const ItemSource getContext = [&context](char* destination, unsigned int size) {
    return DedicatedSerializer::WriteContextToBuffer(context, destination, size);
  };
  const std::vector<SerializeItem> items =
      ContextReplyWriteItems(DedicatedSerializer::GetContextItemSize(context), &getContext);
  const int result = DedicatedSerializer::SerializeToHandle(items, handle);
  if (result != 0) {
    KREL_LOGE("SerializeToHandle failed");
  }
  return result;
}

int WriteFailureToHandle(const std::string& reason, rpc::RpcHandle& handle) {
  Context failure;
  failure.paramMap[kEngineErrorKey] = BoundFailureReason(reason);
  const ItemSource getFailure = [&failure](char* destination, unsigned int size) {
    return DedicatedSerializer::WriteContextToBuffer(failure, destination, size);
  };
  const std::vector<SerializeItem> items =
      FailureReplyWriteItems(DedicatedSerializer::GetContextItemSize(failure), &getFailure);
  const int result = DedicatedSerializer::SerializeToHandle(items, handle);
  if (result != 0) {
    KREL_LOGE("SerializeToHandle failed");
  }
  return result;
}

int CreateMemoryTensorsFromHandles(const std::vector<rpc::RpcHandle>& handles, unsigned int first, unsigned int count,
                                   std::vector<std::shared_ptr<SharedMemoryTensor>>& tensors, const char* kind) {
  // 64-bit sum: a client's count near 2^32 must not wrap into a small range.
  const uint64_t end = static_cast<uint64_t>(first) + count;
  if (end > handles.size()) {
    return 1;
  }
  // Every handle is checked against its region before any tensor exists: an
  // engine maps what it is given, and a mapping past the region's end faults
  // (SIGBUS) in the host the first time it is touched. Only memfds pass
  // (krel/platform/memfd_check.h): any other file could hold the engine's
  // thread in a page fault or keep what it read charged to the host. The
  // check holds for the moment only; a client that shrinks a region later is
  // the buffer library's concern.
  for (uint64_t index = first; index < end; ++index) {
    const rpc::RpcHandle& handle = handles[index];
    const unsigned long tensorIndex = static_cast<unsigned long>(index - first);
    struct stat status;
    const char* problem = MemfdProblem(handle.fd, status);
    if (problem != nullptr) {
      KREL_LOGE("%s[%lu] refused, claims %u bytes, descriptor %d %s", kind, tensorIndex, handle.size, handle.fd,
                problem);
      return 2;
    }
    if (status.st_size < static_cast<off_t>(handle.size)) {
      KREL_LOGE("%s[%lu] refused, claims %u bytes, its region holds %lld bytes", kind, tensorIndex, handle.size,
                static_cast<long long>(status.st_size));
      return 2;
    }
    // The wire carries 32 unsigned bits, an engine's handle 31 (its size is
    // an int32): a larger claim would reach the engine as a negative size.
    if (handle.size > kMaxTensorBytes) {
      KREL_LOGE("%s[%lu] refused, claims %u bytes, more than the %u a tensor can carry", kind, tensorIndex,
                handle.size, kMaxTensorBytes);
      return 2;
    }
  }
  for (uint64_t index = first; index < end; ++index) {
    const rpc::RpcHandle& handle = handles[index];
    // The tensor copies descriptor and size as they stand; the descriptor
    // stays the host's.
    SharedMemoryTensor* tensor = new (std::nothrow) SharedMemoryTensor(handle.fd, static_cast<int32_t>(handle.size));
    if (tensor == nullptr) {
      KREL_LOGE("%s is nullptr.", "impl");
      return 1;
    }
    tensors.push_back(std::shared_ptr<SharedMemoryTensor>(tensor));
  }
  return 0;
}

}  // namespace krel
