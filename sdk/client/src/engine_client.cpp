#include "krel/client/engine_client.h"

#include <utility>

#include "krel/client/request_builder.h"
#include "krel/rpc/rpc_record.h"
#include "krel/rpc/rpc_socket.h"
#include "request_regions.h"

namespace krel {
namespace client {

namespace {

// One record carries at most this many descriptors; a process request needs
// one for its item region.
constexpr size_t kMaxTensorRegions = rpc::kRpcMaxHandles - 1;

// Takes the detail before the message, the reverse of Status's constructor. The detail is 0 unless
// a number from the transport or from the answer is passed on.
Status Error(StatusCode code, int detail, std::string message) { return Status(code, std::move(message), detail); }

// How the transport's view of a call maps onto the SDK's codes: the
// transport's text, except for a timeout, which names the call's limit.
Status TransportError(const Status& status, const char* what, const std::string& socketPath,
                      std::chrono::milliseconds timeout) {
  switch (status.code()) {
    case StatusCode::kTimeout:
      return Error(StatusCode::kTimeout, 0,
                   std::string(what) + ": no answer within " + std::to_string(timeout.count()) + " ms");
    case StatusCode::kInvalidArgument:
      return Error(StatusCode::kInvalidArgument, 0, std::string(what) + ": " + status.message());
    // A malformed transport record gets the same code as a reply region that cannot be read, so
    // callers handle both as one case.
    case StatusCode::kMalformed:
      return Error(StatusCode::kBadReply, 0, std::string(what) + ": " + status.message());
    // The transport's own code is lost here and only its text survives, so the path is added to
    // show which host was meant.
    default:
      return Error(StatusCode::kHostUnreachable, 0,
                   std::string(what) + ": " + status.message() + " (" + socketPath + ")");
  }
}

// The answer code of a command: 0, the host's refusal or the command's failure.
Status AnswerError(int32_t code, const char* what, const char* refusal) {
  // The sign decides who failed, and the number is kept as the detail. For "process", -3 gives
  // kHostRefused with "process: too many calls in flight on this connection", while 7 gives
  // kCommandFailed with detail 7. `refusal` is appended as it stands, so it must bring its own
  // space or colon.
  if (code < 0) return Error(StatusCode::kHostRefused, code, std::string(what) + ": " + HostCodeMeaning(code));
  if (code != 0) return Error(StatusCode::kCommandFailed, code, std::string(what) + refusal);
  return Status();
}

// A command's failure with the reason its failure reply carries, when it
// carries one (krel/engine_command_schema.h).
Status CommandFailed(int32_t code, const char* what, const std::vector<rpc::ReceivedHandle>& replies) {
  std::string reason;
  if (!replies.empty() && ReadFailureReply(replies.front().View(), reason) == 0) {
    return Status(StatusCode::kCommandFailed, std::string(what) + " refused by the engine server: " + reason, code,
                  reason);
  }
  return Error(StatusCode::kCommandFailed, code,
               std::string(what) + " refused by the engine server (the host's log says why)");
}

// The SDK's own transport: one connection to a running krel-host.
class SocketTransport final : public EngineTransport {
 public:
  // Takes over a client that Connect has already connected. The methods forward results
  // untranslated; mapping errors is left to EngineClient.
  explicit SocketTransport(std::unique_ptr<rpc::RpcClient> rpc) : rpc_(std::move(rpc)) {}
  bool Connected() const override { return rpc_->Connected(); }
  StatusOr<rpc::RpcReply> Call(const std::string& handler, int32_t command, const std::vector<rpc::RpcHandle>& inputs,
                               std::chrono::milliseconds timeout) override {
    return rpc_->Call(handler, command, inputs, timeout);
  }
  StatusOr<int32_t> SetListener(const std::string& handler, const std::vector<rpc::RpcHandle>& handles,
                                rpc::RpcEventCallback callback, std::chrono::milliseconds timeout) override {
    return rpc_->SetListener(handler, handles, std::move(callback), timeout);
  }

