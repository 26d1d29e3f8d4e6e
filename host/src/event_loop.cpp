#include "event_loop.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include "epoll_control.h"
#include "host_log.h"

namespace krel {
namespace host {

namespace {

// epoll data of the descriptors that are not client connections. Connection
// serials start above them; pidfds carry the pid with the top bit set.
constexpr uint64_t kListenTag = 1;
constexpr uint64_t kWakeTag = 2;
constexpr uint64_t kFirstSerial = 16;
constexpr uint64_t kPidfdTag = 1ULL << 63;

// How long accepting pauses when descriptors run out and the reserve trick
// cannot help; epoll would otherwise report the listener ready forever.
constexpr int kAcceptPauseMs = 100;

UniqueFd OpenSpare() { return UniqueFd(open("/dev/null", O_RDONLY | O_CLOEXEC)); }

}  // namespace

EventLoop::EventLoop(Dispatcher* dispatcher, const ConnectionLimits& limits, HostStats* stats, int ioThreads,
                     const HostOptions* isolated, int workerThreads)
    : dispatcher_(dispatcher),
      limits_(limits),
      stats_(stats),
      threads_(dispatcher, limits, stats, &inbox_, &refusing_, ioThreads),
      nextSerial_(kFirstSerial) {
  WorkerSet::Delegate* self = this;
  if (isolated != nullptr) {
    workers_ = std::make_unique<WorkerSet>(*isolated, workerThreads, dispatcher->HandlerNames(), stats, &inbox_, self);
  }
}

EventLoop::~EventLoop() = default;

Status EventLoop::Open(const std::string& path, mode_t mode, bool privateDirectory, gid_t group) {
  Status opened = listening_.Open(path, mode, privateDirectory, group);
  if (!opened.ok()) return opened;
  return SetUpEpoll();
}

Status EventLoop::Adopt(UniqueFd fd) {
  Status adopted = listening_.Adopt(std::move(fd));
  if (!adopted.ok()) return adopted;
  return SetUpEpoll();
}

Status EventLoop::SetUpEpoll() {
  epoll_.reset(epoll_create1(EPOLL_CLOEXEC));
  const bool woken = inbox_.Open().ok();
  reserve_ = OpenSpare();
  if (!epoll_.valid() || !woken || Watch(listening_.fd(), EPOLLIN, kListenTag) != 0 ||
      Watch(inbox_.fd(), EPOLLIN, kWakeTag) != 0) {
    const int error = errno;
    listening_.Close();
    return SystemError("cannot set up epoll", error);
  }
  Status opened = threads_.Open();
  if (!opened.ok()) {
    listening_.Close();
    return opened;
  }
  path_ = listening_.path();
  socketOwner_ = listening_.owner();
  return Status();
}

void EventLoop::RequestStop() {
  // Set before the wake-up, so that the turn it starts sees the flag.
  stopRequested_.store(true);
  inbox_.Wake();
}

void EventLoop::CallsDrained() {
  if (!stopRequested_.load()) return;
  inbox_.Wake();
  threads_.WakeAll();
}

std::map<pid_t, pid_t> EventLoop::WorkerPids() const {
  return workers_ != nullptr ? workers_->WorkerPids() : std::map<pid_t, pid_t>();
}

int EventLoop::Watch(int fd, uint32_t events, uint64_t tag) {
  return EpollControl(epoll_.get(), EPOLL_CTL_ADD, fd, events, tag);
}

void EventLoop::Rewatch(int fd, uint32_t events, uint64_t tag) {
  EpollControl(epoll_.get(), EPOLL_CTL_MOD, fd, events, tag);
}

void EventLoop::Unwatch(int fd) { EpollControl(epoll_.get(), EPOLL_CTL_DEL, fd, 0, 0); }

void EventLoop::Run() {
  threads_.Start();
  epoll_event events[64];
  for (;;) {
    ProcessInbox();
    if (stopRequested_.load() && !stopping_) BeginStop();
    int timeout = workers_ != nullptr ? workers_->Tend() : -1;
    // The connection threads close their connections once the calls have
    // drained and their outboxes are out (or timed out).
    if (stopping_ && threadsClosedAll_ == threads_.size() && clients_.empty()) break;
    if (stopping_ && !stopTimedOut_) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(stopDeadline_ - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        EndStop();
        continue;  // what the end changed is looked at again at once
      }
      if (timeout < 0 || left.count() < timeout) timeout = static_cast<int>(left.count());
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
        const pid_t pid = static_cast<pid_t>(tag & ~kPidfdTag);
        if (workers_ != nullptr) workers_->ClientExited(pid);
        clients_.PidfdExited(pid);
      } else if ((tag & kWorkerTagBit) != 0 && workers_ != nullptr) {
        workers_->OnEvent(tag, events[i].events);
      }
    }
  }
  threads_.Join();
  workers_.reset();  // nothing runs any more: every client's worker has ended
  reserve_.reset();
  finished_.store(true);
}

