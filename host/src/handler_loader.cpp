/*
 * Chooses the engine server library to load and turns a list of library paths into ready handler
 * objects. LoadHandlers opens all libraries before it asks RpcHandlerRegistry for names, because
 * opening them is what fills that registry; the dlopen handles themselves are not used to find
 * anything. The path helpers report failure as an empty string, which DefaultServerLibrary tests
 * before it compares or builds on a path.
 */
#include "handler_loader.h"

#include <dlfcn.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include "host_log.h"
#include "krel/rpc/rpc_handler_registrar.h"

#ifndef KREL_HOST_BUILD_EXECUTABLE
#define KREL_HOST_BUILD_EXECUTABLE ""
#endif
#ifndef KREL_HOST_BUILD_SERVER_LIBRARY
#define KREL_HOST_BUILD_SERVER_LIBRARY ""
#endif
#ifndef KREL_HOST_INSTALL_SERVER_LIBRARY
#define KREL_HOST_INSTALL_SERVER_LIBRARY "libkrel_engine_server.so.1"
#endif
#ifndef KREL_HOST_SERVER_LIBRARY_NAME
#define KREL_HOST_SERVER_LIBRARY_NAME "libkrel_engine_server.so.1"
#endif

namespace krel {
namespace host {

namespace {

bool Exists(const std::string& path) {
  struct stat info {};
  return !path.empty() && stat(path.c_str(), &info) == 0;
}

std::string RealPath(const std::string& path) {
  char resolved[PATH_MAX];
  return realpath(path.c_str(), resolved) != nullptr ? std::string(resolved) : std::string();
}

std::string OwnExecutable() {
  char buffer[PATH_MAX];
  // readlink writes no terminating zero, so the string is built from the returned length.
  ssize_t length = readlink("/proc/self/exe", buffer, sizeof(buffer) - 1);
  if (length <= 0) return std::string();
  return std::string(buffer, static_cast<size_t>(length));
}

}  // namespace

std::string DefaultServerLibrary() {
  const std::string self = OwnExecutable();
  // The build tree's library only for the build tree's executable: an
  // installed host must not pick up whatever a later build left behind.
  const std::string buildExecutable = RealPath(KREL_HOST_BUILD_EXECUTABLE);
  // Both sides are resolved, so starting the executable through a symlink still matches. The empty
  // checks matter: two failed lookups would otherwise compare equal.
  if (!self.empty() && !buildExecutable.empty() && RealPath(self) == buildExecutable &&
      Exists(KREL_HOST_BUILD_SERVER_LIBRARY)) {
    return KREL_HOST_BUILD_SERVER_LIBRARY;
  }
  // A relocated installation keeps bin/ and lib/ side by side.
  const size_t slash = self.find_last_of('/');
  // For /opt/krel/bin/krel-host the first candidate is /opt/krel/bin/../lib/ plus the library
  // name. An unknown executable path is empty, has no slash and skips the search.
  if (slash != std::string::npos) {
    const std::string prefix = self.substr(0, slash);
    for (const char* libdir : {"/../lib/", "/../lib64/"}) {
      const std::string candidate = prefix + libdir + KREL_HOST_SERVER_LIBRARY_NAME;
      if (Exists(candidate)) return candidate;
    }
  }
  // Returned without an existence check; a name without a slash is left to dlopen's own search
  // path.
  return KREL_HOST_INSTALL_SERVER_LIBRARY;
}

StatusOr<std::vector<NamedHandler>> LoadHandlers(const std::vector<std::string>& libraries) {
  for (const std::string& library : libraries) {
    // RTLD_NOW: a library with a missing symbol fails here, at start, not at
    // some client's first call. The handle is never closed.
    dlerror();
    void* handle = dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
      // dlerror clears its message when read, so it is read once and kept.
      const char* reason = dlerror();
      return Status(StatusCode::kNotFound,
                    "cannot load " + library + ": " + (reason != nullptr ? reason : "unknown error"));
    }
    HOST_LOGI("loaded handler library %s", library.c_str());
  }
  std::vector<NamedHandler> handlers;
  for (const std::string& name : rpc::RpcHandlerRegistry::Names()) {
    rpc::RpcHandlerCreator creator = rpc::RpcHandlerRegistry::Find(name);
    // An empty creator takes the same error path as one that returns null.
    std::unique_ptr<rpc::IRpcRequestHandler> handler = creator ? creator() : nullptr;
    if (handler == nullptr) {
      return Status(StatusCode::kFailedPrecondition, "the creator of handler [" + name + "] returned no handler");
    }
    HOST_LOGI("handler [%s] created, module id %d", name.c_str(), handler->GetModuleID());
    handlers.push_back(NamedHandler{name, std::move(handler)});
  }
  if (handlers.empty()) return Status(StatusCode::kNotFound, "no handler was registered by the loaded libraries");
  return handlers;
}

}  // namespace host
}  // namespace krel
