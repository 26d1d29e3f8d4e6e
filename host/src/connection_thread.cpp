#include "connection_thread.h"

#include <poll.h>
#include <sys/epoll.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>
#include <utility>
#include <vector>

#include "epoll_control.h"
#include "host_log.h"

namespace krel {
namespace host {

namespace {

// epoll data of the wake-up eventfd; connection serials start above it.
constexpr uint64_t kWakeTag = 2;

// Records read from one connection per readiness, so that one busy client
// cannot starve the others.
constexpr int kRecordsPerWake = 32;

}  // namespace

ConnectionThread::ConnectionThread(Dispatcher* dispatcher, const ConnectionLimits& limits, HostStats* stats,
                                   LoopInbox* home, const std::atomic<bool>* stopping)
    : dispatcher_(dispatcher),
      limits_(limits),
      stats_(stats),
      home_(home),
      refusing_(stopping),
      spinCpus_(rpc::UsableCpus()),
      spin_(std::chrono::microseconds(limits.spinUs), spinCpus_) {}

Status ConnectionThread::Open() {
  epoll_.reset(epoll_create1(EPOLL_CLOEXEC));
  if (!epoll_.valid()) return SystemError("cannot set up epoll", errno);
  Status opened = inbox_.Open();
  if (!opened.ok()) return opened;
  if (Watch(inbox_.fd(), EPOLLIN, kWakeTag) != 0) return SystemError("cannot set up epoll", errno);
  return Status();
}

int ConnectionThread::Watch(int fd, uint32_t events, uint64_t serial) {
  return EpollControl(epoll_.get(), EPOLL_CTL_ADD, fd, events, serial);
}

void ConnectionThread::Rewatch(int fd, uint32_t events, uint64_t serial) {
  EpollControl(epoll_.get(), EPOLL_CTL_MOD, fd, events, serial);
}

void ConnectionThread::Unwatch(int fd) { EpollControl(epoll_.get(), EPOLL_CTL_DEL, fd, 0, 0); }

void ConnectionThread::Run() {
  // The standby waits from its start: a call run in place before its first
  // look is one it can take over from all the same, so the first calls need
  // not go to the pool because its thread has not been scheduled yet.
  standbyIdle_.store(true);
  std::thread standby([this] { TakeTurns(false); });
  TakeTurns(true);
  standby.join();
}

void ConnectionThread::TakeTurns(bool holder) {
  for (;;) {
    if (holder) {
      if (Serve()) {
        EndTurns();
        return;
      }
      holder = false;
    } else {
      if (!Standby()) return;
      holder = true;
    }
  }
}

void ConnectionThread::EndTurns() {
  MutexLock lock(&standbyMu_);
  exiting_ = true;
  standbyWake_.SignalAll();
  // A standby waiting on the set (below) hears it from the inbox.
  inbox_.Wake();
}

bool ConnectionThread::Standby() {
  ReleasableMutexLock lock(&standbyMu_);
  uint64_t seen = callSeq_.load();
  int quiet = 0;
  bool onSet = false;
  standbyIdle_.store(true);
  for (;;) {
    if (exiting_) break;
    if (standbyAsleep_.load()) {
      standbyWake_.Wait(&standbyMu_);
      continue;
    }
    const bool waitOnSet = onSet;
    onSet = false;
    if (waitOnSet) {
      // A long call with nothing else waiting: instead of a look every tick
      // for as long as it runs, wait for something to come into the set
      // (the epoll descriptor is readable then). poll, not epoll_wait, so
      // that the holder's own epoll_wait on the set, once the call has
      // ended, is never the one left unwoken.
      lock.Unlock();
      pollfd set{epoll_.get(), POLLIN, 0};
      poll(&set, 1, kStandbyLongWaitMs);
      lock.Lock();
    } else {
      standbyWake_.WaitFor(&standbyMu_, kStandbyTick);
    }
    if (exiting_) break;
    uint64_t now = callSeq_.load();
    if ((now & 1) != 0 && now == seen && SomethingWaits()) {
      // The same call on two looks, and something else to serve: the role
      // is ours if the call has not ended. (Nothing else waiting, the call
      // keeps the role: its thread then reads the client's next request.)
      if (callSeq_.compare_exchange_strong(now, now + 1)) {
        standbyIdle_.store(false);
        // The wait the call's dispatch armed is for its own client's next
        // request, which cannot come before the call's answer.
        spinArmed_ = false;
        return true;
      }
      now = callSeq_.load();
    }
    // The same call on two looks, nothing else waiting: the next look is
    // when something comes (after a tick, so a set that shows readiness
    // its epoll_wait does not confirm costs a look per tick at most).
    onSet = !waitOnSet && (now & 1) != 0 && now == seen;
    if (now != seen || (now & 1) != 0) {
      // A call that keeps the role is looked at until it ends.
      quiet = 0;
    } else if (++quiet >= kStandbyQuietTicks) {
      // Asleep only if no call has started since the last look: one that
      // starts after this store finds standbyAsleep_ set and wakes it.
      standbyAsleep_.store(true);
      if (callSeq_.load() != seen) standbyAsleep_.store(false);
      quiet = 0;
    }
    seen = now;
  }
  standbyIdle_.store(false);
  return false;
}

bool ConnectionThread::SomethingWaits() {
  // The set is level-triggered: a look takes nothing away from the holder.
  epoll_event ready;
  return epoll_wait(epoll_.get(), &ready, 1, 0) != 0;
}

bool ConnectionThread::RunHeld() {
  Dispatcher::PendingCall call = std::move(*held_);
  held_.reset();
  if (!standbyIdle_.load()) {
    // The standby is running a call of its own that ran long: nobody could
    // take over from this one.
    dispatcher_->Queue(std::move(call));
    return true;
  }
  const uint64_t running = callSeq_.load() + 1;
  callSeq_.store(running);
  if (standbyAsleep_.load()) {
    MutexLock lock(&standbyMu_);
    standbyAsleep_.store(false);
    standbyWake_.Signal();
  }
  // The call ends for the standby once its handler has returned, before the
  // answer leaves: the client's next request cannot come before that, so a
  // take-over in the moments after (this thread preempted while it answers)
  // would only move the client's calls to another thread. The thread keeps
  // the role unless the standby took it during the handler.
  bool decided = false;
  bool kept = false;
  const auto end = [&] {
    uint64_t expected = running;
    kept = callSeq_.compare_exchange_strong(expected, running + 1);
    decided = true;
  };
  dispatcher_->RunHere(std::move(call), end);
  if (!decided) end();
  return kept;
}

bool ConnectionThread::Serve() {
  epoll_event events[64];
  for (;;) {
    if (!ProcessInbox()) return true;
    // Answers still waiting for a slow reader are let out (or time out)
    // before the connections close.
    int timeout = CloseStalled();
    if (stopping_ && !closedAll_ && (stopNow_ || (dispatcher_->InFlight() == 0 && !AnyBacklogged()))) {
      CloseAll();
      home_->Post(LoopNotice{LoopNotice::kThreadClosedAll});
    }
    // A held call first lets the records that came meanwhile be read, so
    // that with several clients at once theirs go to the workers instead of
    // waiting behind it; it runs after that one look, whatever it found.
    const bool held = held_.has_value();
    if (held) timeout = 0;
    int ready;
    if (!held && spinArmed_) {
      spinArmed_ = false;
      ready = WaitAfterCalls(events, 64, timeout);
    } else {
      ready = epoll_wait(epoll_.get(), events, 64, timeout);
    }
    if (ready < 0) {
      if (errno == EINTR) continue;
      // Nothing of this thread can be served any more; the accepting thread
      // stops the host.
      if (!failed_) HOST_LOGE("epoll_wait failed: %s; stopping", std::strerror(errno));
      if (!failed_) home_->Post(LoopNotice{LoopNotice::kThreadFailed});
      failed_ = true;
      if (held_.has_value()) {
        dispatcher_->Queue(std::move(*held_));
        held_.reset();
      }
      // Notices still come (the stop, the close of everything, the exit).
      pollfd woken{inbox_.fd(), POLLIN, 0};
      poll(&woken, 1, 100);
      inbox_.Drain();
      continue;
    }
    for (int i = 0; i < ready; ++i) {
      const uint64_t tag = events[i].data.u64;
      if (tag == kWakeTag) {
        inbox_.Drain();
      } else {
        ServeConnection(tag);
      }
    }
    // Everything of this wake-up has been dealt with: if the standby takes
    // over now, it finds the connection state whole.
    if (held && held_.has_value() && !RunHeld()) return false;
  }
}

int ConnectionThread::WaitAfterCalls(epoll_event* events, int capacity, int timeout) {
  const auto start = std::chrono::steady_clock::now();
  int ready = 0;
  const bool spun = rpc::SpinFor(spin_.Next(), spinCpus_, [&] {
    ready = epoll_wait(epoll_.get(), events, capacity, 0);
    return ready != 0;
  });
  if (!spun) ready = epoll_wait(epoll_.get(), events, capacity, timeout);
  const int error = errno;
  // A wait that a signal cut short says nothing about the clients.
  if (ready >= 0) spin_.Record(std::chrono::steady_clock::now() - start);
  errno = error;
  return ready;
}

bool ConnectionThread::ProcessInbox() {
  for (;;) {
    std::vector<LoopNotice> notices = inbox_.Take();
    if (notices.empty()) return true;
    for (LoopNotice& notice : notices) {
      switch (notice.type) {
        case LoopNotice::kServe:
          Adopt(std::move(notice.connection));
          break;
        case LoopNotice::kClose:
          CloseConnection(notice.serial);
          break;
        case LoopNotice::kWantWrite:
          WaitWritable(notice.serial);
          break;
        case LoopNotice::kTakeBack:
          TakeBack(notice.serial);
          break;
        case LoopNotice::kRefuseNext:
          if (connections_.count(notice.serial) != 0) {
            refuseNext_[notice.serial] = Refusal{notice.code, notice.count, notice.perUser};
            TakeBack(notice.serial);
          }
          break;
        case LoopNotice::kStop:
          stopping_ = true;
          break;
        case LoopNotice::kStopNow:
          stopping_ = true;
          stopNow_ = true;
          break;
        case LoopNotice::kExit:
          return false;
        default:
          break;  // the accepting thread's notices never come here
      }
    }
  }
}

void ConnectionThread::Adopt(std::shared_ptr<Connection> connection) {
  const uint64_t serial = connection->serial();
  if (Watch(connection->fd(), EPOLLIN, serial) != 0) {
    HOST_LOGE("connection of pid %d dropped: epoll: %s", connection->peer().pid, std::strerror(errno));
    connection->Shut();
    home_->Post(LoopNotice{LoopNotice::kConnectionClosed, connection->peer().pid, serial});
    return;  // ~Connection reports it gone
  }
  connections_.try_emplace(serial, std::move(connection), stats_);
}

void ConnectionThread::WaitWritable(uint64_t serial) {
  auto it = connections_.find(serial);
  if (it == connections_.end() || !writeWaiting_.insert(serial).second) return;
  if (handedOver_.count(serial) != 0) {
    Watch(it->second.connection()->fd(), EPOLLOUT, serial);  // not watched while the worker reads it
  } else {
    Rewatch(it->second.connection()->fd(), EPOLLOUT, serial);
  }
}

void ConnectionThread::HandOver(uint64_t serial) {
  auto it = connections_.find(serial);
  if (it == connections_.end()) return;
  handedOver_.insert(serial);
  // Never again watched for reading while the worker has it: not even a
  // hang-up may make this thread take a record meant for the worker.
  Unwatch(it->second.connection()->fd());
  home_->Post(LoopNotice{LoopNotice::kHandOver, it->second.connection()->peer().pid, serial, it->second.connection()});
}

void ConnectionThread::TakeBack(uint64_t serial) {
  auto it = connections_.find(serial);
  if (it == connections_.end() || handedOver_.erase(serial) == 0) return;
  if (closedAll_) {
    CloseConnection(serial);
    return;
  }
  if (writeWaiting_.count(serial) != 0) return;  // watched for writing already; reading follows the flush
  if (Watch(it->second.connection()->fd(), EPOLLIN, serial) != 0) CloseConnection(serial);
}

int ConnectionThread::CloseStalled() {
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

bool ConnectionThread::AnyBacklogged() {
  for (uint64_t serial : writeWaiting_) {
    auto it = connections_.find(serial);
    if (it != connections_.end() && it->second.backlogged()) return true;
  }
  return false;
}

void ConnectionThread::ServeConnection(uint64_t serial) {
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
    if (handedOver_.count(serial) != 0) {
      Unwatch(it->second.connection()->fd());
      return;
    }
    Rewatch(it->second.connection()->fd(), EPOLLIN, serial);
  }
  if (handedOver_.count(serial) != 0) return;
  for (int i = 0; i < kRecordsPerWake; ++i) {
    it = connections_.find(serial);
    if (it == connections_.end()) return;
    RequestIntake& intake = it->second;
    if (intake.backlogged()) {
      WaitWritable(serial);
      return;
    }
    auto refusal = refuseNext_.find(serial);
    if (refusal == refuseNext_.end() && dispatcher_->HandsOverCalls() && !refusing_->load()) {
      std::string name;
      const IntakeStep peeked = intake.Peek(&buffer_, &name);
      if (peeked == IntakeStep::kIdle) return;
      if (peeked == IntakeStep::kRequest && dispatcher_->HandsOver(dispatcher_->Find(name))) {
        HandOver(serial);
        return;
      }
    }
    Request request;
    IntakeStep step = intake.Read(&buffer_, &request);
    bool heldHere = false;
    if (step == IntakeStep::kRequest && refusal != refuseNext_.end()) {
      const Refusal refused = refusal->second;
      refuseNext_.erase(refusal);
      request.fds.clear();
      char reason[96];
      if (refused.code == rpc::kRpcTooManyCalls && refused.perUser) {
        std::snprintf(reason, sizeof(reason), "%d worker processes of uid %u run (--max-workers-per-user)",
                      refused.workers, static_cast<unsigned>(intake.connection()->peer().uid));
      } else if (refused.code == rpc::kRpcTooManyCalls) {
        std::snprintf(reason, sizeof(reason), "%d worker processes run (--max-workers)", refused.workers);
      } else {
        std::snprintf(reason, sizeof(reason), "no worker process could be started for it");
      }
      step = intake.Refuse(request.record, refused.code, reason);
    } else if (step == IntakeStep::kRequest) {
      step = Dispatch(intake, std::move(request));
      heldHere = held_.has_value() && held_->ticket.connection() == intake.connection();
    }
    buffer_.message.fds.clear();  // whatever was not passed on to a call
    switch (step) {
      case IntakeStep::kRequest:
      case IntakeStep::kNext:
        // A call to run in place ends this connection's reading: the look
        // at epoll before it runs reports the connection again if more has
        // come (the socket is watched level-triggered), which spares the
        // read that would only find the socket empty.
        if (heldHere) return;
        break;
      case IntakeStep::kIdle:
        return;
      case IntakeStep::kClose:
        CloseConnection(serial);
        return;
    }
  }
}

IntakeStep ConnectionThread::Dispatch(RequestIntake& intake, Request request) {
  const char* reason = nullptr;
  int32_t code = 0;
  rpc::IRpcRequestHandler* handler = nullptr;
  std::optional<Dispatcher::PendingCall> call;
  if (refusing_->load()) {
    reason = "the host is shutting down";
    code = rpc::kRpcShuttingDown;
  } else if ((handler = dispatcher_->Find(request.record.name)) == nullptr) {
    reason = "no handler of that name";
    code = rpc::kRpcNoHandler;
  } else {
    CallTicket::Refusal refused = CallTicket::Refusal::kNone;
    call = dispatcher_->Accept(intake.connection(), handler, request, limits_, &refused);
    if (refused == CallTicket::Refusal::kTooManyCalls) {
      reason = "too many calls in flight";
      code = rpc::kRpcTooManyCalls;
    } else if (refused == CallTicket::Refusal::kTooManyFds) {
      reason = "too many descriptors held by calls in flight (--max-fds)";
      code = rpc::kRpcTooManyCalls;
    }
  }
  if (reason != nullptr) {
    request.fds.clear();  // none of them is passed on
    return intake.Refuse(request.record, code, reason);
  }
  // The client's next request is likely to follow this call's answer soon.
  spinArmed_ = true;
  // A call whose client's share of the threads is taken is never held
  // here: it waits in its client's queue (Dispatcher::Queue).
  if (!standbyIdle_.load() || !dispatcher_->ReadyHere(*call)) {
    dispatcher_->Queue(std::move(*call));
  } else {
    // The last call of the wake-up runs in place; the one held so far goes
    // to a worker.
    if (held_.has_value()) dispatcher_->Queue(std::move(*held_));
    held_ = std::move(call);
  }
  return IntakeStep::kNext;
}

void ConnectionThread::CloseConnection(uint64_t serial) {
  auto it = connections_.find(serial);
  if (it == connections_.end()) return;
  std::shared_ptr<Connection> connection = it->second.connection();
  connections_.erase(it);
  writeWaiting_.erase(serial);
  handedOver_.erase(serial);
  refuseNext_.erase(serial);
  Unwatch(connection->fd());
  connection->Shut();
  // Posted while this thread still holds the connection, so the accepting
  // thread hears of the close before it hears that the connection is gone.
  home_->Post(LoopNotice{LoopNotice::kConnectionClosed, connection->peer().pid, serial});
  // Running calls may still hold the connection; the last one to let go
  // reports it gone.
}

void ConnectionThread::CloseAll() {
  closedAll_ = true;
  std::vector<uint64_t> serials;
  // A worker process closes the connections it reads once its own calls
  // have been answered (it was told of the stop); this thread closes them
  // when it hears of that (kClose) or when they come back.
  for (const auto& entry : connections_) {
    if (handedOver_.count(entry.first) == 0) serials.push_back(entry.first);
  }
  for (uint64_t serial : serials) CloseConnection(serial);
}

}  // namespace host
}  // namespace krel