 private:
  std::unique_ptr<rpc::RpcClient> rpc_;
};

// An invalid Region carries no reason, so an oversized string, a failed memfd and a failed write
// all end in this one status.
Status BuildFailed(const char* what) {
  return Error(StatusCode::kSystem, 0, std::string(what) + ": the request region could not be built");
}

}  // namespace

StatusOr<EngineClient> EngineClient::Connect(const EngineClientOptions& options) {
  std::string path = options.socketPath.empty() ? rpc::ClientRpcSocketPath() : options.socketPath;
  auto rpc = std::make_unique<rpc::RpcClient>();
  Status connected = rpc->Connect(path);
  if (!connected.ok()) {
    // The transport's text names the path and what the kernel said.
    StatusCode code = StatusCode::kHostUnreachable;
    // These two codes point at the path or the local system rather than at the host, so they are
    // kept. The rest become kHostUnreachable.
    if (connected.code() == StatusCode::kInvalidArgument || connected.code() == StatusCode::kSystem) {
      code = connected.code();
    }
    return Error(code, connected.detail(), "connect: " + connected.message());
  }
  // `path` is moved only now, after the connection has used it; the client keeps it for its error
  // texts. The call timeout governs later calls, not the connect above.
  return EngineClient(std::make_unique<SocketTransport>(std::move(rpc)), std::move(path), options.callTimeout);
}

// `name` stands in for the socket path in error texts. A null transport is accepted here and shows
// up later as "not connected".
EngineClient EngineClient::Over(std::unique_ptr<EngineTransport> transport, std::string name,
                                std::chrono::milliseconds callTimeout) {
  return EngineClient(std::move(transport), std::move(name), callTimeout);
}

EngineTransport::~EngineTransport() = default;

EngineClient::EngineClient(std::unique_ptr<EngineTransport> rpc, std::string socketPath,
                           std::chrono::milliseconds timeout)
    : rpc_(std::move(rpc)),
      socketPath_(std::move(socketPath)),
      timeout_(timeout),
      requests_(std::make_unique<RequestRegions>()) {}

EngineClient::~EngineClient() = default;
EngineClient::EngineClient(EngineClient&& other) noexcept = default;
EngineClient& EngineClient::operator=(EngineClient&& other) noexcept = default;

// A moved-from client holds a null rpc_, hence the test here and before each use in Call and
// EnsureListener.
bool EngineClient::Connected() const { return rpc_ != nullptr && rpc_->Connected(); }

Status EngineClient::Call(int32_t command, const char* what, const std::string& request,
                          std::vector<rpc::RpcHandle>& handles, std::vector<rpc::ReceivedHandle>& replies) {
  replies.clear();
  if (request.empty()) return BuildFailed(what);
  // A moved-from client has neither a transport nor request regions.
  if (rpc_ == nullptr) return Error(StatusCode::kHostUnreachable, 0, std::string(what) + ": not connected");
  RequestRegions::Taken region = requests_->Take(request);
  if (!region.valid()) return BuildFailed(what);
  handles.front() = region.handle();
  StatusOr<rpc::RpcReply> reply = rpc_->Call(kEngineHandlerName, command, handles, timeout_);
  // No answer: the host may still read the region, which closes with `region`.
  if (!reply.ok()) return TransportError(reply.status(), what, socketPath_, timeout_);
  // Answered: the host is done with the region (its duplicate is closed).
  requests_->GiveBack(std::move(region));
  replies = std::move(reply->handles);
  if (reply->code > 0) return CommandFailed(reply->code, what, replies);
  return AnswerError(reply->code, what, "");
}

StatusOr<ServiceId> EngineClient::InitOrRegister(int32_t command, const char* what, ServiceId id,
                                                 const std::string& type, const std::string& dllPath,
                                                 const Context* configuration) {
  const std::string request = configuration != nullptr ? InitRequestBytes(id, type, dllPath, *configuration)
                                                       : RegisterListenerRequestBytes(id, type, dllPath);
  std::vector<rpc::RpcHandle> handles(1);
  std::vector<rpc::ReceivedHandle> replies;
  Status status = Call(command, what, request, handles, replies);
  if (!status.ok()) return status;
  if (id != 0) {
    // An existing service answers with no region; anything else is ignored
    // (and closed with `replies`).
    return id;
  }
  if (replies.empty()) return Error(StatusCode::kBadReply, 0, std::string(what) + ": the reply carries no service id");
  ServiceId created = 0;
  if (ReadServiceIdReply(replies.front().View(), created) != 0 || created == 0) {
    return Error(StatusCode::kBadReply, 0, std::string(what) + ": the reply region holds no readable serviceId");
  }
  return created;
}

StatusOr<ServiceId> EngineClient::Init(const std::string& type, const std::string& dllPath,
                                       const Context& configuration) {
  // A new service has no id to be found by, so its type is required. `dllPath` may be empty and is
  // sent as given.
  if (type.empty()) return Error(StatusCode::kInvalidArgument, 0, "init: empty service type");
  return InitOrRegister(kEngineCommandInit, "init", 0, type, dllPath, &configuration);
}

// Sends the init command again with a nonzero id, which is why its errors start with "init". Type
// and path stay empty since the id already names the service.
Status EngineClient::Reinit(ServiceId id, const Context& configuration) {
  if (id == 0) return Error(StatusCode::kInvalidArgument, 0, "init: service id 0 names no service");
  StatusOr<ServiceId> result =
      InitOrRegister(kEngineCommandInit, "init", id, std::string(), std::string(), &configuration);
  if (!result.ok()) return result.status();
  return Status();
}

StatusOr<Context> EngineClient::Process(ServiceId id, const Context& parameters, const RegionList& inputs,
                                        const RegionList& outputs) {
  if (inputs.size() + outputs.size() > kMaxTensorRegions) {
    return Error(StatusCode::kInvalidArgument, 0,
                 "process: " + std::to_string(inputs.size() + outputs.size()) + " regions, at most " +
                     std::to_string(kMaxTensorRegions) + " fit in one request");
  }
  std::vector<rpc::RpcHandle> handles;
  handles.reserve(1 + inputs.size() + outputs.size());
  for (const RegionList* list : {&inputs, &outputs}) {
    for (const SharedRegion& region : *list) {
      if (!region.IsValid()) return Error(StatusCode::kInvalidArgument, 0, "process: an empty region was passed");
    }
  }
  const std::string request = ProcessRequestBytes(id, static_cast<uint32_t>(inputs.size()),
                                                  static_cast<uint32_t>(outputs.size()), parameters);
  handles.emplace_back();  // the request region's place
  for (const SharedRegion& region : inputs) handles.push_back(region.Handle());
  for (const SharedRegion& region : outputs) handles.push_back(region.Handle());

  std::vector<rpc::ReceivedHandle> replies;
  Status status = Call(kEngineCommandProcess, "process", request, handles, replies);
  if (!status.ok()) return status;
  if (replies.empty()) return Error(StatusCode::kBadReply, 0, "process: the reply carries no outPara region");
  Context outPara;
  if (ReadContextReply(replies.front().View(), outPara) != 0) {
    return Error(StatusCode::kBadReply, 0, "process: the reply region holds no readable outPara");
  }
  return outPara;
}

Status EngineClient::Deinit(ServiceId id) {
  std::vector<rpc::RpcHandle> handles(1);
  std::vector<rpc::ReceivedHandle> replies;
  return Call(kEngineCommandDeinit, "deinit", ServiceIdRequestBytes(id), handles, replies);
}

Status EngineClient::Destroy(ServiceId id) {
  std::vector<rpc::RpcHandle> handles(1);
  std::vector<rpc::ReceivedHandle> replies;
  return Call(kEngineCommandDestroy, "destroy", ServiceIdRequestBytes(id), handles, replies);
}

// Keeps no record of earlier calls, so each RegisterListener sends its callback anew. It passes no
// handles with it.
Status EngineClient::EnsureListener(EventCallback callback) {
  if (rpc_ == nullptr) return Error(StatusCode::kHostUnreachable, 0, "register listener: not connected");
  if (!callback) return Error(StatusCode::kInvalidArgument, 0, "register listener: empty callback");
  // The listener has to reach the engine server before the command does:
  // register-listener hands the engine whatever the server holds for this
  // process at that moment, and an empty entry made then is never replaced.
  StatusOr<int32_t> answer = rpc_->SetListener(kEngineHandlerName, {}, std::move(callback), timeout_);
  if (!answer.ok()) return TransportError(answer.status(), "register listener", socketPath_, timeout_);
  // SetListener yields the answer code itself rather than a reply with handles, so it goes
  // straight to AnswerError.
  return AnswerError(*answer, "register listener", ": the engine server refused the listener");
}

// The id is checked before EnsureListener, so a call with id 0 sends nothing to the server.
Status EngineClient::RegisterListener(ServiceId id, EventCallback callback) {
  if (id == 0) return Error(StatusCode::kInvalidArgument, 0, "register listener: service id 0 names no service");
  Status listener = EnsureListener(std::move(callback));
  if (!listener.ok()) return listener;
  StatusOr<ServiceId> result =
      InitOrRegister(kEngineCommandRegisterListener, "register listener", id, std::string(), std::string(), nullptr);
  if (!result.ok()) return result.status();
  return Status();
}

StatusOr<ServiceId> EngineClient::RegisterListener(const std::string& type, const std::string& dllPath,
                                                   EventCallback callback) {
  if (type.empty()) return Error(StatusCode::kInvalidArgument, 0, "register listener: empty service type");
  Status listener = EnsureListener(std::move(callback));
  if (!listener.ok()) return listener;
  // Id 0 makes the server create the service, so the result is the new id from the reply region.
  return InitOrRegister(kEngineCommandRegisterListener, "register listener", 0, type, dllPath, nullptr);
}

}  // namespace client
}  // namespace krel
