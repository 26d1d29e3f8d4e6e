// ClientShares: the share of the host's threads that the calls of one
// client process may hold at once when the host runs the handlers itself
// (--isolate=none, --max-client-calls). A call runs, on the worker pool or
// in place on an I/O thread, only while it holds a Slot of its client. A
// call that finds its client's share taken waits in that client's own queue
// (it is accepted and counted in flight, and holds no thread), and the slot
// a finishing call gives back goes straight to the first call waiting
// there. Calls of other clients never wait behind that queue, so a client
// whose calls are stuck stalls only itself as long as one client's share is
// less than the pool.
//
// Threading: every method may be called from any thread. The shares are
// guarded by one mutex, which is never held while a waiter runs. A Slot
// belongs to one thread at a time and moves with its call. No descriptors.
#ifndef KREL_HOST_SRC_CLIENT_SHARES_H_
#define KREL_HOST_SRC_CLIENT_SHARES_H_

#include <sys/types.h>

#include <cstdint>
#include <list>
#include <functional>
#include <map>
#include <utility>

#include "krel/platform/mutex.h"
#include "krel/platform/thread_annotations.h"

namespace krel {
namespace host {

class ClientShares {
 public:
  // One of a client's places: held from the moment its call is given a
  // thread (queued on the pool or run in place) until the handler has
  // returned. Move-only; the destructor gives the place back, to the
  // client's first waiting call if it has one. An empty slot holds nothing.
  class Slot {
   public:
    Slot() = default;
    ~Slot() { reset(); }
    Slot(Slot&& other) noexcept : shares_(std::exchange(other.shares_, nullptr)), pid_(std::exchange(other.pid_, 0)) {}
    Slot& operator=(Slot&& other) noexcept {
      if (this != &other) {
        reset();
        shares_ = std::exchange(other.shares_, nullptr);
        pid_ = std::exchange(other.pid_, 0);
      }
      return *this;
    }
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;

    bool held() const { return shares_ != nullptr; }
    void reset() {
      ClientShares* shares = std::exchange(shares_, nullptr);
      if (shares != nullptr) shares->GiveBack(pid_);
    }

   private:
    friend class ClientShares;
    Slot(ClientShares* shares, pid_t pid) : shares_(shares), pid_(pid) {}

    ClientShares* shares_ = nullptr;
    pid_t pid_ = 0;
  };

  // What runs a waiting call once it has its slot.
  using Waiter = std::function<void(Slot)>;

  // `perClient` (at least 1) calls of one client hold a slot at once.
  explicit ClientShares(int perClient) : perClient_(perClient < 1 ? 1 : perClient) {}
  ClientShares(const ClientShares&) = delete;
  ClientShares& operator=(const ClientShares&) = delete;

  int perClient() const { return perClient_; }

  // A slot of `pid`, or an empty one when its share is taken.
  Slot TryTake(pid_t pid) KREL_EXCLUDES(mu_);
  // A slot of `pid`; or, when its share is taken, an empty one, and
  // `waiter` is queued behind the client's other waiting calls to run with
  // a slot given back (on the thread that gives it back).
  Slot TakeOrWait(pid_t pid, Waiter waiter) KREL_EXCLUDES(mu_);

  // Calls of `pid` holding a slot / waiting for one.
  int Holding(pid_t pid) const KREL_EXCLUDES(mu_);
  int Waiting(pid_t pid) const KREL_EXCLUDES(mu_);

  // Drops every waiter without running it and runs none from now on (the
  // host stops). Slots still held only count down when given back.
  void Close() KREL_EXCLUDES(mu_);

 private:
  // A client's entry lives while it holds or waits for a slot, so most
  // calls make one and drop it again: its queue is a list, which (unlike a
  // deque) allocates nothing while it is empty.
  struct Share {
    int holding = 0;
    std::list<Waiter> waiting;
  };

  // A slot of `pid` is given back: the first waiter runs with it, or the
  // client holds one fewer.
  void GiveBack(pid_t pid) KREL_EXCLUDES(mu_);

  const int perClient_;
  mutable Mutex mu_;
  std::map<pid_t, Share> shares_ KREL_GUARDED_BY(mu_);  // clients holding or waiting for a slot
  bool closed_ KREL_GUARDED_BY(mu_) = false;
  uint64_t waits_ KREL_GUARDED_BY(mu_) = 0;  // calls that had to wait, all clients
};

}  // namespace host
}  // namespace krel

#endif  // KREL_HOST_SRC_CLIENT_SHARES_H_
