// ConnectionThread: one of the host's I/O threads that serve connections
// (--io-threads of them). Each has its own epoll set and inbox and owns a
// share of the connections, which the accepting thread (EventLoop) hands to
// it when the client table admits them. For each of them it reads requests
// through the connection's RequestIntake, hands them to the Dispatcher,
// flushes the outbox when its client did not take an answer at once (and
// reads nothing from it meanwhile), and closes the connection on end of
// stream, on error, when its outbox has made no progress for the stall
// limit, or when the accepting thread says so. Every connection it closes is
// reported to the accepting thread (kConnectionClosed), which keeps the
// client table; a connection is read by exactly one thread, so the answers
// of one connection's refused records keep their order.
//
// Shutdown: once the host's stopping flag is set later requests are answered
// kRpcShuttingDown; after kStop, once
// no call is in flight (in the whole host) and none of its outboxes waits,
// the thread closes all its connections and reports kThreadClosedAll (after
// kStopNow, when the stop has run out of time, at once); after kExit it
// leaves Run.
//
// Calls run in place. The last call read in one wake-up runs on the thread
// that read it, after one more look at epoll (what that look finds is read
// first, and a call among it takes the held one's place, which goes to the
// worker pool): one client's call then crosses no thread in the host, and
// with several clients at once the calls still spread over the workers.
// So that a slow call cannot hold up the thread's other connections, each
// I/O thread has a standby: a second thread that looks every kStandbyTick
// whether the same call is still running and, once it has seen it on two
// looks (between one and two ticks of running) while something else waits
// in the epoll set (a request, an outbox to flush, a notice), takes over the
// epoll set and the connections itself. A call seen on two looks with
// nothing else waiting is looked at again when something comes into the set
// (the standby polls the epoll descriptor), not every tick. The thread that ran the call becomes
// the standby when the call returns. While nothing else waits the call keeps
// the role, so the calls of a lone client run on one thread, which then
// reads (or spins for) the next request itself. A call runs in place only while the
// standby is idle; otherwise it goes to the pool, so at most one call of
// each I/O thread runs outside the pool. The standby wakes on its ticks
// only while calls come or one runs in place (after kStandbyQuietTicks
// quiet ticks it sleeps untimed, and the next call in place wakes it). In the
// shared host a call runs in place only with a slot of its client's share of
// the threads (Dispatcher::ReadyHere); the thread never waits for one.
//
// Hand-over (the host under --isolate=client): the thread looks at each
// record before it takes it; one for a handler whose calls run in the
// client's worker process (Dispatcher::HandsOver) leaves the connection in
// the socket, unread: the thread stops reading it and asks the accepting
// thread (kHandOver) to hand it to the worker, which serves the connection
// from then on with the same classes. The thread keeps the connection (its
// outbox still carries answers of the host's own handler) and closes it
// when told (kClose); at the stop it leaves it to the worker to close. A
// connection comes back (kTakeBack) when its worker has ended, or with
// kRefuseNext when no worker could take it: its next request is then
// answered with the code given, and the thread looks again at the one after.
//
// Threading: Open on the owner before Run; Run on the thread itself, which
// starts the standby and joins it before it returns. The connection state
// (the members marked "role holder only") belongs to whichever of the two
// threads holds the I/O role; the role passes between them only through
// callSeq_ (a compare-and-swap, so its state is handed over with it). Post
// and Wake from any thread.
//
// Descriptors: owns its epoll descriptor and its inbox (the wake-up
// eventfd). Connections own their sockets; the thread only registers them
// with epoll.
#ifndef KREL_HOST_SRC_CONNECTION_THREAD_H_
#define KREL_HOST_SRC_CONNECTION_THREAD_H_

#include <sys/epoll.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>

#include "connection.h"
#include "dispatcher.h"
#include "host_options.h"
#include "host_stats.h"
#include "krel/platform/mutex.h"
#include "krel/platform/status.h"
#include "krel/platform/thread_annotations.h"
#include "krel/platform/unique_fd.h"
#include "krel/rpc/spin_wait.h"
#include "loop_inbox.h"
#include "request_intake.h"

namespace krel {
namespace host {

class ConnectionThread {
 public:
  // `home` is the accepting thread's inbox; `stats` outlives the thread.
  // `stopping` is the host's: once set, requests are answered
  // kRpcShuttingDown (kStop then has this thread close its connections once
  // the calls have drained).
  ConnectionThread(Dispatcher* dispatcher, const ConnectionLimits& limits, HostStats* stats, LoopInbox* home,
                   const std::atomic<bool>* stopping);
  ConnectionThread(const ConnectionThread&) = delete;
  ConnectionThread& operator=(const ConnectionThread&) = delete;