void EventLoop::ProcessInbox() {
  for (;;) {
    const std::vector<LoopNotice> notices = inbox_.Take();
    if (notices.empty()) return;
    for (const LoopNotice& notice : notices) {
      switch (notice.type) {
        case LoopNotice::kConnectionGone:
          if ((notice.serial & kChannelSerialBit) != 0) break;  // a worker's channel
          stats_->Disconnected(notice.pid);
          clients_.ConnectionGone(notice.pid);
          break;
        case LoopNotice::kWantWrite:  // only a worker's channel posts it here
          if (workers_ != nullptr) workers_->WantWrite(notice.serial);
          break;
        case LoopNotice::kHandOver:
          if (workers_ != nullptr) workers_->HandOver(notice.connection);
          break;
        case LoopNotice::kEndWorker:
          if (workers_ != nullptr) workers_->EndClient(notice.pid);
          break;
        case LoopNotice::kConnectionClosed:
          ConnectionClosed(notice.pid, notice.serial);
          break;
        case LoopNotice::kDeathDelivered:
          clients_.DeathDelivered(notice.pid);
          break;
        case LoopNotice::kThreadClosedAll:
          ++threadsClosedAll_;
          break;
        case LoopNotice::kThreadFailed:
          stopRequested_.store(true);
          break;
        default:
          break;  // the connection threads' notices never come here
      }
    }
  }
}

