// EngineServer: the process-wide registry of engine service instances and the
// five client commands that work on them (their codes, request and reply items
// are in krel/engine_command_schema.h).
//
// A service instance is one engine adapter that an engine library created for
// one client process, known to that client by a 64-bit id (100, 101, ...;
// never reused while the server lives). The registry opens each service
// type's engine library once, through a cached loader, and never closes it:
// adapters and their deleters live in the library's code.
//
// Threading: every operation may run on several host threads at once.
//   servicesMutex_  guards servicesInfo_, nextServiceId_ and libLoaderInfo_,
//                   and is held through a whole look-up or creation (library
//                   loading and the creator call included).
//   listenerMutex_  guards iRPCListenerMap_.
// No thread holds both. A loader's own mutex is taken only under
// servicesMutex_. Adapter operations run outside servicesMutex_ on the
// command's own copy of the record, whose shared pointer keeps the adapter
// alive if the service is deleted meanwhile.
//
// Descriptors: request handles belong to the host and are never closed here.
// Reply handles are created by the commands and closed by DestroyFd when the
// host hands them back.
#ifndef KREL_KRELENGINESERVER_SERVICE_IMPL_SERVER_ENGINE_SERVER_H_
#define KREL_KRELENGINESERVER_SERVICE_IMPL_SERVER_ENGINE_SERVER_H_

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <type_traits>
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
  std::string type;      // selects "Create_" + type and keys the library cache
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
  EngineServer() = default;

  // Registry (0 success, 1 failure).
  int PullEngineService(bool create, EngineServiceInfo& info) KREL_EXCLUDES(servicesMutex_);
  int DeleteEngineService(const EngineServiceInfo& info) KREL_EXCLUDES(servicesMutex_);
  void DeleteAllServiceInPid(int pid) KREL_EXCLUDES(servicesMutex_, listenerMutex_);
  // Step of PullEngineService's creation branch; runs with servicesMutex_ held.
  int InitServiceInfo(EngineServiceInfo& info) KREL_REQUIRES(servicesMutex_);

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

  std::map<unsigned long, EngineServiceInfo> servicesInfo_ KREL_GUARDED_BY(servicesMutex_);
  unsigned long nextServiceId_ KREL_GUARDED_BY(servicesMutex_) = 100;
  Mutex servicesMutex_;
  Mutex listenerMutex_;
  std::map<int, std::shared_ptr<rpc::IRPCListener>> iRPCListenerMap_ KREL_GUARDED_BY(listenerMutex_);
  std::map<std::string, std::shared_ptr<CVEngineDllParser>> libLoaderInfo_ KREL_GUARDED_BY(servicesMutex_);
};

// Reply helpers of the commands (0 success).
int WriteServiceIdToHandle(unsigned long serviceId, rpc::RpcHandle& handle);
int WriteContextToHandle(const Context& context, rpc::RpcHandle& handle);
// Appends a memory tensor for each of handles[first, first + count). 1 when
// the range (computed without wrap-around) exceeds the handles (not logged
// here). 2, with one error line naming `kind`, the tensor's index within the
// range, its claimed size and what its region really is, when a descriptor is
// not a regular file (memfd region) or claims more bytes than its region
// holds; no tensor is appended then. Only fstat() is done on the descriptors.
int CreateMemoryTensorsFromHandles(const std::vector<rpc::RpcHandle>& handles, unsigned int first, unsigned int count,
                                   std::vector<std::shared_ptr<SharedMemoryTensor>>& tensors,
                                   const char* kind = "tensor");

}  // namespace krel

#endif  // KREL_KRELENGINESERVER_SERVICE_IMPL_SERVER_ENGINE_SERVER_H_
