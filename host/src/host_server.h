// HostServer: the core of krel-host. It listens on a SOCK_SEQPACKET socket,
// reads CALL and SET_LISTENER records on its I/O threads (epoll; each
// connection is read by one of them), runs them on
// a pool of worker threads against the loaded request handlers, and answers
// with REPLY and LISTENER_REPLY records matched by callId. Listeners given to
// handlers send EVENT records on the connection they came from. When the last
// connection of a client process has gone and its calls have finished, every
// handler's OnClientDie(pid) runs.
//
// Client identity: pid, uid and gid come from SO_PEERCRED when a connection
// is accepted. A pidfd of the peer (SO_PEERPIDFD, else pidfd_open) tells when
// that process exits: its connections are then closed, and a later process
// that is given the same pid is only served once OnClientDie for the old one
// has run, so it can never see or lose the old process's state.
//
// Descriptors: the server owns the listening socket, its epoll and wake-up
// descriptors, one socket and one pidfd per client, and every descriptor a
// client sends. Request descriptors are closed once Execute or SetListener
// has returned; refused records' descriptors are closed at once. Reply
// descriptors belong to the handler and are handed to its DestroyFd after
// the reply has been sent (or could not be).
//
// Threading: Start, Wait and the destructor belong to one owner thread.
// RequestStop may be called from any thread and from a signal handler.
//
// The host serves its own admin handler (kAdminHandlerName, host_admin.h)
// next to the loaded ones: `krel status` reads the figures of HostStats.
//
// The pieces: EventLoop (the accepting thread and the ConnectionThreads
// that serve the connections), RequestIntake and Connection
// (records in, answers and events out), ClientTable (which processes are
// served and when each is declared dead), Dispatcher (the handlers on the
// worker pool) and, under --isolate=client, WorkerSet (the broker that hands
// each client's connections to its worker process, which serves them with
// the same classes: worker_loop.h). HostServer puts them together.
#ifndef KREL_HOST_SRC_HOST_SERVER_H_
#define KREL_HOST_SRC_HOST_SERVER_H_

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "handler_loader.h"
#include "host_admin.h"
#include "host_options.h"
#include "krel/platform/status.h"
#include "krel/platform/unique_fd.h"

namespace krel {
namespace host {

// The I/O threads for `cores` available cores: one per 2, from 1 to 8.
int DefaultIoThreads(int cores);

class HostServer {
 public:
  // Serves `handlers` as `options` say (with --isolate=client they are
  // PlaceholderHandlers, and their calls run in worker processes).
  // `handedSocket`, a listening socket handed over by the service manager,
  // is served instead of options.socketPath when valid (the server takes it).
  HostServer(const HostOptions& options, std::vector<NamedHandler> handlers, UniqueFd handedSocket);
  ~HostServer();  // RequestStop() and Wait() if still running
  HostServer(const HostServer&) = delete;
  HostServer& operator=(const HostServer&) = delete;

  // Opens the socket and starts the threads. The failure's message() is the
  // one line krel-host prints ("no handlers to serve", the socket's reason,
  // "cannot set up epoll: ...").
  Status Start();

  // Begins the shutdown: no new connections; calls already accepted are
  // answered, later ones get kRpcShuttingDown; then every connection is
  // closed and the death notices run. What still runs after
  // options.stopTimeoutSeconds is ended (worker processes) or abandoned
  // (Abandoned). Async-signal-safe.
  void RequestStop();

  // Whether the I/O thread has finished (Wait then returns at once).
  bool Finished() const;
  // Whether the stop gave up on calls that still run in this process
  // (--stop-timeout passed in a shared host): Wait would never return, and
  // the process is to exit without destroying the handlers.
  bool Abandoned() const;

  // Blocks until the shutdown is complete, then stops the workers and
  // destroys the handlers.
  void Wait();

  // The socket path in use (after Start).
  std::string SocketPath() const;

  // What `krel status` shows; may be called from any thread after Start.
  HostReport Report() const;

  class Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace host
}  // namespace krel

#endif  // KREL_HOST_SRC_HOST_SERVER_H_
