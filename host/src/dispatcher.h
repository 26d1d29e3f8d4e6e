// Dispatcher: the loaded request handlers and the worker pool that calls
// them. A request runs as Execute (then its answer, then DestroyFd of the
// reply handles) or SetListener (with a listener that sends EVENT records on
// the request's connection), through the RequestRunner it shares with the
// worker processes; a death notice runs OnClientDie(pid) on every handler. A
// handler that throws is logged and answered 1 (handler_invocation.h). Every
// call is counted and timed in HostStats (from the moment it was accepted
// until the handler returned: queueing for a worker counts), with the engine
// type it concerns (engine_call_types.h). The host's own
// admin handler is called with the caller's peer credentials
// (HostAdminHandler::ExecuteFor); every other handler sees only the pid.
//
// A request is accepted with its CallTicket (call_ticket.h), which counts it
// in flight for its connection and for the host until it has been answered;
// the dispatcher keeps the host's count. In the shared host (LimitClients) a
// call also needs a slot of its client's share of the threads
// (client_shares.h) before it runs: one that finds the share taken waits in
// its client's queue instead of on the pool, and no I/O thread ever waits
// for a slot.
//
// Under --isolate=client the host's dispatcher serves placeholders
// (PlaceholderHandlers) of the handlers that run in the worker processes and
// hands their calls over (HandOverCalls: the connection goes to the
// client's worker, connection_thread.h); a worker's dispatcher serves the
// loaded handlers and sends the calls of the host's admin handler to the
// host (RunElsewhere), and keeps each call it accepts in the ledger of its
// region (KeepLedger, worker_region.h).
//
// Threading: HandOverCalls, RunElsewhere, KeepLedger, LimitClients, Start
// and Stop belong to the owner thread; Find, Accept, ReadyHere, Queue,
// RunHere, DeliverDeath and InFlight may be called from any thread in
// between (the handler index is fixed while the workers run).
// Handlers are called on the workers, or with RunHere on the calling thread
// (an I/O thread, whose standby covers it: connection_thread.h), any number
// at once. `drained` runs on whichever thread answered the last call each
// time the number of calls in flight falls to 0.
//
// Descriptors: an accepted request's descriptors belong to the dispatcher and
// are closed once Execute or SetListener has returned. Reply descriptors are
// the handler's: they are lent to the answer (which may keep them while it
// waits in the connection's outbox), then given to its DestroyFd exactly
// once, on a worker.
#ifndef KREL_HOST_SRC_DISPATCHER_H_
#define KREL_HOST_SRC_DISPATCHER_H_

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "call_ticket.h"
#include "client_shares.h"
#include "connection.h"
#include "engine_call_types.h"
#include "handler_invocation.h"
#include "handler_loader.h"
#include "host_admin.h"
#include "host_options.h"
#include "host_stats.h"
#include "worker_region.h"
#include "worker_pool.h"

namespace krel {
namespace host {

// Handlers that a dispatcher knows by name while their code runs elsewhere
// (in the worker processes, or for a worker in the host): none of their
// methods is ever called for a request (OnClientDie does nothing, the rest
// fail).
std::vector<NamedHandler> PlaceholderHandlers(const std::vector<std::string>& names);

class Dispatcher {
 public:
  // `admin` is served under kAdminHandlerName next to `handlers` (unless a
  // loaded library registered that name: then it is dropped); `stats`
  // outlives the dispatcher.
  Dispatcher(std::vector<NamedHandler> handlers, std::unique_ptr<HostAdminHandler> admin, std::function<void()> drained,
             HostStats* stats);
  ~Dispatcher();  // Stop()
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  bool empty() const { return handlers_.empty(); }
  // The names of the loaded handlers (not the admin handler), sorted,
  // joined with ", ".
  std::string Names() const;

  // The host under --isolate=client: the calls of every handler but the
  // admin handler are handed over with their connection. Before Start.
  void HandOverCalls() { handsOver_ = true; }
  bool HandsOverCalls() const { return handsOver_; }
  // Whether calls of `handler` (null: none) leave with their connection.
  bool HandsOver(const rpc::IRpcRequestHandler* handler) const {
    return handsOver_ && handler != nullptr && handler != admin_;
  }

