// Isolation: the host's side of `krel-host --isolate=client`. The host keeps
// the sockets, the client table, admission and the answers; the calls of
// every client process run in a worker process of that client's own
// (worker_process.h), started on its first call. Isolation forwards each
// call to the client's worker, answers it when the worker's answer comes,
// sends the worker's events on the connection their listener was set on,
// and ends the worker when the client is declared dead.
//
// A worker that ends on its own (a signal, exit, a resource limit) answers
// every call of its client in flight with kRpcWorkerEnded (-5) and is logged
// with its pid, signal or status and the client's pid; the client's
// services are gone with it, and its next call starts a fresh worker.
// A worker that leaves requests unread for limits.stallMs (--reply-timeout),
// or has not ended isolation.stopTimeoutMs after its channel was closed, is
// killed (SIGKILL). Past isolation.maxWorkers worker processes a client
// without one is answered kRpcTooManyCalls (-3). A worker whose client has
// exited while calls of it still run (a hung engine) is killed
// stopTimeoutMs later, so that no worker outlives its client for long. What
// a worker writes to standard output or error goes to the host's standard
// error line by line, each line prefixed with "worker PID (client PID): ",
// so sanitizer reports of workers land in the host's log.
//
// Threading: Submit and EndClient may be called from any thread and never
// wait for a worker: a request the worker's channel does not take at once
// waits in that worker's outbox. One thread of Isolation's own (started by
// Start, joined by Stop) spawns the workers (so that their
// PR_SET_PDEATHSIG, which follows the spawning thread, holds as long as
// they run), reads their channels, output and pidfds through epoll, flushes
// outboxes and reaps. The worker table is guarded by mu_; answers and
// events are sent without it held. Each call keeps its CallTicket until it
// is answered; the ticket's descriptors are given back once they have been
// sent to the worker.
//
// Descriptors: Isolation owns its epoll descriptor and wake-up eventfd and
// each worker's WorkerProcess (channel, output pipe, pidfd). A submitted
// request's descriptors are Isolation's and are closed once sent to the
// worker (or when the call is answered without being sent); a reply's or
// event's descriptors, as received from the worker, are kept until the
// answer has left the connection (its release) or the event was sent.
#ifndef KREL_HOST_SRC_ISOLATION_H_
#define KREL_HOST_SRC_ISOLATION_H_

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "call_ticket.h"
#include "connection.h"
#include "handler_invocation.h"
#include "handler_loader.h"
#include "host_options.h"
#include "host_stats.h"
#include "krel/platform/mutex.h"
#include "krel/platform/status.h"
#include "krel/platform/thread_annotations.h"
#include "krel/platform/unique_fd.h"
#include "worker_process.h"

namespace krel {
namespace host {

// Handlers that the host serves by name while their code runs in the
// workers: the dispatcher forwards their calls to Isolation, so none of
// these methods is ever called for a request (OnClientDie does nothing,
// the rest fail).
std::vector<NamedHandler> WorkerServedHandlers(const std::vector<std::string>& names);

class Isolation {
 public:
  // Workers are started for `options` with `threads` threads that run calls;
  // `stats` outlives Isolation.
  Isolation(const HostOptions& options, int threads, HostStats* stats);
  ~Isolation();  // Stop()
  Isolation(const Isolation&) = delete;
  Isolation& operator=(const Isolation&) = delete;

  // Sets up epoll and starts the thread.
  Status Start();

  // Runs `request` of the ticket's connection in its client's worker,
  // starting one if the client has none; `ticket` is the call's until it
  // has been answered.
  void Submit(CallTicket ticket, Request request, std::chrono::steady_clock::time_point queued) KREL_EXCLUDES(mu_);

  // The client `pid` is dead: its worker runs OnClientDie and ends (or is
  // killed after isolation.stopTimeoutMs); then `ended` runs, on
  // Isolation's thread.
  // At once when the client has no worker.
  void EndClient(pid_t pid, std::function<void()> ended) KREL_EXCLUDES(mu_);

  // Worker processes running, ending ones included.
  int Workers() const KREL_EXCLUDES(mu_);
  // The worker process serving each client (by the client's pid), for
  // `krel status`; a worker still starting or already ending is left out.
  std::map<pid_t, pid_t> WorkerPids() const KREL_EXCLUDES(mu_);

  // Ends every worker still running as EndClient does, then joins the thread.
  void Stop() KREL_EXCLUDES(mu_);

