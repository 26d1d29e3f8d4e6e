#include "event_loop.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <utility>

#include "host_log.h"

namespace krel {
namespace rpc {

namespace {

// epoll data of the descriptors that are not client connections. Connection
// serials start above them; pidfds carry the pid with the top bit set.
constexpr uint64_t kListenTag = 1;
constexpr uint64_t kWakeTag = 2;
constexpr uint64_t kFirstSerial = 16;
constexpr uint64_t kPidfdTag = 1ULL << 63;

// Records read from one connection per readiness, so that one busy client
// cannot starve the others.
constexpr int kRecordsPerWake = 32;
// How long accepting pauses when descriptors run out and the reserve trick
// cannot help; epoll would otherwise report the listener ready forever.
constexpr int kAcceptPauseMs = 100;

UniqueFd OpenSpare() { return UniqueFd(open("/dev/null", O_RDONLY | O_CLOEXEC)); }

}  // namespace

EventLoop::EventLoop(Dispatcher* dispatcher, ConnectionLimits limits)
    : dispatcher_(dispatcher), limits_(limits), nextSerial_(kFirstSerial) {}

Status EventLoop::Open(const std::string& path, mode_t mode, bool privateDirectory) {
  Status opened = listening_.Open(path, mode, privateDirectory);
  if (!opened.ok()) return opened;
  epoll_.reset(epoll_create1(EPOLL_CLOEXEC));
  const bool woken = inbox_.Open().ok();
  reserve_ = OpenSpare();
  if (!epoll_.valid() || !woken || Watch(listening_.fd(), EPOLLIN, kListenTag) != 0 ||
      Watch(inbox_.fd(), EPOLLIN, kWakeTag) != 0) {
    const int error = errno;
    listening_.Close();
    return SystemError("cannot set up epoll", error);
  }
  path_ = listening_.path();
  return Status();
}

void EventLoop::RequestStop() {
  stopRequested_.store(true);
  inbox_.Wake();
}

void EventLoop::CallsDrained() {
  if (stopRequested_.load()) inbox_.Wake();
}

int EventLoop::Watch(int fd, uint32_t events, uint64_t tag) {
  epoll_event event{};
  event.events = events;
  event.data.u64 = tag;
  return epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, fd, &event);
}

void EventLoop::Rewatch(int fd, uint32_t events, uint64_t tag) {
  epoll_event event{};
  event.events = events;
  event.data.u64 = tag;
  epoll_ctl(epoll_.get(), EPOLL_CTL_MOD, fd, &event);
}

void EventLoop::Unwatch(int fd) { epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, fd, nullptr); }

void EventLoop::Run() {
  epoll_event events[64];
  for (;;) {
    ProcessInbox();
    if (stopRequested_.load() && !stopping_) BeginStop();
    // Answers still waiting for a slow reader are let out (or time out)
    // before the connections close.
    int timeout = CloseStalled();
    if (stopping_) {
      if (!closedAll_ && dispatcher_->InFlight() == 0 && !AnyBacklogged()) CloseAll();
      if (closedAll_ && clients_.empty()) break;
    }
    if (acceptPaused_) {
      auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(acceptResume_ - std::chrono::steady_clock::now());
      const int pause = left.count() > 0 ? static_cast<int>(left.count()) : 0;
      if (timeout < 0 || pause < timeout) timeout = pause;
    }
    int ready = epoll_wait(epoll_.get(), events, 64, timeout);
    if (ready < 0) {
      if (errno == EINTR) continue;
      HOST_LOGE("epoll_wait failed: %s; stopping", std::strerror(errno));
      stopRequested_.store(true);
      continue;
    }
    if (acceptPaused_ && !stopping_ && std::chrono::steady_clock::now() >= acceptResume_) {
      acceptPaused_ = false;
      Rewatch(listening_.fd(), EPOLLIN, kListenTag);
    }
    for (int i = 0; i < ready; ++i) {
      const uint64_t tag = events[i].data.u64;
      if (tag == kListenTag) {
        if (!stopping_ && !acceptPaused_) AcceptAll();
      } else if (tag == kWakeTag) {
        inbox_.Drain();
      } else if ((tag & kPidfdTag) != 0) {
        clients_.PidfdExited(static_cast<pid_t>(tag & ~kPidfdTag));
      } else {
        ServeConnection(tag);
      }
    }
  }
  reserve_.reset();
  finished_.store(true);
}

