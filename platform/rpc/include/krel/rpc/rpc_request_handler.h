// IRpcRequestHandler: what the host calls for a registered handler name.
//
// Threading: the host may call every operation from several threads at once.
// Descriptors: `inputs` of Execute belong to the host, which closes them after
// Execute returns; the handles a handler leaves in `outputs` travel to the
// client, after which the host hands them to DestroyFd, which closes them.
#ifndef KREL_RPC_RPC_REQUEST_HANDLER_H_
#define KREL_RPC_RPC_REQUEST_HANDLER_H_

#include <memory>
#include <vector>

#include "krel/platform/visibility.h"
#include "krel/rpc/rpc_handle.h"
#include "krel/rpc/rpc_listener.h"

namespace krel {
namespace rpc {

class KREL_PLATFORM_EXPORT IRpcRequestHandler {
 public:
  virtual ~IRpcRequestHandler();
  // 0 success, any other value failure.
  virtual int Execute(int pid, int command, const std::vector<RpcHandle>& inputs,
                      std::vector<RpcHandle>& outputs) = 0;
  // The client process `pid` has gone.
  virtual void OnClientDie(int pid) = 0;
  virtual int GetModuleID() const = 0;
  // 0 or 1.
  virtual int SetListener(int pid, const std::vector<RpcHandle>& handles,
                          std::shared_ptr<IRPCListener> listener) = 0;
  // Closes every descriptor of `handles`, empties it, returns 0.
  virtual int DestroyFd(std::vector<RpcHandle>& handles) = 0;
};

}  // namespace rpc
}  // namespace krel

#endif  // KREL_RPC_RPC_REQUEST_HANDLER_H_
