// Loading handler libraries: dlopen each library, then create one handler
// for every name the libraries registered with RpcHandlerRegistrar.
//
// Ownership: the libraries are never closed; their handlers, static objects
// and the engines they load may be in use until the process exits. Handlers
// are owned by the returned LoadedHandlers.
//
// Threading: run once at start, on the main thread.
#ifndef KREL_HOST_SRC_HANDLER_LOADER_H_
#define KREL_HOST_SRC_HANDLER_LOADER_H_

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "krel/platform/status.h"
#include "krel/rpc/rpc_request_handler.h"

namespace krel {
namespace host {

struct NamedHandler {
  std::string name;
  std::unique_ptr<rpc::IRpcRequestHandler> handler;
};

// The engine server library this host serves without --load: the build
// tree's copy when this executable runs from the build tree, otherwise the
// installed one (next to the executable's ../lib first, then the configured
// install directory). The first candidate that exists; else the last one.
std::string DefaultServerLibrary();

// Loads `libraries` in order and returns one handler per registered name,
// sorted by name. Fails (the message() is the one line krel-host prints)
// when a library cannot be opened, a creator returns no handler, or no
// handler is registered at all.
StatusOr<std::vector<NamedHandler>> LoadHandlers(const std::vector<std::string>& libraries);

}  // namespace host
}  // namespace krel

#endif  // KREL_HOST_SRC_HANDLER_LOADER_H_