void EventLoop::ProcessInbox() {
  for (;;) {
    const std::vector<LoopNotice> notices = inbox_.Take();
    if (notices.empty()) return;
    for (const LoopNotice& notice : notices) {
      if (notice.type == LoopNotice::kConnectionGone) {
        clients_.ConnectionGone(notice.pid);
      } else if (notice.type == LoopNotice::kWantWrite) {
        WaitWritable(notice.serial);
      } else {
        clients_.DeathDelivered(notice.pid);
      }
    }
  }
}

void EventLoop::AcceptAll() {
  for (int i = 0; i < 64; ++i) {
    int fd = accept4(listening_.fd(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) {
      clients_.AdmitSocket(UniqueFd(fd));
      continue;
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK) return;
    if (errno == EINTR || errno == ECONNABORTED || errno == EPROTO) continue;
    if (errno == EMFILE || errno == ENFILE) {
      RefuseForLackOfDescriptors();
    } else {
      HOST_LOGE("accept failed: %s; pausing for %d ms", std::strerror(errno), kAcceptPauseMs);
      PauseAccept();
    }
    return;
  }
}

// Out of descriptors: the connection waiting in the queue keeps the listener
// readable, so it must be taken off the queue or epoll would spin. The
// reserve descriptor makes room to accept it and close it at once: the
// client gets a clear end of stream instead of hanging.
void EventLoop::RefuseForLackOfDescriptors() {
  bool refused = false;
  if (reserve_.valid()) {
    reserve_.reset();
    UniqueFd doomed(accept4(listening_.fd(), nullptr, nullptr, SOCK_CLOEXEC));
    refused = doomed.valid();
    doomed.reset();
    reserve_ = OpenSpare();
  }
  if (WorthLogging(++descriptorShortages_)) {
    HOST_LOGE("out of descriptors: %s (%llu so far)", refused ? "a connection was refused" : "accepting pauses",
              static_cast<unsigned long long>(descriptorShortages_));
  }
  if (!refused || !reserve_.valid()) PauseAccept();
}

void EventLoop::PauseAccept() {
  acceptPaused_ = true;
  acceptResume_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(kAcceptPauseMs);
  Rewatch(listening_.fd(), 0, kListenTag);
}

uint64_t EventLoop::Serve(const Peer& peer, UniqueFd socket) {
  const uint64_t serial = nextSerial_++;
  Dispatcher* dispatcher = dispatcher_;
  auto connection =
      std::make_shared<Connection>(&inbox_, std::move(socket), peer, serial, limits_.maxBacklog,
                                   [dispatcher](std::function<void()> job) { dispatcher->RunLater(std::move(job)); });
  if (Watch(connection->fd(), EPOLLIN, serial) != 0) {
    HOST_LOGE("connection of pid %d dropped: epoll: %s", peer.pid, std::strerror(errno));
    return 0;  // ~Connection reports it gone
  }
  connections_.try_emplace(serial, std::move(connection));
  return serial;
}

bool EventLoop::WatchPidfd(pid_t pid, int pidfd) {
  return Watch(pidfd, EPOLLIN, kPidfdTag | static_cast<uint64_t>(pid)) == 0;
}

void EventLoop::DeliverDeath(pid_t pid) {
  LoopInbox* inbox = &inbox_;
  dispatcher_->DeliverDeath(pid, [inbox, pid] { inbox->Post(LoopNotice{LoopNotice::kDeathDelivered, pid}); });
}

bool EventLoop::HungUp(uint64_t id) {
  auto it = connections_.find(id);
  if (it == connections_.end()) return false;
  pollfd pfd{it->second.connection()->fd(), POLLRDHUP, 0};
  return poll(&pfd, 1, 0) > 0 && (pfd.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

void EventLoop::WaitWritable(uint64_t serial) {
  auto it = connections_.find(serial);
  if (it == connections_.end() || !writeWaiting_.insert(serial).second) return;
  Rewatch(it->second.connection()->fd(), EPOLLOUT, serial);
}

int EventLoop::CloseStalled() {
  if (writeWaiting_.empty()) return -1;
  const auto now = std::chrono::steady_clock::now();
  const auto limit = std::chrono::milliseconds(limits_.stallMs);
  std::vector<uint64_t> stalled;
  int timeout = -1;
  for (uint64_t serial : writeWaiting_) {
    auto it = connections_.find(serial);
    std::chrono::steady_clock::time_point since;
    if (it == connections_.end() || !it->second.connection()->Backlogged(&since)) continue;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(since + limit - now).count();
    if (left <= 0) {
      stalled.push_back(serial);
    } else if (timeout < 0 || left < timeout) {
      timeout = static_cast<int>(left) + 1;
    }
  }
  for (uint64_t serial : stalled) {
    const pid_t pid = connections_.at(serial).connection()->peer().pid;
    HOST_LOGE("connection of pid %d closed: its answers were not read for %d ms (--reply-timeout)", pid,
              limits_.stallMs);
    CloseConnection(serial);
  }
  return timeout;
}

bool EventLoop::AnyBacklogged() {
  for (uint64_t serial : writeWaiting_) {
    auto it = connections_.find(serial);
    if (it != connections_.end() && it->second.backlogged()) return true;
  }
  return false;
}

void EventLoop::ServeConnection(uint64_t serial) {
  auto it = connections_.find(serial);
  if (it == connections_.end()) return;
  if (writeWaiting_.count(serial) != 0) {
    // Also on a hang-up or error: the failing send closes the connection,
    // where waiting for it to become writable would spin.
    const Connection::FlushResult flushed = it->second.connection()->Flush();
    if (flushed == Connection::FlushResult::kFailed) {
      CloseConnection(serial);
      return;
    }
    if (flushed == Connection::FlushResult::kPending) return;
    writeWaiting_.erase(serial);
    Rewatch(it->second.connection()->fd(), EPOLLIN, serial);
  }
  for (int i = 0; i < kRecordsPerWake; ++i) {
    it = connections_.find(serial);
    if (it == connections_.end()) return;
    RequestIntake& intake = it->second;
    if (intake.backlogged()) {
      WaitWritable(serial);
      return;
    }
    Request request;
    IntakeStep step = intake.Read(&buffer_, &request);
    if (step == IntakeStep::kRequest) step = Dispatch(intake, std::move(request));
    buffer_.message.fds.clear();  // whatever was not passed on to a call
    switch (step) {
      case IntakeStep::kRequest:
      case IntakeStep::kNext:
        break;
      case IntakeStep::kIdle:
        return;
      case IntakeStep::kClose:
        CloseConnection(serial);
        return;
    }
  }
}

IntakeStep EventLoop::Dispatch(RequestIntake& intake, Request request) {
  const char* reason = nullptr;
  int32_t code = 0;
  IRpcRequestHandler* handler = nullptr;
  if (stopping_) {
    reason = "the host is shutting down";
    code = kRpcShuttingDown;
  } else if ((handler = dispatcher_->Find(request.record.name)) == nullptr) {
    reason = "no handler of that name";
    code = kRpcNoHandler;
  } else if (intake.connection()->inflight.load() >= limits_.maxCalls) {
    reason = "too many calls in flight";
    code = kRpcTooManyCalls;
  } else if (intake.connection()->heldFds.load() + static_cast<int>(request.fds.size()) > limits_.maxFds) {
    reason = "too many descriptors held by calls in flight (--max-fds)";
    code = kRpcTooManyCalls;
  }
  if (reason != nullptr) {
    request.fds.clear();  // none of them is passed on
    return intake.Refuse(request.record, code, reason);
  }
  dispatcher_->Submit(intake.connection(), handler, std::move(request));
  return IntakeStep::kNext;
}

void EventLoop::CloseConnection(uint64_t serial) {
  auto it = connections_.find(serial);
  if (it == connections_.end()) return;
  std::shared_ptr<Connection> connection = it->second.connection();
  connections_.erase(it);
  writeWaiting_.erase(serial);
  Unwatch(connection->fd());
  connection->Shut();
  clients_.ConnectionClosed(connection->peer().pid, serial);
  // Running calls may still hold the connection; the last one to let go
  // reports it gone.
}

void EventLoop::BeginStop() {
  stopping_ = true;
  HOST_LOGI("stopping: no new connections; answering %d calls in flight", dispatcher_->InFlight());
  Unwatch(listening_.fd());
  listening_.Close();
  clients_.Stop();
}

void EventLoop::CloseAll() {
  closedAll_ = true;
  std::vector<uint64_t> serials;
  for (const auto& entry : connections_) serials.push_back(entry.first);
  for (uint64_t serial : serials) CloseConnection(serial);
}

}  // namespace rpc
}  // namespace krel
