/*
 * Turns a request into one guarded handler call and passes the result code to Finish, which the
 * subclass supplies. A throw becomes code 1, so Finish is reached whether the handler returned or
 * threw. Calls also carry reply handles and a release callback; listener registrations carry
 * neither.
 */
#include "handler_invocation.h"

#include <utility>

#include "host_log.h"

namespace krel {
namespace host {

void LogHandlerThrew(const std::string& name, HandlerEntry entry, int pid, int command) {
  switch (entry) {
    case HandlerEntry::kExecute:
      HOST_LOGE("handler [%s] threw from Execute(%d, %d)", name.c_str(), pid, command);
      break;
    case HandlerEntry::kSetListener:
      HOST_LOGE("handler [%s] threw from SetListener(%d)", name.c_str(), pid);
      break;
    case HandlerEntry::kDestroyFd:
      HOST_LOGE("handler [%s] threw from DestroyFd", name.c_str());
      break;
    case HandlerEntry::kOnClientDie:
      HOST_LOGE("handler [%s] threw from OnClientDie(%d)", name.c_str(), pid);
      break;
  }
}

// A throw from one handler is caught inside the loop, so the handlers after it still get the
// notice.
void DeliverClientDeath(const std::vector<NamedHandler>& handlers, int pid) {
  for (const NamedHandler& entry : handlers) {
    InvokeHandler(entry.name, HandlerEntry::kOnClientDie, pid, 0, [&] { entry.handler->OnClientDie(pid); });
  }
}

int RequestRunner::Execute(rpc::IRpcRequestHandler* handler, int pid, int command,
                           const std::vector<rpc::RpcHandle>& inputs, std::vector<rpc::RpcHandle>& outputs) {
  return handler->Execute(pid, command, inputs, outputs);
}

void RequestRunner::Run(rpc::IRpcRequestHandler* handler, int pid, Request& request) {
  const rpc::RpcRecord& record = request.record;
  // These handles only borrow the descriptors, and sizes must have an entry for each: with sizes
  // {4096, 64}, inputs[1] pairs the second descriptor with 64.
  std::vector<rpc::RpcHandle> inputs(request.fds.size());
  for (size_t i = 0; i < inputs.size(); ++i) {
    inputs[i].fd = request.fds[i].get();
    inputs[i].size = record.sizes[i];
  }
  if (record.kind == rpc::kRpcCall) {
    // The reply handles outlive the call: they stay open until the answer
    // no longer needs them, then go to DestroyFd exactly once.
    auto replies = std::make_shared<std::vector<rpc::RpcHandle>>();
    // Handles the handler added to replies before throwing stay there, so they still reach
    // DestroyFd.
    const int code = InvokeHandler(record.name, HandlerEntry::kExecute, pid, record.code,
                                   [&] { return Execute(handler, pid, record.code, inputs, *replies); });
    // The callback may run after Run has returned, so it shares replies and copies the name
    // instead of referring to the request.
    Finish(request, code, *replies, [handler, replies, name = record.name] {
      InvokeHandler(name, HandlerEntry::kDestroyFd, 0, 0, [&] { return handler->DestroyFd(*replies); });
    });
    return;
  }
  std::shared_ptr<rpc::IRPCListener> listener = Listener(record);
  const int code = InvokeHandler(record.name, HandlerEntry::kSetListener, pid, 0,
                                 [&] { return handler->SetListener(pid, inputs, listener); });
  listener.reset();  // the handler keeps its own, if it wants one
  // The release is an empty std::function here; invoking it would throw std::bad_function_call.
  Finish(request, code, {}, nullptr);
}

}  // namespace host
}  // namespace krel
