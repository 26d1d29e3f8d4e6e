// EpollControl: registers, changes or drops a descriptor in an epoll
// instance under a 64-bit tag, the one step the accepting thread and the
// connection threads share in their Watch / Rewatch / Unwatch.
//
// Threading: a plain epoll_ctl call; the kernel serialises changes to one
// instance, and each host I/O thread changes only its own.
// Descriptors: borrows both the epoll instance and `fd`; owns nothing.
#ifndef KREL_HOST_SRC_EPOLL_CONTROL_H_
#define KREL_HOST_SRC_EPOLL_CONTROL_H_

#include <sys/epoll.h>

#include <cstdint>

namespace krel {
namespace host {

// epoll_ctl(`epoll`, `op`, `fd`) with `events` and `tag` as the event's data
// (both ignored for EPOLL_CTL_DEL). 0 success; -1 with errno set.
inline int EpollControl(int epoll, int op, int fd, uint32_t events, uint64_t tag) {
  epoll_event event{};
  event.events = events;
  event.data.u64 = tag;
  return epoll_ctl(epoll, op, fd, op == EPOLL_CTL_DEL ? nullptr : &event);
}

}  // namespace host
}  // namespace krel

#endif  // KREL_HOST_SRC_EPOLL_CONTROL_H_
