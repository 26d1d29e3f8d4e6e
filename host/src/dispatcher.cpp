#include "dispatcher.h"

#include <algorithm>
#include <atomic>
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

class PlaceholderHandler : public rpc::IRpcRequestHandler {
 public:
  int Execute(int, int, const std::vector<rpc::RpcHandle>&, std::vector<rpc::RpcHandle>&) override { return 1; }
  void OnClientDie(int) override {}
  int GetModuleID() const override { return 0; }
  int SetListener(int, const std::vector<rpc::RpcHandle>&, std::shared_ptr<rpc::IRPCListener>) override { return 1; }
  int DestroyFd(std::vector<rpc::RpcHandle>& handles) override {
    handles.clear();
    return 0;
  }
};

}  // namespace

std::vector<NamedHandler> PlaceholderHandlers(const std::vector<std::string>& names) {
  std::vector<NamedHandler> handlers;
  for (const std::string& name : names) handlers.push_back(NamedHandler{name, std::make_unique<PlaceholderHandler>()});
  return handlers;
}

// A call of the host's threads: answered on the client's connection through
// its ticket, counted and timed in HostStats.
class Dispatcher::HostRun : public RequestRunner {
 public:
  HostRun(Dispatcher* dispatcher, PendingCall& call, const std::function<void()>* answering = nullptr)
      : dispatcher_(dispatcher), call_(call), answering_(answering) {}

 private:
  int Execute(rpc::IRpcRequestHandler* handler, int pid, int command, const std::vector<rpc::RpcHandle>& inputs,
              std::vector<rpc::RpcHandle>& outputs) override {
    if (handler == dispatcher_->admin_) {
      return dispatcher_->admin_->ExecuteFor(call_.ticket.connection()->peer(), command, inputs, outputs);
    }
    return handler->Execute(pid, command, inputs, outputs);
  }

  std::shared_ptr<rpc::IRPCListener> Listener(const rpc::RpcRecord& record) override {
    return std::make_shared<ConnectionListener>(call_.ticket.connection(), record.name);
  }

  void Finish(Request& request, int32_t code, const std::vector<rpc::RpcHandle>& replies,
              std::function<void()> release) override {
    const rpc::RpcRecord& record = request.record;
    const bool isCall = record.kind == rpc::kRpcCall;
    // Counted before the answer leaves: a client that has its answer finds
    // its call in the figures.
    const std::chrono::nanoseconds elapsed = std::chrono::steady_clock::now() - call_.queued;
    const pid_t pid = call_.ticket.connection()->peer().pid;
    dispatcher_->stats_->CallFinished(pid, record.name, isCall ? record.code : kListenerCommand,
                                      dispatcher_->engineTypes_.TypeOf(pid, record, request.fds, code, replies), code,
                                      elapsed);
    call_.ledger.MarkReturned();  // the handler has returned: no call deadline runs on
    request.fds.clear();          // the request descriptors are the host's
    call_.ticket.ReleaseFds();
    // The reply handles stay open until the answer has left (at once, or
    // from the connection's outbox), then go to DestroyFd exactly once; the
    // call's place in a worker's ledger is given back after that.
    if (call_.ledger.held()) {
      auto entry = std::make_shared<LedgerEntry>(std::move(call_.ledger));
      release = [entry, release = std::move(release)] {
        if (release) release();
        entry->reset();
      };
    }
    if (answering_ != nullptr && *answering_) (*answering_)();
    call_.ticket.Answer(isCall ? rpc::kRpcReply : rpc::kRpcListenerReply, record, code, replies, std::move(release));
  }

  Dispatcher* const dispatcher_;
  PendingCall& call_;
  const std::function<void()>* const answering_;
};

Dispatcher::Dispatcher(std::vector<NamedHandler> handlers, std::unique_ptr<HostAdminHandler> admin,
                       std::function<void()> drained, HostStats* stats)
    : handlers_(std::move(handlers)), stats_(stats), inflight_(std::move(drained)) {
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
  if (shares_ != nullptr) shares_->Close();
  if (pool_ != nullptr) pool_->Stop();
}

std::string Dispatcher::Names() const {
  std::string names;
  for (const NamedHandler& entry : handlers_) {
    if (entry.handler.get() != admin_) names += (names.empty() ? "" : ", ") + entry.name;
  }
  return names;
}

