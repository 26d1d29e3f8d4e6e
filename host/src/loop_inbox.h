// LoopInbox: how other threads reach the host's I/O thread. Notices (a
// connection's last holder has let go, a death notice has run, a
// connection's outbox waits for room to send) are queued
// under a mutex, and the wake-up eventfd makes the I/O thread's epoll_wait
// return to take them.
//
// A plain class on purpose: connections post here from their destructors,
// and that path must not depend on anything that could fail when the
// process has run out of descriptors.
//
// Threading: Post and Wake from any thread, Wake also from a signal handler
// (it only writes the eventfd); Open, Take and Drain on the owner / the I/O
// thread. Descriptors: owns the eventfd.
#ifndef KREL_RPC_HOST_LOOP_INBOX_H_
#define KREL_RPC_HOST_LOOP_INBOX_H_

#include <sys/eventfd.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <vector>

#include "krel/platform/mutex.h"
#include "krel/platform/status.h"
#include "krel/platform/thread_annotations.h"
#include "krel/platform/unique_fd.h"

namespace krel {
namespace rpc {

struct LoopNotice {
  enum Type { kConnectionGone, kDeathDelivered, kWantWrite } type;
  pid_t pid;
  uint64_t serial = 0;  // kWantWrite: the connection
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
      notices_.push_back(notice);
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

}  // namespace rpc
}  // namespace krel

#endif  // KREL_RPC_HOST_LOOP_INBOX_H_
