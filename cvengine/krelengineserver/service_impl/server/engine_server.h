// EngineServer: the process-wide registry of engine service instances and the
// five client commands that work on them (their codes, request and reply items
// are in krel/engine_command_schema.h).
//
// A service instance is one engine adapter that an engine library created for
// one client process, known to that client by a 64-bit id (100, 101, ...;
// never reused while the service lives). The registry keeps one loader per
// service type and resolved library path: it opens each such library once and
// never closes it (adapters and their deleters live in the library's code,
// so forgetting a loader leaves its library mapped). A loader is kept only
// while a creation uses it or a live client created a service through it: one
// whose library did not load or has no creator for the type is forgotten at
// once, so the next init tries afresh, and a client's death notice drops the
// loaders that only it used. A service type is at most kMaxServiceTypeBytes
// (255) bytes. A client process holds at most maxServicesPerClient_ services
// (KREL_MAX_SERVICES_PER_CLIENT; 4096 when unset or invalid) and uses at most
// maxLoadersPerClient_ loaders (KREL_MAX_LOADERS_PER_CLIENT; 64 when unset or
// invalid); creations still running count against both. The tensors of one
// process call claim at most maxCallBytes_ bytes in all (KREL_MAX_CALL_BYTES;
// 4 GiB when unset or invalid), each a memfd of at most kMaxTensorBytes. The
// three bounds are read when the server is constructed.
//
// Threading: every operation may run on several host threads at once.
//   servicesMutex_  guards servicesInfo_, nextServiceId_, clients_,
//                   libLoaderInfo_ and loadersOfClient_. It is held only for
//                   look-ups and changes of those maps: never while a library
//                   loads, a creator runs or an adapter is destroyed.
//   listenerMutex_  guards iRPCListenerMap_.
// No thread holds both. A loader's own mutex is taken without servicesMutex_:
// it makes concurrent inits of one type and library load that library once,
// and holds up only those inits. Creators therefore run concurrently, for
// different services of one library too. A creation notes its client's death
// notices before it starts and checks them again, under servicesMutex_,
// before the service gets an id: a service created while its client's death
// notice ran never enters the registry. Adapter operations run outside
// servicesMutex_ on the command's own copy of the record, whose shared
// pointer keeps the adapter alive if the service is deleted meanwhile.
//
// Descriptors: request handles belong to the host and are never closed here.
// Reply handles are created by the commands and closed by DestroyFd when the
// host hands them back.
#ifndef KREL_KRELENGINESERVER_SERVICE_IMPL_SERVER_ENGINE_SERVER_H_
#define KREL_KRELENGINESERVER_SERVICE_IMPL_SERVER_ENGINE_SERVER_H_

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/utils/cv_engine_dll_parser.h"
#include "krel/context.h"
#include "krel/engine_adapter.h"
#include "krel/engine_command_schema.h"
#include "krel/platform/mutex.h"
#include "krel/platform/thread_annotations.h"
#include "krel/rpc/rpc_handle.h"
#include "krel/rpc/rpc_listener.h"
#include "krel/tensor.h"

namespace krel {

// One service instance. A plain value: copies share the adapter.
struct EngineServiceInfo {
  unsigned long id = 0;  // 0 in a request: "no service yet"
  int pid = 0;           // owning client process
  std::string type;      // selects "Create_" + type; with dllPath resolved, keys the loaders
  std::string dllPath;
  std::shared_ptr<IEngineAdapter> impl;
};

// Service ids travel as the schema's uint64 items (FixedSizeInfo included)
// and are read straight into EngineServiceInfo::id.
static_assert(std::is_same<unsigned long, uint64_t>::value, "service ids are 64-bit");

class EngineServer {
 public:
  // The process's server. Tests may construct servers of their own to start
  // from a fresh state; everything else uses GetInstance().
  static EngineServer& GetInstance();
  // The longest service type accepted, in bytes.
  static constexpr size_t kMaxServiceTypeBytes = 255;

  // Reads KREL_MAX_SERVICES_PER_CLIENT, KREL_MAX_LOADERS_PER_CLIENT and
  // KREL_MAX_CALL_BYTES once, here.
  EngineServer();

  // Registry (0 success, 1 failure).
  int PullEngineService(bool create, EngineServiceInfo& info) KREL_EXCLUDES(servicesMutex_);
  int DeleteEngineService(const EngineServiceInfo& info) KREL_EXCLUDES(servicesMutex_);
  void DeleteAllServiceInPid(int pid) KREL_EXCLUDES(servicesMutex_, listenerMutex_);
  // Step of PullEngineService's creation branch: finds or loads the library
  // and calls its creator into info.impl. Runs without servicesMutex_, which
  // it takes only to look up and change the loaders. On success info.pid is
  // counted as a user of the loader until its death notice; PullEngineService
  // takes that back when the client died meanwhile.
  int InitServiceInfo(EngineServiceInfo& info) KREL_EXCLUDES(servicesMutex_);