  struct PendingCall;
  // A worker process: the accepted calls of the handler named `name` go to
  // `elsewhere` instead of running here. Before Start.
  void RunElsewhere(const std::string& name, std::function<void(PendingCall)> elsewhere);
  // A worker process: every accepted call holds a slot of `region`'s
  // ledger until its answer has left; with the ledger full, calls are
  // refused as too many. Before Start.
  void KeepLedger(WorkerRegion* region) { ledger_ = region; }
  // The shared host: at most `perClient` calls of one client process (its
  // pid) hold a thread at once, on the pool or in place; the host's admin
  // handler is not counted. Before Start.
  void LimitClients(int perClient) { shares_ = std::make_unique<ClientShares>(perClient); }

  // Starts `workers` threads. The failure is the line krel-host prints.
  Status Start(int workers);

  // The names of the handlers whose code runs in this process or is handed
  // over (not the admin handler, not one RunElsewhere sends away), sorted:
  // the same list in the host and in its workers.
  std::vector<std::string> HandlerNames() const;

  // The handler served under `name`, or nullptr.
  rpc::IRpcRequestHandler* Find(const std::string& name) const;

  // A request that has been accepted (its ticket counts it in flight, for
  // the connection and in total, until it has been answered) and not yet
  // run.
  struct PendingCall {
    CallTicket ticket;  // holds the connection
    rpc::IRpcRequestHandler* handler = nullptr;
    Request request;
    std::chrono::steady_clock::time_point queued;
    LedgerEntry ledger;       // a worker's: given back once the answer has left
    ClientShares::Slot slot;  // under LimitClients: held while the call has a thread
  };

  // Accepts `request` from `connection` for `handler`: takes its ticket
  // within `limits` and counts the call started; Queue or RunHere then runs
  // it. nullopt when a bound of the connection refuses it (`refused` says
  // which); `request` is then left as it was.
  std::optional<PendingCall> Accept(std::shared_ptr<Connection> connection, rpc::IRpcRequestHandler* handler,
                                    Request& request, const ConnectionLimits& limits, CallTicket::Refusal* refused);
  // Runs `call` on the worker pool (or where RunElsewhere sends it); under
  // LimitClients, once it has a slot of its client's share (it may wait
  // for one in its client's queue). Never waits itself.
  void Queue(PendingCall call);
  // Whether calls of `handler` run on this process's threads.
  bool RunsHere(const rpc::IRpcRequestHandler* handler) const { return handler != elsewhere_; }
  // Whether RunHere may run `call` now: its handler runs here and, under
  // LimitClients, the call holds a slot of its client (taken here if one is
  // free). Otherwise it is for Queue.
  bool ReadyHere(PendingCall& call);
  // Runs `call` on the calling thread and answers it; `answering` (if set)
  // runs on this thread once the handler has returned, just before the
  // answer leaves.
  void RunHere(PendingCall call, const std::function<void()>& answering = nullptr);

  // Runs OnClientDie(pid) on every handler, after the calls queued before
  // it, then `delivered`.
  void DeliverDeath(pid_t pid, std::function<void()> delivered);

  // Runs `job` on the worker pool (at once when the pool is not running).
  // Connections release the reply handles of answers sent from their
  // outbox here.
  void RunLater(std::function<void()> job);

  // Calls accepted and not yet finished, all connections.
  int InFlight() const { return inflight_.count(); }

  // Lets the queued jobs finish, stops the workers and destroys the handlers.
  // Calls still waiting for a slot are dropped unanswered.
  void Stop();

 private:
  class HostRun;
  // Whether `call` needs a slot of its client's share.
  bool Counted(const PendingCall& call) const { return shares_ != nullptr && call.handler != admin_; }
  void Submit(std::shared_ptr<PendingCall> call);
  void Run(PendingCall& call, const std::function<void()>* answering = nullptr);

  std::vector<NamedHandler> handlers_;  // destroyed by Stop, after the workers
  std::map<std::string, rpc::IRpcRequestHandler*> index_;
  HostStats* const stats_;
  EngineCallTypes engineTypes_;
  HostAdminHandler* admin_ = nullptr;  // one of handlers_, or null
  // Declared before the pool, so that they outlive every ticket and slot.
  InFlightCalls inflight_;
  std::unique_ptr<ClientShares> shares_;  // LimitClients
  std::unique_ptr<WorkerPool> pool_;
  bool handsOver_ = false;
  rpc::IRpcRequestHandler* elsewhere_ = nullptr;  // RunElsewhere's handler
  std::function<void(PendingCall)> runElsewhere_;
  WorkerRegion* ledger_ = nullptr;
};

}  // namespace host
}  // namespace krel

#endif  // KREL_HOST_SRC_DISPATCHER_H_