std::vector<std::string> Dispatcher::HandlerNames() const {
  std::vector<std::string> names;
  for (const NamedHandler& entry : handlers_) {
    if (entry.handler.get() != admin_ && entry.handler.get() != elsewhere_) names.push_back(entry.name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

void Dispatcher::RunElsewhere(const std::string& name, std::function<void(PendingCall)> elsewhere) {
  elsewhere_ = Find(name);
  runElsewhere_ = std::move(elsewhere);
}

Status Dispatcher::Start(int workers) {
  pool_ = std::make_unique<WorkerPool>(workers);
  return Status();
}

rpc::IRpcRequestHandler* Dispatcher::Find(const std::string& name) const {
  auto it = index_.find(name);
  return it == index_.end() ? nullptr : it->second;
}

std::optional<Dispatcher::PendingCall> Dispatcher::Accept(std::shared_ptr<Connection> connection,
                                                          rpc::IRpcRequestHandler* handler, Request& request,
                                                          const ConnectionLimits& limits,
                                                          CallTicket::Refusal* refused) {
  CallTicket ticket =
      CallTicket::TryTake(std::move(connection), static_cast<int>(request.fds.size()), limits, &inflight_, refused);
  if (!ticket.held()) return std::nullopt;
  LedgerEntry entry;
  if (ledger_ != nullptr && handler != elsewhere_) {
    const int slot = ledger_->Claim(ticket.connection()->serial(), request.record);
    if (slot < 0) {
      *refused = CallTicket::Refusal::kTooManyCalls;
      return std::nullopt;  // the ticket gives its place back
    }
    entry = LedgerEntry(ledger_, slot);
  }
  // A call passed on elsewhere is counted where it runs.
  if (handler != elsewhere_) stats_->CallStarted(ticket.connection()->peer().pid);
  return PendingCall{std::move(ticket), handler, std::move(request), std::chrono::steady_clock::now(),
                     std::move(entry), ClientShares::Slot()};
}

void Dispatcher::Queue(PendingCall call) {
  if (!RunsHere(call.handler)) {
    runElsewhere_(std::move(call));
    return;
  }
  const pid_t pid = call.ticket.connection()->peer().pid;
  if (Counted(call) && !call.slot.held()) call.slot = shares_->TryTake(pid);
  // std::function needs a copyable job; the request's descriptors are not.
  auto job = std::make_shared<PendingCall>(std::move(call));
  if (Counted(*job) && !job->slot.held()) {
    // The client's share is taken: the call waits in its client's queue
    // for a slot that one of its running calls gives back.
    ClientShares::Slot slot = shares_->TakeOrWait(pid, [this, job](ClientShares::Slot given) {
      job->slot = std::move(given);
      Submit(job);
    });
    if (!slot.held()) return;
    job->slot = std::move(slot);
  }
  Submit(std::move(job));
}

void Dispatcher::Submit(std::shared_ptr<PendingCall> call) {
  pool_->Submit([this, call] { Run(*call); });
}

bool Dispatcher::ReadyHere(PendingCall& call) {
  if (!RunsHere(call.handler)) return false;
  if (!Counted(call) || call.slot.held()) return true;
  call.slot = shares_->TryTake(call.ticket.connection()->peer().pid);
  return call.slot.held();
}

void Dispatcher::RunHere(PendingCall call, const std::function<void()>& answering) { Run(call, &answering); }

void Dispatcher::Run(PendingCall& call, const std::function<void()>* answering) {
  HostRun run(this, call, answering);
  call.ledger.MarkRunning();  // a worker's: the host measures --call-timeout from here
  run.Run(call.handler, call.ticket.connection()->peer().pid, call.request);
  // The thread is free again: the client's next waiting call may have it.
  call.slot.reset();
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
    DeliverClientDeath(handlers_, pid);
    engineTypes_.Forget(pid);
    delivered();
  });
}

void Dispatcher::Stop() {
  if (shares_ != nullptr) shares_->Close();
  if (pool_ != nullptr) pool_->Stop();
  pool_.reset();
  if (!handlers_.empty()) {
    index_.clear();
    handlers_.clear();
    HOST_LOGI("stopped: handlers destroyed");
  }
}

}  // namespace host
}  // namespace krel