void EventLoop::AcceptAll() {
  // At most 64 attempts a turn, so a flood of connections cannot hold up the inbox and the pidfds;
  // epoll reports the listener again for the rest.
  for (int i = 0; i < 64; ++i) {
    int fd = accept4(listening_.fd(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) {
      clients_.AdmitSocket(UniqueFd(fd));
      continue;
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK) return;
    // These concern a single attempt, not the listener, so the next connection is tried.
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
    // Order matters at a full table: this frees one slot, the accept takes it, closing the doomed
    // socket frees it again, and only then can the spare be reopened.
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
  // Another thread may grab the freed slot first, leaving nothing refused or no spare. If both
  // steps worked there is no pause, and the next waiting connection is refused in the same way.
  if (!refused || !reserve_.valid()) PauseAccept();
}

void EventLoop::PauseAccept() {
  acceptPaused_ = true;
  acceptResume_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(kAcceptPauseMs);
  // A mask of 0 silences the listener but keeps it registered, so the later Rewatch can turn it on
  // again.
  Rewatch(listening_.fd(), 0, kListenTag);
}

uint64_t EventLoop::Serve(const Peer& peer, UniqueFd socket) {
  const uint64_t serial = nextSerial_++;
  // Counted before anything can fail: the connection reports itself gone
  // (kConnectionGone) either way.
  stats_->Connected(peer);
  threads_.Serve(peer, std::move(socket), serial);
  return serial;
}

void EventLoop::Close(uint64_t id) { threads_.Post(LoopNotice{LoopNotice::kClose, 0, id}); }

void EventLoop::ConnectionClosed(pid_t pid, uint64_t serial) {
  threads_.Closed(serial);
  clients_.ConnectionClosed(pid, serial);
}

bool EventLoop::WatchPidfd(pid_t pid, int pidfd) {
  // The pid sits in the low bits: pid 4242 gives 0x8000000000001092, and Run masks off the top bit
  // to get it back.
  return Watch(pidfd, EPOLLIN, kPidfdTag | static_cast<uint64_t>(pid)) == 0;
}

void EventLoop::DeliverDeath(pid_t pid) {
  LoopInbox* inbox = &inbox_;
  // Isolated, the client's worker then runs the handlers' OnClientDie and
  // ends, and the death notice is complete when it has.
  const LoopNotice::Type then = workers_ != nullptr ? LoopNotice::kEndWorker : LoopNotice::kDeathDelivered;
  dispatcher_->DeliverDeath(pid, [inbox, pid, then] { inbox->Post(LoopNotice{then, pid}); });
}

void EventLoop::ServeAdmin(const std::shared_ptr<Connection>& connection, rpc::RpcRecord record,
                           std::vector<UniqueFd> fds) {
  Request request;
  request.record = std::move(record);
  request.fds = std::move(fds);
  RequestIntake intake(connection, stats_);
  rpc::IRpcRequestHandler* handler = dispatcher_->Find(request.record.name);
  if (handler == nullptr || dispatcher_->HandsOver(handler)) return;  // the worker checked the name
  if (refusing_.load()) {
    request.fds.clear();
    intake.Refuse(request.record, rpc::kRpcShuttingDown, "the host is shutting down");
    return;
  }
  CallTicket::Refusal refused = CallTicket::Refusal::kNone;
  std::optional<Dispatcher::PendingCall> call = dispatcher_->Accept(connection, handler, request, limits_, &refused);
  if (!call.has_value()) {
    request.fds.clear();
    intake.Refuse(request.record, rpc::kRpcTooManyCalls, "too many calls in flight");
    return;
  }
  dispatcher_->Queue(std::move(*call));
}

bool EventLoop::HungUp(uint64_t id) {
  if (!threads_.Serves(id)) return false;  // closed already, and the table knows it
  std::shared_ptr<Connection> connection = threads_.Find(id);
  if (connection == nullptr || !connection->open()) return true;
  pollfd pfd{connection->fd(), POLLRDHUP, 0};
  return poll(&pfd, 1, 0) > 0 && (pfd.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

void EventLoop::BeginStop() {
  stopping_ = true;
  stopDeadline_ = std::chrono::steady_clock::now() + stopTimeout_;
  refusing_.store(true);
  if (workers_ != nullptr) workers_->Stop();
  HOST_LOGI("stopping: no new connections; answering %d calls in flight",
            dispatcher_->InFlight() + stats_->InFlightElsewhere());
  Unwatch(listening_.fd());
  listening_.Close();
  clients_.Stop();
  threads_.PostAll(LoopNotice::kStop);
}

void EventLoop::EndStop() {
  stopTimedOut_ = true;
  // What still runs, by client: the host's own calls and, isolated, those
  // the workers' regions count.
  constexpr int kClientsNamed = 16;
  int calls = 0;
  int clients = 0;
  std::string named;
  for (const ClientFigures& client : stats_->Snapshot().clients) {
    if (client.inFlight <= 0) continue;
    calls += client.inFlight;
    if (++clients <= kClientsNamed) {
      named += (named.empty() ? "" : ", ") + std::to_string(client.pid) + " (" + std::to_string(client.inFlight) + ")";
    }
  }
  if (clients > kClientsNamed) named += " and " + std::to_string(clients - kClientsNamed) + " more";
  const std::string of = clients > 0 ? ", of clients " + named : "";
  const int seconds = static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(stopTimeout_).count());
  if (workers_ == nullptr) {
    // The handlers run on this process's threads: a call cannot be ended,
    // nor the handlers destroyed under it. The owner exits.
    HOST_LOGE("stopping: --stop-timeout (%d s) passed with %d calls in flight%s: abandoned, exiting with status 1",
              seconds, calls, of.c_str());
    abandoned_.store(true);
    return;
  }
  const int killed = workers_->EndAll();
  HOST_LOGE("stopping: --stop-timeout (%d s) passed with %d calls in flight%s: %d worker processes still running "
            "killed, their calls answered %d",
            seconds, calls, of.c_str(), killed, rpc::kRpcWorkerEnded);
  // The stop goes on as it would have, without waiting for slow readers.
  threads_.PostAll(LoopNotice::kStopNow);
}

}  // namespace host
}  // namespace krel
