// IRPCListener: a client's callback object, as the host gives it to a request
// handler. Always held in std::shared_ptr; the host binds each one to the
// client connection it came from.
//
// Threading: OnEvent may be called from any thread, also concurrently.
// Descriptors: `handles` stay owned by the caller; the host sends duplicates.
#ifndef KREL_RPC_RPC_LISTENER_H_
#define KREL_RPC_RPC_LISTENER_H_

#include <vector>

#include "krel/platform/visibility.h"
#include "krel/rpc/rpc_handle.h"

namespace krel {
namespace rpc {

class KREL_PLATFORM_EXPORT IRPCListener {
 public:
  virtual ~IRPCListener();

  // Sends an event with `code` and the regions of `handles` to the client.
  // 0 when the event was handed to the transport; non-zero when the client
  // is gone or the event could not be sent.
  virtual int OnEvent(int code, const std::vector<RpcHandle>& handles) = 0;
};

}  // namespace rpc
}  // namespace krel

#endif  // KREL_RPC_RPC_LISTENER_H_