 private:
  struct PendingCall {
    CallTicket ticket;      // holds the connection
    rpc::RpcRecord record;  // as the client sent it
    std::chrono::steady_clock::time_point queued;
  };
  struct Outgoing {
    uint64_t id = 0;  // the call's, whose ticket counts `fds`; 0 for a notice
    std::vector<uint8_t> bytes;
    std::vector<UniqueFd> fds;
  };
  struct Listener {
    std::weak_ptr<Connection> connection;
    std::string name;
  };
  enum class State { kStarting, kRunning, kEnding };
  // One worker. Its fields are touched only with mu_ held (the analysis
  // cannot name it from here), except `process`'s descriptors, which only
  // Isolation's thread closes and so may read without it, and the thread's
  // own `line`, `channelOpen`, `outputOpen`.
  struct Worker {
    uint64_t serial = 0;
    pid_t client = 0;
    State state = State::kStarting;
    WorkerProcess process;
    std::map<uint64_t, PendingCall> calls;  // by the host's id
    std::map<uint64_t, Listener> listeners;
    std::deque<Outgoing> outbox;
    std::chrono::steady_clock::time_point stalledSince;
    bool writeWatched = false;
    bool endWanted = false;
    std::chrono::steady_clock::time_point deadline;  // kEnding: when it is killed
    std::vector<std::function<void()>> ended;
    // A pidfd of the client: once the client has exited, a worker whose
    // calls are still running `stopTimeoutMs` later is killed.
    UniqueFd clientPidfd;
    bool clientExited = false;
    std::chrono::steady_clock::time_point clientExitedAt;
    std::string line;
    bool channelOpen = false;
    bool outputOpen = false;
  };

  void Run() KREL_EXCLUDES(mu_);
  void Wake();
  void StartWorkers() KREL_EXCLUDES(mu_);
  void ReadChannel(const std::shared_ptr<Worker>& worker) KREL_EXCLUDES(mu_);
  void ReadOutput(Worker& worker, bool all);
  void Flush(Worker& worker) KREL_REQUIRES(mu_);
  // Sends `out` to the worker at once, or queues it; false when queued.
  bool PostLocked(Worker& worker, Outgoing out) KREL_REQUIRES(mu_);
  // The descriptors of call `id` have gone to the worker: its ticket no
  // longer counts them.
  void SentFds(Worker& worker, uint64_t id) KREL_REQUIRES(mu_);
  // Drops the worker's outbox, whose calls (taken out of the worker into
  // `calls`) no longer count the descriptors it held.
  void ClearOutbox(std::map<uint64_t, PendingCall>& calls, Worker& worker) KREL_REQUIRES(mu_);
  void Watch(int fd, uint32_t events, uint64_t tag);
  void Rewatch(int fd, uint32_t events, uint64_t tag);
  // Reaps a worker whose pidfd became readable; answers what it left.
  void Reap(const std::shared_ptr<Worker>& worker) KREL_EXCLUDES(mu_);
  // Ends the channel of workers that are to end and kill those past a
  // bound; the wait until the next bound (-1: none).
  int Tend() KREL_EXCLUDES(mu_);
  // Answers `call` with `code` and the reply descriptors `fds`.
  void Finish(PendingCall call, int32_t code, std::vector<UniqueFd> fds, const std::vector<uint32_t>& sizes);
  void Refuse(CallTicket ticket, Request request, std::chrono::steady_clock::time_point queued, int32_t code);

  const HostOptions options_;
  const int threads_;             // of each worker
  const std::string executable_;  // the krel-host binary the workers run
  HostStats* const stats_;
  UniqueFd epoll_;
  UniqueFd wake_;
  std::thread thread_;

  mutable Mutex mu_;
  std::map<uint64_t, std::shared_ptr<Worker>> workers_ KREL_GUARDED_BY(mu_);  // by serial
  std::map<pid_t, uint64_t> byClient_ KREL_GUARDED_BY(mu_);  // the worker serving each client
  uint64_t nextSerial_ KREL_GUARDED_BY(mu_) = 1;
  uint64_t nextId_ KREL_GUARDED_BY(mu_) = 1;
  uint64_t refusals_ KREL_GUARDED_BY(mu_) = 0;
  bool stopping_ KREL_GUARDED_BY(mu_) = false;
  bool started_ = false;  // owner thread only

  std::vector<uint8_t> buffer_;  // Isolation's thread only
};

}  // namespace host
}  // namespace krel

#endif  // KREL_HOST_SRC_ISOLATION_H_
