// EngineRpcHandler: the request handler that the host RPC framework creates
// for the name kEngineHandlerName ("engine_rpc_handle"; module id
// kEngineModuleId). It decodes nothing itself: each operation fetches the
// EngineServer singleton at call time and forwards to it, choosing the
// command handler by the code of krel/engine_command_schema.h (init,
// process, de-init, register listener, destroy); any other code gives result
// 1. A command that fails (result 1) is answered with the failure reply, one
// region holding its reason (command_failure.h), in place of what `outputs`
// held; without a reason, or when that region cannot be made, `outputs` stay
// as the command left them. Nothing a command or an engine throws leaves
// Execute: it fails the command, its type and what() the reason.
//
// The library registers the handler while it is being loaded, through a
// static RpcHandlerRegistrar whose creator is Creator_engine_rpc_handle_Service.
//
// Threading: the handler is stateless, so the host may create any number of
// them and call any operation from any number of threads at once; the server
// guards its own state.
//
// Descriptors: the handles in `inputs` belong to the host and are never
// closed here. The handles a command leaves in `outputs` are new regions; the
// host hands them back to DestroyFd, which closes them.
#ifndef KREL_KRELENGINESERVER_RPC_ADAPTER_SERVER_ENGINE_RPC_HANDLER_H_
#define KREL_KRELENGINESERVER_RPC_ADAPTER_SERVER_ENGINE_RPC_HANDLER_H_

#include <memory>
#include <vector>

#include "krel/export.h"
#include "krel/rpc/rpc_handle.h"
#include "krel/rpc/rpc_listener.h"
#include "krel/rpc/rpc_request_handler.h"

namespace krel {

class KREL_EXPORT EngineRpcHandler : public rpc::IRpcRequestHandler {
 public:
  EngineRpcHandler() = default;
  ~EngineRpcHandler() override;

  int Execute(int pid, int command, const std::vector<rpc::RpcHandle>& inputs,
              std::vector<rpc::RpcHandle>& outputs) override;
  void OnClientDie(int pid) override;
  int GetModuleID() const override;
  // 0 when the server stored (or already had) the client's listener, else 1.
  int SetListener(int pid, const std::vector<rpc::RpcHandle>& handles,
                  std::shared_ptr<rpc::IRPCListener> listener) override;
  // Closes every descriptor of `handles` and empties it; always 0.
  int DestroyFd(std::vector<rpc::RpcHandle>& handles) override;
};

// The registered creator: a new handler, or an empty pointer when the
// allocation fails.
std::unique_ptr<rpc::IRpcRequestHandler> Creator_engine_rpc_handle_Service();

}  // namespace krel

#endif  // KREL_KRELENGINESERVER_RPC_ADAPTER_SERVER_ENGINE_RPC_HANDLER_H_