  // Commands (0 success, 1 failure).
  int InitCmdServer(int pid, const std::vector<rpc::RpcHandle>& inputs, std::vector<rpc::RpcHandle>& outputs);
  int ProcessCmdServer(int pid, const std::vector<rpc::RpcHandle>& inputs, std::vector<rpc::RpcHandle>& outputs);
  int DeinitCmdServer(int pid, const std::vector<rpc::RpcHandle>& inputs, const std::vector<rpc::RpcHandle>& outputs);
  int RegisterListenerCmdServer(int pid, const std::vector<rpc::RpcHandle>& inputs,
                                std::vector<rpc::RpcHandle>& outputs);
  int DestroyCmdServer(int pid, const std::vector<rpc::RpcHandle>& inputs, const std::vector<rpc::RpcHandle>& outputs);

  // The host's way of supplying a client's listener; `handles` is not used.
  // The client's first real listener is kept for the life of the process; a
  // later one is ignored (and still answered 0). An empty entry that a
  // register-listener left before any listener came is filled: engines that
  // register afterwards get the real listener.
  int SetListener(int pid, const std::vector<rpc::RpcHandle>& handles,
                  const std::shared_ptr<rpc::IRPCListener>& listener) KREL_EXCLUDES(listenerMutex_);
  // Closes every descriptor of `handles` and empties it.
  void DestroyFd(std::vector<rpc::RpcHandle>& handles);

  ~EngineServer();
  EngineServer(const EngineServer&) = delete;
  EngineServer& operator=(const EngineServer&) = delete;

 private:
  // Tests reach the counter and the listener map through it.
  friend class EngineServerTestPeer;

  // (service type, resolved library path).
  using LoaderKey = std::pair<std::string, std::string>;

  // What the registry knows of one client process; the entry exists while it
  // has services or creations.
  struct ClientServices {
    size_t services = 0;       // in servicesInfo_
    size_t creating = 0;       // creations between their start and their id
    unsigned long deaths = 0;  // death notices while creations ran
  };

  // One loader of the registry, and who keeps it.
  struct LoaderEntry {
    std::shared_ptr<CVEngineDllParser> loader;
    std::set<int> users;  // clients that created a service through it, until their death notice
    size_t creating = 0;  // creations using it now
  };

  // Drops the entry of `pid` once it has neither services nor creations.
  void ForgetClientIfIdle(int pid) KREL_REQUIRES(servicesMutex_);
  // The end of one creation's use of the loader of `key`: `pid` becomes a
  // user when `used`; `claimed` says that the creation counted a loader
  // against pid. The entry goes when neither users nor creations remain.
  void EndLoaderUse(const LoaderKey& key, const std::shared_ptr<CVEngineDllParser>& loader, int pid, bool claimed,
                    bool used) KREL_REQUIRES(servicesMutex_);
  // Takes `pid` off every loader's users, dropping the loaders nobody else keeps.
  void DropLoaderUsers(int pid) KREL_REQUIRES(servicesMutex_);
  // Releases one loader counted against `pid`.
  void UncountLoader(int pid) KREL_REQUIRES(servicesMutex_);

  const size_t maxServicesPerClient_;
  const size_t maxLoadersPerClient_;
  const size_t maxCallBytes_;
  std::map<unsigned long, EngineServiceInfo> servicesInfo_ KREL_GUARDED_BY(servicesMutex_);
  unsigned long nextServiceId_ KREL_GUARDED_BY(servicesMutex_) = 100;
  Mutex servicesMutex_;
  Mutex listenerMutex_;
  std::map<int, std::shared_ptr<rpc::IRPCListener>> iRPCListenerMap_ KREL_GUARDED_BY(listenerMutex_);
  std::map<int, ClientServices> clients_ KREL_GUARDED_BY(servicesMutex_);
  std::map<LoaderKey, LoaderEntry> libLoaderInfo_ KREL_GUARDED_BY(servicesMutex_);
  // Per client: the loaders whose users include it, plus those that its
  // running creations would add. An entry exists while its count is not 0.
  std::map<int, size_t> loadersOfClient_ KREL_GUARDED_BY(servicesMutex_);
};

// Reply helpers of the commands (0 success).
int WriteServiceIdToHandle(unsigned long serviceId, rpc::RpcHandle& handle);
int WriteContextToHandle(const Context& context, rpc::RpcHandle& handle);
// The largest size a tensor handle may claim: what an engine's NativeHandle
// (int32 size) can hold.
constexpr uint32_t kMaxTensorBytes = 0x7FFFFFFFu;

// The failure reply: a Context holding only kEngineErrorKey, `reason` cut by
// BoundFailureReason.
int WriteFailureToHandle(const std::string& reason, rpc::RpcHandle& handle);
// Appends a memory tensor for each of handles[first, first + count). 1 when
// the range (computed without wrap-around) exceeds the handles (not logged
// here). 2, with one error line naming `kind`, the tensor's index within the
// range and its claimed size, when a descriptor is not a memfd (the line says
// what it is), claims more than kMaxTensorBytes, or claims more bytes than its
// region holds (the line gives the region's size); no tensor is appended then.
// The descriptors are only looked at (F_GETFL, fstat, F_GET_SEALS).
int CreateMemoryTensorsFromHandles(const std::vector<rpc::RpcHandle>& handles, unsigned int first, unsigned int count,
                                   std::vector<std::shared_ptr<SharedMemoryTensor>>& tensors,
                                   const char* kind = "tensor");

}  // namespace krel

#endif  // KREL_KRELENGINESERVER_SERVICE_IMPL_SERVER_ENGINE_SERVER_H_
