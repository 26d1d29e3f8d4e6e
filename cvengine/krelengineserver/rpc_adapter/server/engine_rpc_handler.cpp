#include "krelengineserver/rpc_adapter/server/engine_rpc_handler.h"

#include <new>
#include <string>

#include "krel/engine_command_schema.h"
#include "krel/rpc/rpc_handler_registrar.h"
#include "krelengineserver/common/command_failure.h"
#include "krelengineserver/common/engine_log.h"
#include "krelengineserver/service_impl/server/engine_server.h"

namespace krel {

namespace {

// Runs while the library is being loaded, so the handler can be found as soon
// as dlopen returns. The registrar has no destructor of its own; nothing is
// undone at exit.
const rpc::RpcHandlerRegistrar g_engineRpcHandlerRegistrar{std::string(kEngineHandlerName),
                                                           rpc::RpcHandlerCreator(&Creator_engine_rpc_handle_Service)};

}  // namespace

std::unique_ptr<rpc::IRpcRequestHandler> Creator_engine_rpc_handle_Service() {
  return std::unique_ptr<rpc::IRpcRequestHandler>(new (std::nothrow) EngineRpcHandler());
}

EngineRpcHandler::~EngineRpcHandler() { KREL_LOGI("EngineRpcHandler  ~EngineRpcHandler"); }

namespace {

int RunCommand(int pid, int command, const std::vector<rpc::RpcHandle>& inputs, std::vector<rpc::RpcHandle>& outputs) {
  switch (command) {
    case kEngineCommandInit:
      return EngineServer::GetInstance().InitCmdServer(pid, inputs, outputs);
    case kEngineCommandProcess:
      return EngineServer::GetInstance().ProcessCmdServer(pid, inputs, outputs);
    case kEngineCommandDeinit:
      return EngineServer::GetInstance().DeinitCmdServer(pid, inputs, outputs);
    case kEngineCommandRegisterListener:
      return EngineServer::GetInstance().RegisterListenerCmdServer(pid, inputs, outputs);
    case kEngineCommandDestroy:
      return EngineServer::GetInstance().DestroyCmdServer(pid, inputs, outputs);
    default:
      return 1;
  }
}

}  // namespace

int EngineRpcHandler::Execute(int pid, int command, const std::vector<rpc::RpcHandle>& inputs,
                              std::vector<rpc::RpcHandle>& outputs) {
  CommandFailure failure;
  int result = 1;
  try {
    if (FindEngineCommand(command) == nullptr) {
      KREL_LOGE("Execute failed, illegal command[%d]", command);
    } else {
      result = RunCommand(pid, command, inputs, outputs);
    }
  } catch (...) {
    // The engines' own code is caught where the server calls it; this is
    // the server's (an allocation that failed).
    const std::string thrown = CurrentExceptionText();
    KREL_LOGE("Execute threw, pid[%d], command[%d]: %.512s", pid, command, thrown.c_str());
    CommandFailure::Refuse("the engine server threw " + thrown);
    result = 1;
  }
  if (result == 0) return 0;
  // The failure reply replaces whatever the command left; a failure whose
  // region cannot be made answers without one.
  const std::string reason = failure.Reason();
  rpc::RpcHandle region;
  if (!reason.empty() && WriteFailureToHandle(reason, region) == 0) outputs.assign(1, region);
  return result;
}

// May wait: a register-listener command holds the listener mutex through the engine's call, and
// erasing the client's entry needs it.
void EngineRpcHandler::OnClientDie(int pid) { EngineServer::GetInstance().DeleteAllServiceInPid(pid); }

int EngineRpcHandler::GetModuleID() const { return kEngineModuleId; }

int EngineRpcHandler::SetListener(int pid, const std::vector<rpc::RpcHandle>& handles,
                                  std::shared_ptr<rpc::IRPCListener> listener) {
  KREL_LOGI("EngineRpcHandler SetListener start");
  // This only stores the listener; the engine receives it with the next register-listener command.
  if (EngineServer::GetInstance().SetListener(pid, handles, listener) != 0) {
    KREL_LOGE("EngineRpcHandler SetListener FAILURE");
    return 1;
  }
  KREL_LOGI("EngineRpcHandler SetListener SUCCESS");
  return 0;
}

int EngineRpcHandler::DestroyFd(std::vector<rpc::RpcHandle>& handles) {
  // The vector comes back empty, so a repeated call cannot close a descriptor number that has been
  // reused since.
  EngineServer::GetInstance().DestroyFd(handles);
  return 0;
}

}  // namespace krel
