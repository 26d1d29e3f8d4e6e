// EventLoop: the host's I/O thread. One epoll set watches the listening
// socket, a wake-up eventfd, every served connection and every client's
// pidfd. The loop accepts connections (and refuses them cleanly when the
// process runs out of descriptors), reads requests through each
// connection's RequestIntake, hands them to the Dispatcher, flushes the
// outboxes of connections whose client did not take an answer at once (and
// reads nothing from them meanwhile), closes a connection whose outbox has
// made no progress for the stall limit, and carries out the ClientTable's
// decisions. Shutdown: no new connections, later requests answered
// kRpcShuttingDown; once no call is in flight and no outbox waits every
// connection is closed, and the loop ends when every client's death notice
// has run.
//
// Threading: Open and Run belong to the owner, Run on the I/O thread; the
// connection and client state is the I/O thread's alone. RequestStop may be
// called from any thread and from a signal handler; CallsDrained from any
// thread. Other threads reach the loop through its LoopInbox.
//
// Descriptors: the loop owns the listening socket, the epoll descriptor, the
// inbox (its wake-up eventfd) and the spare descriptor it gives up to accept
// and close a connection when none are left. Connections own their sockets,
// the client table the pidfds; the loop only registers them with epoll.
#ifndef KREL_RPC_HOST_EVENT_LOOP_H_
#define KREL_RPC_HOST_EVENT_LOOP_H_

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "client_table.h"
#include "connection.h"
#include "dispatcher.h"
#include "host_socket.h"
#include "krel/platform/status.h"
#include "krel/platform/unique_fd.h"
#include "loop_inbox.h"
#include "request_intake.h"

namespace krel {
namespace rpc {

// The per-connection bounds the loop enforces.
struct ConnectionLimits {
  int maxCalls = 64;     // calls in flight; more are answered kRpcTooManyCalls
  int maxFds = 4096;     // request descriptors held by those calls; more: kRpcTooManyCalls
  int maxBacklog = 256;  // answers and events waiting in the outbox; more closes the connection
  int stallMs = 10000;   // how long an outbox may make no progress before the connection is closed
};

class EventLoop : private ClientTable::Delegate {
 public:
  EventLoop(Dispatcher* dispatcher, ConnectionLimits limits);
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  // Listens on `path` (see ListeningSocket::Open) and sets up epoll around
  // it. On failure the socket is closed and its file removed.
  Status Open(const std::string& path, mode_t mode, bool privateDirectory);
  // The socket path in use (after Open).
  const std::string& path() const { return path_; }

  // The loop itself, on the I/O thread; returns when the shutdown is done.
  void Run();

  // Begins the shutdown. Async-signal-safe.
  void RequestStop();
  bool Finished() const { return finished_.load(); }

  // A call has finished and none is left in flight.
  void CallsDrained();

 private:
  // ClientTable::Delegate
  uint64_t Serve(const Peer& peer, UniqueFd connection) override;
  void Close(uint64_t id) override { CloseConnection(id); }
  bool HungUp(uint64_t id) override;
  bool WatchPidfd(pid_t pid, int pidfd) override;
  void UnwatchPidfd(int pidfd) override { Unwatch(pidfd); }
  void DeliverDeath(pid_t pid) override;

  int Watch(int fd, uint32_t events, uint64_t tag);
  void Rewatch(int fd, uint32_t events, uint64_t tag);
  void Unwatch(int fd);
  void ProcessInbox();

  void AcceptAll();
  void RefuseForLackOfDescriptors();
  void PauseAccept();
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
  void BeginStop();
  void CloseAll();

  Dispatcher* const dispatcher_;
  const ConnectionLimits limits_;

  std::atomic<bool> stopRequested_{false};
  std::atomic<bool> finished_{false};

  LoopInbox inbox_;  // set up by Open

  // Set up by Open on the owner thread, then the I/O thread's.
  ListeningSocket listening_;
  std::string path_;  // kept after listening_ closes
  UniqueFd epoll_;
  UniqueFd reserve_;  // spare descriptor, given up to refuse a connection when none are left

  // I/O thread only.
  ClientTable clients_{this};
  std::map<uint64_t, RequestIntake> connections_;
  std::set<uint64_t> writeWaiting_;  // watched for EPOLLOUT instead of EPOLLIN
  ReceiveBuffer buffer_;
  uint64_t nextSerial_;
  uint64_t descriptorShortages_ = 0;
  bool stopping_ = false;
  bool closedAll_ = false;
  bool acceptPaused_ = false;
  std::chrono::steady_clock::time_point acceptResume_;
};

}  // namespace rpc
}  // namespace krel

#endif  // KREL_RPC_HOST_EVENT_LOOP_H_
