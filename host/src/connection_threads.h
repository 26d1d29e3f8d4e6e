// ConnectionThreads: the I/O threads of one serving loop (the host's
// accepting thread, or a worker process's channel loop) and which of them
// serves which connection. A new connection goes to the thread that serves
// the fewest; notices for one connection go to the thread that serves it.
// The loop that owns the set hears of each connection closed
// (kConnectionClosed) and tells the set (Closed).
//
// Threading: every method but Wake belongs to the owning loop's thread
// (Open and Start before it runs, Join when it ends); Wake from any thread.
// Descriptors: each ConnectionThread owns its epoll descriptor and inbox; a
// Connection owns its socket.
#ifndef KREL_HOST_SRC_CONNECTION_THREADS_H_
#define KREL_HOST_SRC_CONNECTION_THREADS_H_

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <thread>
#include <vector>

#include "client_table.h"
#include "connection.h"
#include "connection_thread.h"
#include "dispatcher.h"
#include "host_options.h"
#include "host_stats.h"
#include "krel/platform/status.h"
#include "krel/platform/unique_fd.h"
#include "loop_inbox.h"

namespace krel {
namespace host {

class ConnectionThreads {
 public:
  // `count` (at least 1) threads that report to `home`; see ConnectionThread.
  ConnectionThreads(Dispatcher* dispatcher, const ConnectionLimits& limits, HostStats* stats, LoopInbox* home,
                    const std::atomic<bool>* refusing, int count);
  ~ConnectionThreads();  // Join()
  ConnectionThreads(const ConnectionThreads&) = delete;
  ConnectionThreads& operator=(const ConnectionThreads&) = delete;

  // Sets up every thread's epoll set and inbox.
  Status Open();
  void Start();
  // Tells every thread to exit and joins them.
  void Join();

  size_t size() const { return threads_.size(); }

  // Serves `socket` of `peer` as connection `serial` from now on. The
  // connection reports itself gone to `home` once its last holder lets go.
  std::shared_ptr<Connection> Serve(const Peer& peer, UniqueFd socket, uint64_t serial);
  // Whether connection `serial` is served (not reported closed yet).
  bool Serves(uint64_t serial) const { return served_.count(serial) != 0; }
  // The connection `serial`, while it is served and alive.
  std::shared_ptr<Connection> Find(uint64_t serial) const;
  // Posts `notice` to the thread serving notice.serial; false when none does.
  bool Post(LoopNotice notice);
  // A thread has reported connection `serial` closed.
  void Closed(uint64_t serial);
  void PostAll(LoopNotice::Type type);
  void WakeAll();

 private:
  struct Served {
    std::weak_ptr<Connection> connection;
    size_t thread;
  };

  Dispatcher* const dispatcher_;
  const ConnectionLimits limits_;
  LoopInbox* const home_;
  std::vector<std::unique_ptr<ConnectionThread>> threads_;
  std::vector<std::thread> running_;
  std::map<uint64_t, Served> served_;
  std::vector<int> load_;  // connections served per thread
};

}  // namespace host
}  // namespace krel

#endif  // KREL_HOST_SRC_CONNECTION_THREADS_H_
