// Registration of request handlers by name, and the process-wide registry a
// host looks them up in.
//
// A handler library constructs one static RpcHandlerRegistrar while it is
// being loaded; the host then asks RpcHandlerRegistry for the creator of each
// name and owns the handlers it creates.
//
// Threading: registration and look-up may run on any threads at once (a
// library's static initialisers run on the thread that dlopens it).
#ifndef KREL_RPC_RPC_HANDLER_REGISTRAR_H_
#define KREL_RPC_RPC_HANDLER_REGISTRAR_H_

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "krel/platform/visibility.h"
#include "krel/rpc/rpc_request_handler.h"

namespace krel {
namespace rpc {

using RpcHandlerCreator = std::function<std::unique_ptr<IRpcRequestHandler>()>;

class KREL_PLATFORM_EXPORT RpcHandlerRegistrar {
 public:
  // Records the pair in RpcHandlerRegistry. A name that is already taken keeps
  // its first creator; the refusal is logged with the tag "RPC".
  RpcHandlerRegistrar(std::string name, RpcHandlerCreator creator);
};

class KREL_PLATFORM_EXPORT RpcHandlerRegistry {
 public:
  // false when `name` is taken or `creator` is empty.
  static bool Add(std::string name, RpcHandlerCreator creator);
  // The creator registered under `name`, or an empty function.
  static RpcHandlerCreator Find(const std::string& name);
  // Every registered name, in ascending order.
  static std::vector<std::string> Names();
};

}  // namespace rpc
}  // namespace krel

#endif  // KREL_RPC_RPC_HANDLER_REGISTRAR_H_