  // How often the standby looks at the call running in place.
  static constexpr std::chrono::microseconds kStandbyTick{200};
  // Quiet looks (no call started in place) before the standby sleeps.
  static constexpr int kStandbyQuietTicks = 50;
  // Once a call has been seen on two looks with nothing else waiting, the
  // standby waits for something to come into the epoll set instead, this
  // long at most before it looks again.
  static constexpr int kStandbyLongWaitMs = 50;

  // Creates the epoll set and the inbox.
  Status Open();
  // Serves the connections until kExit, on this thread and the standby.
  void Run() KREL_EXCLUDES(standbyMu_);

  LoopInbox* inbox() { return &inbox_; }

 private:
  // Holds or waits for the I/O role, turn by turn, until kExit.
  void TakeTurns(bool holder) KREL_EXCLUDES(standbyMu_);
  // The I/O role: true at kExit, false when the standby took over while
  // this thread ran a call.
  bool Serve() KREL_EXCLUDES(standbyMu_);
  // The standby: true when it took the role over, false at kExit.
  bool Standby() KREL_EXCLUDES(standbyMu_);
  // Whether the epoll set has anything ready (a request, a writable
  // outbox, a notice): what a long call in place would hold up.
  bool SomethingWaits();
  // Runs held_ in place (or on the pool when the standby is busy); false
  // when the role was taken over meanwhile.
  bool RunHeld() KREL_EXCLUDES(standbyMu_);
  void EndTurns() KREL_EXCLUDES(standbyMu_);

  int Watch(int fd, uint32_t events, uint64_t serial);
  void Rewatch(int fd, uint32_t events, uint64_t serial);
  void Unwatch(int fd);
  // epoll_wait after a wake-up that dispatched a call: looks without
  // blocking first, for as long as spin_ says, since the client that sent
  // the call is likely to send its next one as soon as it has the answer.
  int WaitAfterCalls(epoll_event* events, int capacity, int timeout);
  // false once kExit has arrived.
  bool ProcessInbox();

  void Adopt(std::shared_ptr<Connection> connection);
  void ServeConnection(uint64_t serial);
  // Reads nothing more from connection `serial` until its outbox is empty.
  void WaitWritable(uint64_t serial);
  // Closes connections whose outbox has stalled; the wait until the next
  // one would (-1: none waits).
  int CloseStalled();
  bool AnyBacklogged();
  // Serves a checked request, or has `intake` refuse it.
  IntakeStep Dispatch(RequestIntake& intake, Request request);
  void CloseConnection(uint64_t serial);
  void CloseAll();
  // The connection's next record is for a worker process: stop reading it.
  void HandOver(uint64_t serial);
  void TakeBack(uint64_t serial);

  Dispatcher* const dispatcher_;
  const ConnectionLimits limits_;
  HostStats* const stats_;
  LoopInbox* const home_;
  const std::atomic<bool>* const refusing_;

  LoopInbox inbox_;  // set up by Open
  UniqueFd epoll_;   // set up by Open
  const int spinCpus_;

  // The role holder only.
  std::map<uint64_t, RequestIntake> connections_;
  std::set<uint64_t> writeWaiting_;  // watched for EPOLLOUT instead of EPOLLIN
  std::set<uint64_t> handedOver_;    // read by a worker process: watched only while writeWaiting_
  struct Refusal {
    int32_t code;
    int workers;
    bool perUser;  // `workers` are those of the client's uid
  };
  std::map<uint64_t, Refusal> refuseNext_;  // no worker took them: their next request is refused
  ReceiveBuffer buffer_;
  bool stopping_ = false;
  bool stopNow_ = false;
  bool closedAll_ = false;
  bool failed_ = false;  // epoll_wait failed: only the inbox is served
  // The call of this wake-up that runs in place once its records are read.
  std::optional<Dispatcher::PendingCall> held_;
  // A call was dispatched since the last wait: the next one may spin
  // (--spin-us). Never set while no call comes, so idle clients cost nothing.
  bool spinArmed_ = false;
  rpc::SpinBudget spin_;

  // Odd while a call runs in place. Whoever moves it from that odd value to
  // the next (the thread that ran the call, or the standby) holds the role.
  std::atomic<uint64_t> callSeq_{0};
  std::atomic<bool> standbyIdle_{false};    // a thread waits as the standby
  std::atomic<bool> standbyAsleep_{false};  // ... untimed: a call in place wakes it
  Mutex standbyMu_;
  CondVar standbyWake_;
  bool exiting_ KREL_GUARDED_BY(standbyMu_) = false;
};

}  // namespace host
}  // namespace krel

#endif  // KREL_HOST_SRC_CONNECTION_THREAD_H_
