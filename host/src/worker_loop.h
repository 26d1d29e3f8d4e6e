// WorkerLoop: the serving loop of a worker process of `krel-host
// --isolate=client` (worker_main.h). The host hands it the connections of
// its one client on the channel (worker_channel.h); it serves them with the
// host's own classes (ConnectionThreads, Connection, RequestIntake,
// Dispatcher), so a call of the client crosses no host thread: the worker
// reads it, runs it and answers it on the client's socket. It tells the host
// of every connection it has closed and every one that is gone, passes the
// calls of the host's admin handler on to the host, and stops as the host
// asks (kStop: later requests are answered kRpcShuttingDown, the connections
// close once the calls are answered). The host's end of the channel ends the
// loop, once every connection is gone.
//
// Threading: Open and Run on the worker's main thread, which reads the
// channel; PassOn from any thread (the channel is a Connection).
// Descriptors: the loop owns its epoll descriptor and inbox, the channel
// (as a Connection) and, through ConnectionThreads, the client's
// connections (listeners hold them weakly, as in the host).
#ifndef KREL_HOST_SRC_WORKER_LOOP_H_
#define KREL_HOST_SRC_WORKER_LOOP_H_

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "connection.h"
#include "connection_threads.h"
#include "dispatcher.h"
#include "host_options.h"
#include "host_stats.h"
#include "krel/platform/status.h"
#include "krel/platform/unique_fd.h"
#include "loop_inbox.h"
#include "worker_channel.h"

namespace krel {
namespace host {

class WorkerLoop {
 public:
  // Serves the connections of `client` on `ioThreads` I/O threads, which
  // refuse requests once `refusing` is set (the region's stop mark, which
  // the host sets; the loop sets it too when told to stop).
  WorkerLoop(Dispatcher* dispatcher, const ConnectionLimits& limits, HostStats* stats, int ioThreads, pid_t client,
             std::atomic<bool>* refusing);
  WorkerLoop(const WorkerLoop&) = delete;
  WorkerLoop& operator=(const WorkerLoop&) = delete;

  // Takes the channel and sets up epoll and the I/O threads.
  Status Open(UniqueFd channel);
  // Serves until the host ends the channel and every connection is gone.
  void Run();

  // The worker's last call in flight has been answered (any thread): once
  // stopping, the I/O threads look again whether they may close.
  void CallsDrained();

  // Sends `call` (for the host's admin handler) to the host, which answers
  // it on the client's connection.
  void PassOn(Dispatcher::PendingCall call);

 private:
  void ProcessInbox();
  void ReadChannel();
  void Tell(ChannelKind kind, uint64_t serial);
  void BeginStop();

  const pid_t client_;
  std::atomic<bool>* const refusing_;
  LoopInbox inbox_;
  ConnectionThreads threads_;
  UniqueFd epoll_;
  // Set by Open; shared with PassOn's callers.
  std::shared_ptr<Connection> channel_;

  // The loop's thread only.
  bool channelEnded_ = false;
  bool stopping_ = false;
  bool writeWatched_ = false;
  int live_ = 0;  // connections handed over and not yet gone
  size_t threadsClosedAll_ = 0;
  std::vector<uint8_t> buffer_;
};

}  // namespace host
}  // namespace krel

#endif  // KREL_HOST_SRC_WORKER_LOOP_H_
