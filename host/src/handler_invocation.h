// How the host and its worker processes call request handlers. Every call
// into a handler's code (Execute, SetListener, DestroyFd, OnClientDie) goes
// through InvokeHandler: a handler that throws, whatever it throws, is logged
// as "handler [NAME] threw from ENTRY(...)" and its call counts as failed
// (1); nothing it throws leaves. RequestRunner runs one request on its
// handler the same way in the host's dispatcher and in a worker process:
// Execute or SetListener with the request's descriptors, then Finish, which
// the two fill in (the host answers on the client's connection, a worker on
// its channel to the host), and DestroyFd of the reply handles once the
// answer no longer needs them.
//
// Threading: any thread, any number of calls at once; a RequestRunner serves
// one request at a time. Descriptors: a request's descriptors are the
// Request's until Finish closes them; the reply handles are the handler's,
// lent to Finish and handed to DestroyFd exactly once, by the release Finish
// receives.
#ifndef KREL_HOST_SRC_HANDLER_INVOCATION_H_
#define KREL_HOST_SRC_HANDLER_INVOCATION_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "handler_loader.h"
#include "krel/platform/unique_fd.h"
#include "krel/rpc/rpc_handle.h"
#include "krel/rpc/rpc_listener.h"
#include "krel/rpc/rpc_record.h"
#include "krel/rpc/rpc_request_handler.h"

namespace krel {
namespace host {

// The entry points of a handler, as the log line of a throw names them.
enum class HandlerEntry { kExecute, kSetListener, kDestroyFd, kOnClientDie };

// Logs that handler `name` threw from `entry`, called for client `pid` with
// `command` (as far as the entry takes them).
void LogHandlerThrew(const std::string& name, HandlerEntry entry, int pid, int command);

// Runs `call`, one call into the code of handler `name` at `entry` for
// client `pid` (with `command`, for Execute). Its result (0 for a call that
// returns nothing), or 1 when it threw, which is logged.
template <typename Call>
int InvokeHandler(const std::string& name, HandlerEntry entry, int pid, int command, Call&& call) {
  try {
    if constexpr (std::is_void_v<std::invoke_result_t<Call&>>) {
      call();
      return 0;
    } else {
      return call();
    }
  } catch (...) {
    LogHandlerThrew(name, entry, pid, command);
    return 1;
  }
}

// Every handler's OnClientDie(pid), in order.
void DeliverClientDeath(const std::vector<NamedHandler>& handlers, int pid);

// A CALL or SET_LISTENER record whose descriptors arrived as declared.
struct Request {
  rpc::RpcRecord record;
  std::vector<UniqueFd> fds;  // one per record.sizes entry, in order
};

class RequestRunner {
 public:
  virtual ~RequestRunner() = default;

  // Runs `request` on `handler` for client `pid`: Execute for a CALL (with
  // the request's descriptors and sizes as its inputs), SetListener with
  // Listener() for a SET_LISTENER, then Finish.
  void Run(rpc::IRpcRequestHandler* handler, int pid, Request& request);

 protected:
  // The Execute of a CALL; by default the handler's own.
  virtual int Execute(rpc::IRpcRequestHandler* handler, int pid, int command, const std::vector<rpc::RpcHandle>& inputs,
                      std::vector<rpc::RpcHandle>& outputs);
  // The listener a SET_LISTENER hands the handler.
  virtual std::shared_ptr<rpc::IRPCListener> Listener(const rpc::RpcRecord& record) = 0;
  // The handler has returned `code`; the request's descriptors are still
  // open. For a CALL, `replies` are the handler's reply handles, valid until
  // `release` runs, which must happen exactly once (it hands them to the
  // handler's DestroyFd); for a SET_LISTENER both are empty.
  virtual void Finish(Request& request, int32_t code, const std::vector<rpc::RpcHandle>& replies,
                      std::function<void()> release) = 0;
};

}  // namespace host
}  // namespace krel

#endif  // KREL_HOST_SRC_HANDLER_INVOCATION_H_
