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
// the thread closes all its connections and reports kThreadClosedAll; after
// kExit it leaves Run.
//
// Threading: Open on the owner before Run; Run on the thread itself, which
// alone touches the connection state. Post and Wake from any thread.
//
// Descriptors: owns its epoll descriptor and its inbox (the wake-up
// eventfd). Connections own their sockets; the thread only registers them
// with epoll.
#ifndef KREL_RPC_HOST_CONNECTION_THREAD_H_
#define KREL_RPC_HOST_CONNECTION_THREAD_H_

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <set>

#include "connection.h"
#include "dispatcher.h"
#include "host_stats.h"
#include "krel/platform/status.h"
#include "krel/platform/unique_fd.h"
#include "loop_inbox.h"
#include "request_intake.h"

namespace krel {
namespace rpc {

// The per-connection bounds the I/O threads enforce.
struct ConnectionLimits {
  int maxCalls = 64;     // calls in flight; more are answered kRpcTooManyCalls
  int maxFds = 4096;     // request descriptors held by those calls; more: kRpcTooManyCalls
  int maxBacklog = 256;  // answers and events waiting in the outbox; more closes the connection
  int stallMs = 10000;   // how long an outbox may make no progress before the connection is closed
};

class ConnectionThread {
 public:
  // `home` is the accepting thread's inbox; `stats` outlives the thread.
  // `stopping` is the host's: once set, requests are answered
  // kRpcShuttingDown (kStop then has this thread close its connections once
  // the calls have drained).
  ConnectionThread(Dispatcher* dispatcher, ConnectionLimits limits, HostStats* stats, LoopInbox* home,
                   const std::atomic<bool>* stopping);
  ConnectionThread(const ConnectionThread&) = delete;
  ConnectionThread& operator=(const ConnectionThread&) = delete;

  // Creates the epoll set and the inbox.
  Status Open();
  void Run();

  LoopInbox* inbox() { return &inbox_; }

 private:
  int Watch(int fd, uint32_t events, uint64_t serial);
  void Rewatch(int fd, uint32_t events, uint64_t serial);
  void Unwatch(int fd);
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

  Dispatcher* const dispatcher_;
  const ConnectionLimits limits_;
  HostStats* const stats_;
  LoopInbox* const home_;
  const std::atomic<bool>* const refusing_;

  LoopInbox inbox_;  // set up by Open
  UniqueFd epoll_;   // set up by Open

  // This thread only.
  std::map<uint64_t, RequestIntake> connections_;
  std::set<uint64_t> writeWaiting_;  // watched for EPOLLOUT instead of EPOLLIN
  ReceiveBuffer buffer_;
  bool stopping_ = false;
  bool closedAll_ = false;
  bool failed_ = false;  // epoll_wait failed: only the inbox is served
};

}  // namespace rpc
}  // namespace krel

#endif  // KREL_RPC_HOST_CONNECTION_THREAD_H_
