// ClientTable: which client processes the host serves, and when each one is
// declared dead. A process is known by the pid the kernel reported for its
// connections (SO_PEERCRED) and watched through a pidfd of it. The table
//   - admits a connection at once, or holds it back while the same pid still
//     belongs to an earlier process whose death notice has not run yet (a
//     new process must never see or lose the old one's state);
//   - closes the connections of a process whose pidfd says it has exited (a
//     child may have inherited them);
//   - asks for the death notice (every handler's OnClientDie) once the last
//     connection of a process has gone and its calls have finished, which is
//     when the last Connection object has been destroyed.
// Without a pidfd (invalid UniqueFd) the pid alone is trusted.
//
// The table decides; its Delegate acts (serves, closes, watches, schedules
// the notice). It knows nothing of sockets or epoll, so tests drive it with
// plain descriptors and pidfds of real child processes.
//
// Threading: not synchronised. Every call, and every Delegate call the table
// makes, happens on one thread (the host's I/O thread). The Delegate may call
// ConnectionClosed from within Close.
//
// Descriptors: the table owns each known process's pidfd and, while a
// connection is held back, that connection's descriptor and pidfd. A
// connection's descriptor is handed to Delegate::Serve or closed when the
// connection is dropped (its process exited first, or the host stops).
#ifndef KREL_HOST_SRC_CLIENT_TABLE_H_
#define KREL_HOST_SRC_CLIENT_TABLE_H_

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <set>
#include <vector>

#include "krel/platform/unique_fd.h"

namespace krel {
namespace host {

// A client as the kernel reported it for a connection.
struct Peer {
  pid_t pid = 0;
  uid_t uid = 0;
  gid_t gid = 0;
};

// Whether a pidfd reports that its process has exited; false for an invalid
// one (nothing to tell).
bool PidfdSaysExited(int pidfd);

class ClientTable {
 public:
  class Delegate {
   public:
    virtual ~Delegate() = default;
    // Serve `connection` for `peer` from now on. Returns the connection's id
    // (never 0), or 0 when it could not be set up. Either way, exactly one
    // ConnectionGone(peer.pid) must follow once the connection is gone.
    virtual uint64_t Serve(const Peer& peer, UniqueFd connection) = 0;
    // Stop serving connection `id`: no more requests from it. ConnectionGone
    // follows once its calls have let go of it.
    virtual void Close(uint64_t id) = 0;
    // Whether the peer of connection `id` has hung up (closed or shut down
    // its end), whatever is still queued on it.
    virtual bool HungUp(uint64_t id) = 0;
    // Report PidfdExited(pid) once `pidfd` becomes readable. false: cannot.
    virtual bool WatchPidfd(pid_t pid, int pidfd) = 0;
    virtual void UnwatchPidfd(int pidfd) = 0;
    // Run the death notice of `pid`, then call DeathDelivered(pid).
    virtual void DeliverDeath(pid_t pid) = 0;
  };

  enum class Decision {
    kServed,    // handed to Delegate::Serve
    kHeldBack,  // waits until the earlier process of its pid is buried
    kDropped,   // its process has already exited, or Serve failed; closed
  };

  explicit ClientTable(Delegate* delegate) : delegate_(delegate) {}
  ClientTable(const ClientTable&) = delete;
  ClientTable& operator=(const ClientTable&) = delete;

  // An accepted socket: reads its peer (SO_PEERCRED) and a pidfd of it
  // (SO_PEERPIDFD, else pidfd_open), then Admit. Dropped when the kernel
  // gives no usable pid.
  Decision AdmitSocket(UniqueFd socket);

  // A new connection of `peer`, with a pidfd of that process (may be invalid).
  Decision Admit(const Peer& peer, UniqueFd pidfd, UniqueFd connection);

  // The host has closed connection `id` (end of stream, error, Close).
  void ConnectionClosed(pid_t pid, uint64_t id);

  // The last holder of a connection of `pid` has let it go.
  void ConnectionGone(pid_t pid);

  // The death notice of `pid` has run: its successor's connections, if any,
  // are served now.
  void DeathDelivered(pid_t pid);

  // The pidfd of `pid` has become readable: that process has exited.
  void PidfdExited(pid_t pid);

  // The host stops: held-back connections are dropped now and from now on.
  void Stop();

  // No process left, not even one whose death notice is still to run.
  bool empty() const { return clients_.empty(); }

 private:
  struct Pending {
    Peer peer;
    UniqueFd pidfd;
    UniqueFd connection;
  };

  struct Client {
    UniqueFd pidfd;
    bool watched = false;     // the Delegate watches pidfd
    int live = 0;             // connections served and not yet gone
    bool dying = false;       // the death notice is scheduled or running
    std::set<uint64_t> open;  // connection ids not closed yet
    std::vector<Pending> waiting;
  };

  Decision Place(Pending pending);
  Decision Activate(Client& client, Pending pending);
  void CloseAll(Client& client);

  Delegate* const delegate_;
  std::map<pid_t, Client> clients_;
  bool stopping_ = false;
};

}  // namespace host
}  // namespace krel

#endif  // KREL_HOST_SRC_CLIENT_TABLE_H_
