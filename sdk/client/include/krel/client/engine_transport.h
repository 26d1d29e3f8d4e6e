// EngineTransport: how an EngineClient reaches the engine server's request
// handler. The SDK's own transport is a connection to a running krel-host
// (rpc::RpcClient); a program that loads the engine server library itself
// (the krel tool's --in-process) supplies one that calls the handler in the
// same process. Either way the client builds the same request regions and
// reads the same replies.
//
// Threading: Call and SetListener may be called from any number of threads
// at once; Connected from any thread. Construction and destruction belong to
// the owning EngineClient. Event callbacks run on a thread of the transport,
// one event at a time, in arrival order, and may call the client.
// Descriptors: `inputs` stay the caller's (the transport passes duplicates
// on); every descriptor handed back (reply regions, event regions) is owned
// by its ReceivedHandle. The transport owns whatever connection or loaded
// handler it uses.
#ifndef KREL_CLIENT_ENGINE_TRANSPORT_H_
#define KREL_CLIENT_ENGINE_TRANSPORT_H_

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "krel/client/client_export.h"
#include "krel/platform/status.h"
#include "krel/rpc/rpc_client.h"

namespace krel {
namespace client {

class KREL_CLIENT_EXPORT EngineTransport {
 public:
  virtual ~EngineTransport();

  // Whether calls can still be made.
  virtual bool Connected() const = 0;
  // Runs `command` on `handler` and returns its answer code with the
  // reply's regions. The Status reports the transport only, with the codes
  // and texts of rpc::RpcClient::Call.
  virtual StatusOr<rpc::RpcReply> Call(const std::string& handler, int32_t command,
                                       const std::vector<rpc::RpcHandle>& inputs,
                                       std::chrono::milliseconds timeout) = 0;
  // Hands `handles` and a listener bound to this transport to `handler`'s
  // SetListener; its events then reach `callback`. Returns the handler's
  // answer code, as rpc::RpcClient::SetListener does.
  virtual StatusOr<int32_t> SetListener(const std::string& handler, const std::vector<rpc::RpcHandle>& handles,
                                        rpc::RpcEventCallback callback, std::chrono::milliseconds timeout) = 0;
};

}  // namespace client
}  // namespace krel

#endif  // KREL_CLIENT_ENGINE_TRANSPORT_H_
