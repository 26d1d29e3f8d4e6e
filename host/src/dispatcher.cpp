#include "dispatcher.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <utility>

#include "host_log.h"

namespace krel {
namespace host {

namespace {

// The listener a handler receives from SetListener: sends EVENT records on
// the connection it was set on, and fails once that connection is gone. It
// holds the connection weakly, so a handler that keeps it does not keep the
// connection (or its client) alive. OnEvent may run on any thread.
class ConnectionListener : public rpc::IRPCListener {
 public:
  ConnectionListener(std::weak_ptr<Connection> connection, std::string name)
      : connection_(std::move(connection)), name_(std::move(name)) {}

  int OnEvent(int code, const std::vector<rpc::RpcHandle>& handles) override {
    std::shared_ptr<Connection> connection = connection_.lock();
    if (connection == nullptr) return 1;
    const int rc = connection->SendEvent(name_, code, handles);
    if (rc == 0) return 0;
    if (rc < 0 && WorthLogging(++failures_)) {
      HOST_LOGE("event %d for [%s] not sent to pid %d: %s", code, name_.c_str(), connection->peer().pid,
                std::strerror(-rc));
    }
    return 1;
  }

 private:
  const std::weak_ptr<Connection> connection_;
  const std::string name_;
  std::atomic<uint64_t> failures_{0};
};

}  // namespace

Dispatcher::Dispatcher(std::vector<NamedHandler> handlers, std::unique_ptr<HostAdminHandler> admin,
                       std::function<void()> drained, HostStats* stats)
    : handlers_(std::move(handlers)), drained_(std::move(drained)), stats_(stats) {
  bool taken = false;
  for (const NamedHandler& entry : handlers_) taken = taken || entry.name == kAdminHandlerName;
  if (admin != nullptr && !taken) {
    admin_ = admin.get();
    handlers_.push_back(NamedHandler{kAdminHandlerName, std::move(admin)});
  }
  for (NamedHandler& entry : handlers_) index_[entry.name] = entry.handler.get();
}

Dispatcher::~Dispatcher() {
  // Without Stop (the host never started) the handlers go without a word.
  if (pool_ != nullptr) pool_->Stop();
  if (isolation_ != nullptr) isolation_->Stop();
}

std::string Dispatcher::Names() const {
  std::string names;
  for (const NamedHandler& entry : handlers_) {
    if (entry.handler.get() != admin_) names += (names.empty() ? "" : ", ") + entry.name;
  }
  return names;
}

std::map<pid_t, pid_t> Dispatcher::WorkerPids() const {
  return isolation_ != nullptr ? isolation_->WorkerPids() : std::map<pid_t, pid_t>();
}

void Dispatcher::Isolate(WorkerSettings settings) {
  isolation_ = std::make_unique<Isolation>(std::move(settings), stats_, [this] { CallDone(); });
}

Status Dispatcher::Start(int workers) {
  pool_ = std::make_unique<WorkerPool>(workers);
  return isolation_ != nullptr ? isolation_->Start() : Status();
}

void Dispatcher::CallDone() {
  if (inflight_.fetch_sub(1) == 1 && drained_) drained_();
}

rpc::IRpcRequestHandler* Dispatcher::Find(const std::string& name) const {
  auto it = index_.find(name);
  return it == index_.end() ? nullptr : it->second;
}

void Dispatcher::Submit(std::shared_ptr<Connection> connection, rpc::IRpcRequestHandler* handler, Request request) {
  Queue(Accept(std::move(connection), handler, std::move(request)));
}

Dispatcher::PendingCall Dispatcher::Accept(std::shared_ptr<Connection> connection, rpc::IRpcRequestHandler* handler,
                                           Request request) {
  connection->inflight.fetch_add(1);
  connection->heldFds.fetch_add(static_cast<int>(request.fds.size()));
  inflight_.fetch_add(1);
  stats_->CallStarted(connection->peer().pid);
  return PendingCall{std::move(connection), handler, std::move(request), std::chrono::steady_clock::now()};
}

void Dispatcher::Queue(PendingCall call) {
  if (!RunsInHost(call.handler)) {
    isolation_->Submit(std::move(call.connection), std::move(call.request), call.queued);
    return;
  }
  // std::function needs a copyable job; the request's descriptors are not.
  auto job = std::make_shared<PendingCall>(std::move(call));
  pool_->Submit([this, job] { Run(std::move(job->connection), job->handler, job->request, job->queued); });
}

void Dispatcher::RunHere(PendingCall call) { Run(std::move(call.connection), call.handler, call.request, call.queued); }

void Dispatcher::Run(std::shared_ptr<Connection> connection, rpc::IRpcRequestHandler* handler, Request& request,
                     std::chrono::steady_clock::time_point queued) {
  const rpc::RpcRecord& record = request.record;
  const pid_t pid = connection->peer().pid;
  std::vector<rpc::RpcHandle> inputs(request.fds.size());
  for (size_t i = 0; i < inputs.size(); ++i) {
    inputs[i].fd = request.fds[i].get();
    inputs[i].size = record.sizes[i];
  }
  int code;
  if (record.kind == rpc::kRpcCall) {
    std::vector<rpc::RpcHandle> outputs;
    try {
      code = handler == admin_ ? admin_->ExecuteFor(connection->peer(), record.code, inputs, outputs)
                               : handler->Execute(pid, record.code, inputs, outputs);
    } catch (...) {
      HOST_LOGE("handler [%s] threw from Execute(%d, %d)", record.name.c_str(), pid, record.code);
      code = 1;
    }
    // Counted before the answer leaves: a client that has its answer finds
    // its call in the figures.
    stats_->CallFinished(pid, record.name, record.code, code, std::chrono::steady_clock::now() - queued);
    ReleaseRequestFds(*connection, request);
    // No longer in flight once answered: a client that waits for each
    // answer before its next call must never meet the bound.
    connection->inflight.fetch_sub(1);
    // The reply handles stay open until the answer has left (at once, or
    // from the connection's outbox), then go to DestroyFd exactly once.
    auto replies = std::make_shared<std::vector<rpc::RpcHandle>>(std::move(outputs));
    std::string name = record.name;
    connection->Answer(rpc::kRpcReply, record, code, *replies, [handler, replies, name] {
      try {
        handler->DestroyFd(*replies);
      } catch (...) {
        HOST_LOGE("handler [%s] threw from DestroyFd", name.c_str());
      }
    });
  } else {
    auto listener = std::make_shared<ConnectionListener>(connection, record.name);
    try {
      code = handler->SetListener(pid, inputs, listener);
    } catch (...) {
      HOST_LOGE("handler [%s] threw from SetListener(%d)", record.name.c_str(), pid);
      code = 1;
    }
    stats_->CallFinished(pid, record.name, kListenerCommand, code, std::chrono::steady_clock::now() - queued);
    listener.reset();
    ReleaseRequestFds(*connection, request);
    connection->inflight.fetch_sub(1);
    connection->Answer(rpc::kRpcListenerReply, record, code, {}, nullptr);
  }
  connection.reset();
  CallDone();
}

void Dispatcher::ReleaseRequestFds(Connection& connection, Request& request) {
  const int count = static_cast<int>(request.fds.size());
  request.fds.clear();  // the request descriptors are the host's
  connection.heldFds.fetch_sub(count);
}

void Dispatcher::RunLater(std::function<void()> job) {
  if (pool_ != nullptr) {
    pool_->Submit(std::move(job));
  } else {
    job();
  }
}

void Dispatcher::DeliverDeath(pid_t pid, std::function<void()> delivered) {
  pool_->Submit([this, pid, delivered = std::move(delivered)] {
    for (NamedHandler& entry : handlers_) {
      try {
        entry.handler->OnClientDie(pid);
      } catch (...) {
        HOST_LOGE("handler [%s] threw from OnClientDie(%d)", entry.name.c_str(), pid);
      }
    }
    if (isolation_ != nullptr) {
      isolation_->EndClient(pid, std::move(delivered));
    } else {
      delivered();
    }
  });
}

void Dispatcher::Stop() {
  if (pool_ != nullptr) pool_->Stop();
  if (isolation_ != nullptr) isolation_->Stop();
  pool_.reset();
  if (!handlers_.empty()) {
    index_.clear();
    handlers_.clear();
    HOST_LOGI("stopped: handlers destroyed");
  }
}

}  // namespace host
}  // namespace krel
