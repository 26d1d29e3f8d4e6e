// EventLoop: the host's accepting thread and the I/O threads that serve its
// connections. Its own epoll set watches the listening socket, a wake-up
// eventfd and every client's pidfd. It accepts connections (and refuses
// them cleanly when the process runs out of descriptors), keeps the
// ClientTable and carries out its decisions, and hands every admitted
// connection to the ConnectionThread that holds the fewest (--io-threads of
// them), which reads its requests, sends what waits in its outbox and closes
// it. A client's connections may be served by different I/O threads; the
// table hears of every close and of every last let-go on this thread, so the
// death notice still follows all of a client's calls. Shutdown: no new
// connections, later requests answered kRpcShuttingDown; once no call is in
// flight and no outbox waits every connection is closed, and the loop ends
// when every client's death notice has run. The stop is bounded
// (SetStopTimeout): once the time is up the loop logs one line of what
// still runs (calls in flight, by client) and has every connection closed
// at once; isolated, it kills the worker processes still running, and the
// stop ends as it would have; in the shared host, whose handlers run in
// this process and cannot be ended, it gives up (Abandoned) and leaves the
// exit to the owner.
//
// Under --isolate=client the loop is also the broker (worker_set.h): it
// hands each client's connections to that client's worker process when the
// first call for a loaded handler arrives, watches the workers' channels
// and pidfds in its epoll set, and ends a client's worker once the
// client's death notice has run in the host.
//
// Threading: Open and Run belong to the owner, Run on the accepting thread,
// which starts the I/O threads and joins them before it returns; the client
// table and the map of served connections are the accepting thread's alone.
// RequestStop may be called from any thread and from a signal handler;
// CallsDrained from any thread. Other threads reach the loop through its
// LoopInbox.
//
// Descriptors: the loop owns the listening socket, the epoll descriptor, the
// inbox (its wake-up eventfd), the spare descriptor it gives up to accept
// and close a connection when none are left, and the I/O threads (each its
// own epoll descriptor and inbox). Connections own their sockets, the client
// table the pidfds; the loop only registers the pidfds with epoll.
#ifndef KREL_HOST_SRC_EVENT_LOOP_H_
#define KREL_HOST_SRC_EVENT_LOOP_H_

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "client_table.h"
#include "connection.h"
#include "connection_threads.h"
#include "dispatcher.h"
#include "host_socket.h"
#include "host_stats.h"
#include "krel/platform/status.h"
#include "krel/platform/unique_fd.h"
#include "loop_inbox.h"
#include "request_intake.h"
#include "worker_set.h"

namespace krel {
namespace host {

class EventLoop : private ClientTable::Delegate, private WorkerSet::Delegate {
 public:
  // `stats` (which outlives the loop) hears of every connection served and
  // gone and of every record refused. `ioThreads` (at least 1) threads serve
  // the connections.
  // With `isolated` (--isolate=client, outlives the loop) the loop is also
  // the broker of worker processes that run calls on `workerThreads`
  // threads each.
  EventLoop(Dispatcher* dispatcher, const ConnectionLimits& limits, HostStats* stats, int ioThreads,
            const HostOptions* isolated = nullptr, int workerThreads = 0);
  ~EventLoop() override;
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  // Listens on `path` (see ListeningSocket::Open) and sets up epoll around
  // it. On failure the socket is closed and its file removed.
  Status Open(const std::string& path, mode_t mode, bool privateDirectory, gid_t group);
  // Serves `fd`, a listening socket handed over by the service manager
  // (see ListeningSocket::Adopt).
  Status Adopt(UniqueFd fd);
  // The socket path in use (after Open or Adopt) and its file's owner.
  const std::string& path() const { return path_; }
  uid_t socketOwner() const { return socketOwner_; }

  // The loop itself, on the accepting thread; returns when the shutdown is
  // done and the I/O threads have been joined.
  void Run();

  // How long the shutdown waits for what still runs (default 25 s). Before
  // Run.
  void SetStopTimeout(std::chrono::milliseconds timeout) { stopTimeout_ = timeout; }
  // Begins the shutdown. Async-signal-safe.
  void RequestStop();
  bool Finished() const { return finished_.load(); }
  // The shared host's stop timed out with its work unfinished: the process
  // is to exit without waiting for Run (any thread).
  bool Abandoned() const { return abandoned_.load(); }

  // A call has finished and none is left in flight.
  void CallsDrained();

  // The worker process serving each client (empty unless isolated). Any
  // thread.
  std::map<pid_t, pid_t> WorkerPids() const;

 private:
  // ClientTable::Delegate
  uint64_t Serve(const Peer& peer, UniqueFd connection) override;
  void Close(uint64_t id) override;
  bool HungUp(uint64_t id) override;
  bool WatchPidfd(pid_t pid, int pidfd) override;
  void UnwatchPidfd(int pidfd) override { Unwatch(pidfd); }
  void DeliverDeath(pid_t pid) override;

  // WorkerSet::Delegate
  int Watch(int fd, uint32_t events, uint64_t tag) override;
  void Unwatch(int fd) override;
  void PostToConnection(LoopNotice notice) override { threads_.Post(std::move(notice)); }
  void ServeAdmin(const std::shared_ptr<Connection>& connection, rpc::RpcRecord record,
                  std::vector<UniqueFd> fds) override;
  void WorkerEnded(pid_t pid) override { clients_.DeathDelivered(pid); }

  Status SetUpEpoll();
  void Rewatch(int fd, uint32_t events, uint64_t tag);
  void ProcessInbox();

  void AcceptAll();
  void RefuseForLackOfDescriptors();
  void PauseAccept();
  // An I/O thread has closed connection `serial` of `pid`.
  void ConnectionClosed(pid_t pid, uint64_t serial);
  void BeginStop();
  // The stop timeout has passed: logs what still runs and ends or abandons it.
  void EndStop();

  Dispatcher* const dispatcher_;
  const ConnectionLimits limits_;
  HostStats* const stats_;

  std::atomic<bool> stopRequested_{false};
  std::atomic<bool> finished_{false};
  std::atomic<bool> refusing_{false};  // set when the stop begins; the connection threads refuse requests
  std::atomic<bool> abandoned_{false};
  std::chrono::milliseconds stopTimeout_{25000};  // set before Run

  LoopInbox inbox_;  // set up by Open

  // Set up by Open on the owner thread, then the accepting thread's.
  ListeningSocket listening_;
  std::string path_;  // kept after listening_ closes
  uid_t socketOwner_ = 0;
  UniqueFd epoll_;
  UniqueFd reserve_;  // spare descriptor, given up to refuse a connection when none are left

  // Their threads run during Run.
  ConnectionThreads threads_;

  // Accepting thread only.
  ClientTable clients_{this};
  std::unique_ptr<WorkerSet> workers_;  // isolated only; made by the constructor
  size_t threadsClosedAll_ = 0;
  uint64_t nextSerial_;
  uint64_t descriptorShortages_ = 0;
  bool stopping_ = false;
  bool stopTimedOut_ = false;
  std::chrono::steady_clock::time_point stopDeadline_;
  bool acceptPaused_ = false;
  std::chrono::steady_clock::time_point acceptResume_;
};

}  // namespace host
}  // namespace krel

#endif  // KREL_HOST_SRC_EVENT_LOOP_H_
