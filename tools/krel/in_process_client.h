// The engine server inside the krel process, for --in-process: krel opens the
// engine server library itself (tool_paths.h) and calls its request handler
// "engine_rpc_handle" directly, with the same request and reply regions a
// host would pass it, so the engine runs on krel's own threads (a debugger
// started on krel stops inside it).
//
// What the host does around a call is done here too: the handler gets
// duplicates of the request's descriptors, closed once it returns; its reply
// regions are duplicated for the client and handed to the handler's
// DestroyFd; its events are duplicated and delivered on the transport's own
// event thread; a throwing handler answers 1; when the last in-process
// transport goes, the handler hears OnClientDie for this process (the host's
// "last connection closed") and is destroyed. The library is never closed.
// There is no timeout: a call returns when the handler does.
//
// Threading: Call and SetListener from any number of threads, as on a
// socket; opening and closing transports from any thread. Ownership: each
// transport owns its event thread and a share of the one loaded handler.
#ifndef KREL_TOOLS_KREL_IN_PROCESS_CLIENT_H_
#define KREL_TOOLS_KREL_IN_PROCESS_CLIENT_H_

#include <memory>
#include <string>

#include "krel/client/engine_transport.h"
#include "krel/platform/status.h"

namespace krel {
namespace cli {

// A transport to the engine server library at `serverLibrary`, loaded on the
// first call in this process (later calls must name the same library). A
// library that does not load, or registers no engine handler, is a
// kNotFound with the loader's text.
StatusOr<std::unique_ptr<client::EngineTransport>> OpenInProcessTransport(const std::string& serverLibrary);

}  // namespace cli
}  // namespace krel

#endif  // KREL_TOOLS_KREL_IN_PROCESS_CLIENT_H_
