// LoopInbox: how other threads reach one of the host's I/O threads (the
// accepting thread or a connection thread). Notices are queued under a
// mutex, and the wake-up eventfd makes that thread's epoll_wait return to
// take them. To the accepting thread: a connection's last holder has let go,
// a connection thread has closed a connection, a death notice has run, a
// connection thread has closed all of its connections at shutdown. To a
// connection thread: serve a new connection, close one, a connection's
// outbox waits for room to send, stop, exit; under --isolate=client also
// that a connection is to be handed over to its client's worker process (to
// the accepting thread), and that it is back or could not be (to its
// connection thread).
//
// A plain class on purpose: connections post here from their destructors,
// and that path must not depend on anything that could fail when the
// process has run out of descriptors.
//
// Threading: Post and Wake from any thread, Wake also from a signal handler
// (it only writes the eventfd); Open, Take and Drain on the owner / the I/O
// thread. Descriptors: owns the eventfd.
#ifndef KREL_HOST_SRC_LOOP_INBOX_H_
#define KREL_HOST_SRC_LOOP_INBOX_H_

#include <sys/eventfd.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "krel/platform/mutex.h"
#include "krel/platform/status.h"
#include "krel/platform/thread_annotations.h"
#include "krel/platform/unique_fd.h"

namespace krel {
namespace host {

class Connection;

struct LoopNotice {
  enum Type {
    // To the accepting thread.
    kConnectionGone,    // the last holder of a connection of `pid` has let go
    kConnectionClosed,  // connection `serial` of `pid` is closed (no more requests)
    kDeathDelivered,    // the death notice of `pid` has run
    kThreadClosedAll,   // a connection thread has closed all its connections
    kThreadFailed,      // a connection thread can no longer wait for its descriptors: stop the host
    kHandOver,          // `connection`'s next request is for its client's worker process: hand it over
    kEndWorker,         // the host's death notice of `pid` has run: end its worker process, if any
    // To a connection thread.
    kServe,      // serve `connection` from now on
    kClose,      // close connection `serial`
    kWantWrite,  // connection `serial`'s outbox waits for room to send
    kStop,       // the host stops: refuse new requests, close everything once drained
    kStopNow,    // the stop has run out of time: close everything without waiting for calls or outboxes
    kExit,       // leave the loop (after kStop, once everything is closed)
    kTakeBack,   // the worker process serving connection `serial` has ended: read it here again
    kRefuseNext,  // no worker process takes connection `serial`: answer its next request `code` (`count` workers run)
  };

  explicit LoopNotice(Type what, pid_t of = 0, uint64_t which = 0, std::shared_ptr<Connection> served = nullptr)
      : type(what), pid(of), serial(which), connection(std::move(served)) {}

  Type type;
  pid_t pid;
  uint64_t serial;
  std::shared_ptr<Connection> connection;  // kServe, kHandOver
  int32_t code = 0;  // kRefuseNext
  int count = 0;     // kRefuseNext
  bool perUser = false;  // kRefuseNext: `count` is the workers of the client's uid (--max-workers-per-user)
};

class LoopInbox {
 public:
  LoopInbox() = default;
  LoopInbox(const LoopInbox&) = delete;
  LoopInbox& operator=(const LoopInbox&) = delete;

  // Creates the eventfd (non-blocking, close-on-exec).
  Status Open() {
    wake_.reset(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    return wake_.valid() ? Status() : SystemError("eventfd", errno);
  }
  int fd() const { return wake_.get(); }

  void Post(LoopNotice notice) KREL_EXCLUDES(mu_) {
    {
      MutexLock lock(&mu_);
      notices_.push_back(std::move(notice));
    }
    Wake();
  }

  // Makes epoll report the eventfd readable. Async-signal-safe.
  void Wake() {
    if (!wake_.valid()) return;
    const uint64_t one = 1;
    // A full counter already means "wake up"; nothing else can fail here.
    ssize_t ignored = write(wake_.get(), &one, sizeof(one));
    (void)ignored;
  }

  // Resets the eventfd once epoll has reported it.
  void Drain() {
    uint64_t count;
    ssize_t ignored = read(wake_.get(), &count, sizeof(count));
    (void)ignored;
  }

  std::vector<LoopNotice> Take() KREL_EXCLUDES(mu_) {
    std::vector<LoopNotice> taken;
    MutexLock lock(&mu_);
    taken.swap(notices_);
    return taken;
  }

 private:
  UniqueFd wake_;
  Mutex mu_;
  std::vector<LoopNotice> notices_ KREL_GUARDED_BY(mu_);
};

}  // namespace host
}  // namespace krel

#endif  // KREL_HOST_SRC_LOOP_INBOX_H_
