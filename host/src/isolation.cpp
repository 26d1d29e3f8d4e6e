/*
 * Forwards clients' calls to one worker process per client and routes the answers and events back.
 * Submit and EndClient change the worker table under mu_ and write to the eventfd when the thread
 * in Run has something to do. Each turn of Run handles a batch of epoll events, spawns the workers
 * still in kStarting, then lets Tend flush outboxes, enforce time bounds and compute the next
 * epoll timeout. A worker moves from kStarting to kRunning to kEnding, though it can die at any
 * point once spawned, and Reap then answers what it left. Finish runs without mu_ held, since it
 * sends on client connections.
 */
#include "isolation.h"

#include <sys/epoll.h>
#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "host_log.h"
#include "krel/rpc/rpc_socket.h"

namespace krel {
namespace host {

namespace {

// epoll tags: the worker's serial and which of its descriptors.
constexpr uint64_t kWakeTag = 0;
enum TagKind : uint64_t { kChannel = 0, kOutput = 1, kPidfd = 2, kClientPidfd = 3 };
// Packs both values into epoll's 64-bit data: serial 3 with kPidfd gives 3 << 2 | 2 = 14, and Run
// gets them back as 14 >> 2 = 3 and 14 & 3 = 2. Serials start at 1, so the smallest worker tag is
// 4 and none equals kWakeTag. A fifth kind would need a wider shift and mask.
uint64_t Tag(uint64_t serial, TagKind kind) { return serial << 2 | kind; }

class WorkerServedHandler : public rpc::IRpcRequestHandler {
 public:
  int Execute(int, int, const std::vector<rpc::RpcHandle>&, std::vector<rpc::RpcHandle>&) override { return 1; }
  void OnClientDie(int) override {}
  int GetModuleID() const override { return 0; }
  int SetListener(int, const std::vector<rpc::RpcHandle>&, std::shared_ptr<rpc::IRPCListener>) override { return 1; }
  int DestroyFd(std::vector<rpc::RpcHandle>& handles) override {
    handles.clear();
    return 0;
  }
};

// Rounds up, because duration_cast truncates: 1.4 ms left gives 1 + 1 = 2. Rounding down would let
// epoll_wait return just before the bound and spin with a timeout of 0 until it passed.
int MillisecondsUntil(std::chrono::steady_clock::time_point when, std::chrono::steady_clock::time_point now) {
  if (when <= now) return 0;
  return static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(when - now).count()) + 1;
}

}  // namespace

std::vector<NamedHandler> WorkerServedHandlers(const std::vector<std::string>& names) {
  std::vector<NamedHandler> handlers;
  for (const std::string& name : names) handlers.push_back(NamedHandler{name, std::make_unique<WorkerServedHandler>()});
  return handlers;
}

// Opens no descriptor and starts no thread; Start does both. buffer_ has room for one record of
// the largest size and is shared by all workers, which works because one thread does all the
// receiving.
Isolation::Isolation(const HostOptions& options, int threads, HostStats* stats)
    : options_(options),
      threads_(threads),
      executable_(ThisExecutable()),
      stats_(stats),
      buffer_(rpc::kRpcMaxRecordSize) {}

Isolation::~Isolation() { Stop(); }

Status Isolation::Start() {
  epoll_.reset(epoll_create1(EPOLL_CLOEXEC));
  wake_.reset(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!epoll_.valid() || !wake_.valid()) return SystemError("cannot set up the worker epoll", errno);
  Watch(wake_.get(), EPOLLIN, kWakeTag);
  // Set only once both descriptors exist, so that after a failed Start, Stop and the destructor
  // return without writing to the eventfd or joining.
  started_ = true;
  thread_ = std::thread([this] { Run(); });
  return Status();
}

// Wakes add up in the eventfd's counter, so several before the thread's next read cost one turn.
// The result can be ignored: the write would block only with the counter at its maximum, and then
// the descriptor is readable anyway.
void Isolation::Wake() {
  const uint64_t one = 1;
  ssize_t written = write(wake_.get(), &one, sizeof(one));
  (void)written;
}

void Isolation::Watch(int fd, uint32_t events, uint64_t tag) {
  epoll_event event{};
  event.events = events;
  event.data.u64 = tag;
  epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, fd, &event);
}

void Isolation::Rewatch(int fd, uint32_t events, uint64_t tag) {
  epoll_event event{};
  event.events = events;
  event.data.u64 = tag;
  epoll_ctl(epoll_.get(), EPOLL_CTL_MOD, fd, &event);
}

// Counts table entries, so a worker that is still to be spawned is included, just as it is in
// Submit's check against maxWorkers.
int Isolation::Workers() const {
  MutexLock lock(&mu_);
  return static_cast<int>(workers_.size());
}

std::map<pid_t, pid_t> Isolation::WorkerPids() const {
  MutexLock lock(&mu_);
  std::map<pid_t, pid_t> pids;
  // An ended client's worker stays kRunning until its outbox is empty, so two running workers can
  // share a client pid for a while. Serials ascend in the map, so the newer one overwrites the
  // older.
  for (const auto& [serial, worker] : workers_) {
    if (worker->state == State::kRunning) pids[worker->client] = worker->process.pid();
  }
  return pids;
}

void Isolation::Submit(CallTicket ticket, Request request, std::chrono::steady_clock::time_point queued) {
  const pid_t pid = ticket.connection()->peer().pid;
  int refusedWith = 0;  // the workers running when the call is refused
  bool wake = false;
  {
    MutexLock lock(&mu_);
    std::shared_ptr<Worker> worker;
    auto current = byClient_.find(pid);
    // Each byClient_ entry names a worker present in workers_, because both are erased under one
    // hold of mu_. Without that rule, operator[] would insert a null worker here.
    if (current != byClient_.end()) worker = workers_[current->second];
    // The bound applies only to clients without a worker. Workers that are starting or ending
    // count too. Stop sets stopping_ and clears byClient_ under one lock, so no worker is created
    // after it.
    if (worker == nullptr && (stopping_ || static_cast<int>(workers_.size()) >= options_.isolation.maxWorkers)) {
      refusedWith = static_cast<int>(workers_.size());
      // The sign carries whether to log: with 8 workers, 8 means refuse and log, -9 means refuse
      // silently. Logging and answering both wait until mu_ is released.
      if (!WorthLogging(++refusals_)) refusedWith = -refusedWith - 1;
    } else {
      if (worker == nullptr) {
        worker = std::make_shared<Worker>();
        worker->serial = nextSerial_++;
        worker->client = pid;
        workers_[worker->serial] = worker;
        byClient_[pid] = worker->serial;
        wake = true;  // Isolation's thread spawns it
      }
      const uint64_t id = nextId_++;
      Outgoing out;
      out.id = id;
      rpc::RpcRecord forwarded = request.record;
      // Clients choose their own call ids, which may coincide, so the worker sees an id unique
      // within this Isolation. If a client's call 7 goes out as 42, the worker's answer to 42
      // finds the PendingCall, whose record still says 7 for the reply.
      forwarded.callId = id;
      rpc::EncodeRpcRecord(forwarded, &out.bytes).IgnoreError();  // a checked record encodes
      out.fds = std::move(request.fds);
      if (request.record.kind == rpc::kRpcSetListener) {
        // Listeners whose connection no longer exists are dropped whenever a new one is set, so a
        // client that reconnects repeatedly does not grow the map without end.
        for (auto it = worker->listeners.begin(); it != worker->listeners.end();) {
          it = it->second.connection.expired() ? worker->listeners.erase(it) : std::next(it);
        }
        worker->listeners[id] = Listener{ticket.connection(), request.record.name};
      }
      // The call is entered before it is posted, because PostLocked looks it up by id to release
      // the ticket's descriptors. The ticket is moved from here on, so the listener above had to
      // take its connection first.
      worker->calls[id] = PendingCall{std::move(ticket), std::move(request.record), queued};
      // PostLocked has to stand on the left of the ||. With wake first, a new worker's call would
      // short-circuit past it and never reach the outbox.
      wake = !PostLocked(*worker, std::move(out)) || wake;
    }
  }
  if (wake) Wake();
  if (refusedWith != 0) {
    if (refusedWith > 0) {
      HOST_LOGE("call of [%s] from pid %d refused: %d worker processes run (--max-workers)",
                request.record.name.c_str(), pid, refusedWith);
    }
    Refuse(std::move(ticket), std::move(request), queued, rpc::kRpcTooManyCalls);
  }
}

// Sends directly only when nothing is queued, so that records reach the worker in the order they
// were posted. A record that fails to go out is queued even after a hard error: it stays in the
// outbox until Reap clears it. A caller on another thread must call Wake on false, since only
// Isolation's thread flushes.
bool Isolation::PostLocked(Worker& worker, Outgoing out) {
  if (worker.state == State::kRunning && worker.outbox.empty() && worker.channelOpen) {
    std::vector<int> fds;
    for (const UniqueFd& fd : out.fds) fds.push_back(fd.get());
    const int sent =
        rpc::SendRpcMessage(worker.process.channel(), out.bytes.data(), out.bytes.size(), fds.data(), fds.size(), 0);
    if (sent == 0) {
      out.fds.clear();
      SentFds(worker, out.id);
      return true;
    }
    // Not EAGAIN: the worker is ending or broken, and its death answers
    // the call.
    if (sent != -EAGAIN) worker.process.Kill();
  }
  // The stall clock starts when the outbox turns non-empty. Later records must not reset it, or a
  // steady stream of calls would keep a stuck worker alive.
  if (worker.outbox.empty()) worker.stalledSince = std::chrono::steady_clock::now();
  worker.outbox.push_back(std::move(out));
  return false;
}

void Isolation::ClearOutbox(std::map<uint64_t, PendingCall>& calls, Worker& worker) {
  // The outbox's descriptors close here, so they stop counting against
  // their connections now, not when the calls are answered after the lock.
  for (auto& [id, call] : calls) call.ticket.ReleaseFds();
  worker.outbox.clear();
}

void Isolation::SentFds(Worker& worker, uint64_t id) {
  auto call = worker.calls.find(id);
  // A notice carries id 0, and call ids start at 1, so a notice finds no call here.
  if (call != worker.calls.end()) call->second.ticket.ReleaseFds();
}

void Isolation::Refuse(CallTicket ticket, Request request, std::chrono::steady_clock::time_point queued, int32_t code) {
  // The descriptors are closed before the ticket stops counting them, so the connection's count
  // never falls below what is really open.
  request.fds.clear();
  ticket.ReleaseFds();
  Finish(PendingCall{std::move(ticket), std::move(request.record), queued}, code, {}, {});
}

void Isolation::Finish(PendingCall call, int32_t code, std::vector<UniqueFd> fds, const std::vector<uint32_t>& sizes) {
  const rpc::RpcRecord& record = call.record;
  const bool isCall = record.kind == rpc::kRpcCall;
  stats_->CallFinished(call.ticket.connection()->peer().pid, record.name, isCall ? record.code : kListenerCommand, code,
                       std::chrono::steady_clock::now() - call.queued);
  auto replies = std::make_shared<std::vector<UniqueFd>>(std::move(fds));
  // Only a call's reply passes descriptors on. Any that came with a listener reply stay in
  // `replies` and close with it.
  std::vector<rpc::RpcHandle> handles(isCall ? replies->size() : 0);
  for (size_t i = 0; i < handles.size(); ++i) {
    handles[i].fd = (*replies)[i].get();
    handles[i].size = i < sizes.size() ? sizes[i] : 0;
  }
  // The handles hold bare descriptor numbers, so the callback shares ownership of `replies` and
  // closes them when the connection releases the answer. Passing the client's own record gives the
  // reply the id the client knows.
  call.ticket.Answer(isCall ? rpc::kRpcReply : rpc::kRpcListenerReply, record, code, handles,
                     [replies] { replies->clear(); });
}

void Isolation::EndClient(pid_t pid, std::function<void()> ended) {
  {
    MutexLock lock(&mu_);
    auto current = byClient_.find(pid);
    if (current != byClient_.end()) {
      std::shared_ptr<Worker>& worker = workers_[current->second];
      // Unmapped at once, so a later call from the same pid, perhaps reused by a new process,
      // starts a fresh worker while this one ends. A second EndClient for the pid finds nothing
      // and runs its callback straight away.
      byClient_.erase(current);
      worker->endWanted = true;
      worker->ended.push_back(std::move(ended));
      // A moved-from std::function has an unspecified state, so it is emptied explicitly; the test
      // below relies on that to tell whether the worker took the callback.
      ended = nullptr;
    }
  }
  if (ended) {
    ended();
  } else {
    Wake();
  }
}

void Isolation::Stop() {
  if (!started_) return;
  {
    MutexLock lock(&mu_);
    stopping_ = true;
    // Workers still in kStarting are marked too: they are spawned, get their queued calls and only
    // then are ended by Tend. Run leaves its loop once the table is empty.
    for (auto& [serial, worker] : workers_) worker->endWanted = true;
    byClient_.clear();
  }
  Wake();
  if (thread_.joinable()) thread_.join();
  started_ = false;
}

void Isolation::Run() {
  epoll_event events[64];
  int timeout = -1;
  for (;;) {
    // When a signal interrupts the wait, count is -1 and the event loop is skipped, but
    // StartWorkers and Tend still run.
    const int count = epoll_wait(epoll_.get(), events, 64, timeout);
    for (int i = 0; i < count; ++i) {
      const uint64_t tag = events[i].data.u64;
      if (tag == kWakeTag) {
        // Reading resets the counter; otherwise the level-triggered descriptor would stay ready
        // and the loop would spin. The work behind the wake is found by StartWorkers and Tend
        // after the batch.
        uint64_t value = 0;
        ssize_t got = read(wake_.get(), &value, sizeof(value));
        (void)got;
        continue;
      }
      std::shared_ptr<Worker> worker;
      {
        MutexLock lock(&mu_);
        // Looking up by serial lets a stale event miss: if Reap removed the worker earlier in this
        // batch, its remaining events find nothing. The shared_ptr keeps the worker alive while
        // its handler erases it from the table.
        auto found = workers_.find(tag >> 2);
        if (found != workers_.end()) worker = found->second;
      }
      if (worker == nullptr) continue;
      switch (static_cast<TagKind>(tag & 3)) {
        case kChannel:
          if ((events[i].events & EPOLLOUT) != 0) {
            MutexLock lock(&mu_);
            Flush(*worker);
          }
          if ((events[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR)) != 0) ReadChannel(worker);
          break;
        case kOutput:
          ReadOutput(*worker, false);
          break;
        case kPidfd:
          Reap(worker);
          break;
        case kClientPidfd: {
          MutexLock lock(&mu_);
          worker->clientExited = true;
          worker->clientExitedAt = std::chrono::steady_clock::now();
          // The pidfd of an exited process stays readable, so leaving it watched would wake the
          // loop without pause.
          worker->clientPidfd.reset();  // leaves the epoll set
          break;
        }
      }
    }
    StartWorkers();
    timeout = Tend();
    MutexLock lock(&mu_);
    if (stopping_ && workers_.empty()) break;
  }
}

void Isolation::StartWorkers() {
  std::vector<std::shared_ptr<Worker>> starting;
  {
    MutexLock lock(&mu_);
    for (auto& [serial, worker] : workers_) {
      if (worker->state == State::kStarting) starting.push_back(worker);
    }
  }
  for (const std::shared_ptr<Worker>& worker : starting) {
    const auto began = std::chrono::steady_clock::now();
    // Spawning happens without mu_, so Submit can go on queueing calls for this worker meanwhile.
    // Only this thread changes a worker's state, so it is still kStarting when the lock is taken
    // again.
    StatusOr<WorkerProcess> spawned = WorkerProcess::Spawn(executable_, options_, threads_, worker->client, false);
    std::map<uint64_t, PendingCall> calls;
    std::vector<std::function<void()>> ended;
    {
      MutexLock lock(&mu_);
      if (spawned.ok()) {
        worker->process = std::move(spawned).value();
        worker->state = State::kRunning;
        worker->channelOpen = true;
        worker->outputOpen = true;
        Watch(worker->process.channel(), EPOLLIN, Tag(worker->serial, kChannel));
        Watch(worker->process.output(), EPOLLIN, Tag(worker->serial, kOutput));
        Watch(worker->process.pidfd(), EPOLLIN, Tag(worker->serial, kPidfd));
        worker->clientPidfd.reset(static_cast<int>(syscall(SYS_pidfd_open, worker->client, 0)));
        // Without a pidfd, for instance because the client has already exited, the bound on calls
        // outliving their client does not apply, and the worker is ended through EndClient or
        // Stop.
        if (worker->clientPidfd.valid()) {
          fcntl(worker->clientPidfd.get(), F_SETFD, FD_CLOEXEC);
          Watch(worker->clientPidfd.get(), EPOLLIN, Tag(worker->serial, kClientPidfd));
        }
        // Sends what was queued during the spawn. The state, channelOpen and the channel's Watch
        // must come first: Flush does nothing while the worker is starting, and Rewatch can modify
        // only a descriptor already in the epoll set.
        Flush(*worker);
      } else {
        calls = std::move(worker->calls);
        ended = std::move(worker->ended);
        ClearOutbox(calls, *worker);
        workers_.erase(worker->serial);
        auto current = byClient_.find(worker->client);
        // The pid may already belong to a newer worker. If serial 3 was ended and serial 5 now
        // serves the same pid, removing 3 must leave the entry for 5 alone.
        if (current != byClient_.end() && current->second == worker->serial) byClient_.erase(current);
      }
    }
    if (!spawned.ok()) {
      HOST_LOGE("no worker for client %d: %s; its %zu calls answered %d", worker->client,
                spawned.status().message().c_str(), calls.size(), rpc::kRpcWorkerEnded);
      for (auto& [id, call] : calls) Finish(std::move(call), rpc::kRpcWorkerEnded, {}, {});
      for (std::function<void()>& job : ended) job();
      continue;
    }
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - began);
    HOST_LOGI("worker %d started for client %d (spawned in %lld us)", worker->process.pid(), worker->client,
              static_cast<long long>(micros.count()));
  }
}

void Isolation::Flush(Worker& worker) {
  while (!worker.outbox.empty() && worker.state != State::kStarting && worker.channelOpen) {
    Outgoing& out = worker.outbox.front();
    std::vector<int> fds;
    for (const UniqueFd& fd : out.fds) fds.push_back(fd.get());
    const int sent =
        rpc::SendRpcMessage(worker.process.channel(), out.bytes.data(), out.bytes.size(), fds.data(), fds.size(), 0);
    if (sent == -EAGAIN) break;
    if (sent != 0) {
      worker.process.Kill();  // its death answers what it was sent
      break;
    }
    // `out` refers to the front element, so its id is copied before the pop destroys it.
    const uint64_t id = out.id;
    worker.outbox.pop_front();  // the descriptors close with it
    SentFds(worker, id);
    // Each record sent restarts the clock, so stallMs limits the time without progress, not the
    // time to drain the whole outbox.
    worker.stalledSince = std::chrono::steady_clock::now();
  }
  // EPOLLOUT is watched only while records wait; a channel with room is always writable and would
  // wake the loop endlessly. writeWatched remembers the current setting, so epoll is told only
  // about changes.
  const bool wantWrite = !worker.outbox.empty() && worker.state != State::kStarting && worker.channelOpen;
  if (wantWrite != worker.writeWatched && worker.channelOpen && worker.state != State::kStarting) {
    Rewatch(worker.process.channel(), EPOLLIN | (wantWrite ? EPOLLOUT : 0u), Tag(worker.serial, kChannel));
    worker.writeWatched = wantWrite;
  }
}

void Isolation::ReadChannel(const std::shared_ptr<Worker>& worker) {
  if (!worker->channelOpen) return;
  for (;;) {
    rpc::RpcMessage message;
    const int got = rpc::ReceiveRpcMessage(worker->process.channel(), buffer_.data(), buffer_.size(), &message);
    if (got == -EAGAIN) return;
    rpc::RpcRecord record;
    // A usable message parses as a record and carries exactly one size per descriptor; the
    // indexing of sizes[i] below depends on that.
    if (got == 1 && rpc::ParseRpcRecord(buffer_.data(), message.length, &record).ok() &&
        record.sizes.size() == message.fds.size()) {
      if (record.kind == rpc::kRpcEvent) {
        std::weak_ptr<Connection> target;
        {
          MutexLock lock(&mu_);
          auto found = worker->listeners.find(record.callId);
          if (found != worker->listeners.end()) target = found->second.connection;
        }
        std::shared_ptr<Connection> connection = target.lock();
        if (connection != nullptr) {
          std::vector<rpc::RpcHandle> handles(message.fds.size());
          for (size_t i = 0; i < handles.size(); ++i) {
            handles[i].fd = message.fds[i].get();
            handles[i].size = record.sizes[i];
          }
          connection->SendEvent(record.name, record.code, handles);
        }
        const bool gone = connection == nullptr || !connection->open();
        // Dropped before mu_ is taken, so that a Connection whose last reference this was is not
        // destroyed under the lock.
        connection.reset();
        if (gone) {
          // The connection is gone (or shut): the listener's later events
          // fail in the worker, as they would in the host.
          MutexLock lock(&mu_);
          // Only the event that actually removes the listener sends the notice. Further events
          // already on their way find no entry, so the worker is told once.
          if (worker->listeners.erase(record.callId) != 0) {
            rpc::RpcRecord notice;
            notice.kind = rpc::kRpcListenerReply;
            notice.callId = record.callId;
            notice.code = 1;
            notice.name = record.name;
            Outgoing out;
            rpc::EncodeRpcRecord(notice, &out.bytes).IgnoreError();
            // This already is Isolation's thread, so instead of a Wake, Flush arms EPOLLOUT for
            // the queued notice directly.
            if (!PostLocked(*worker, std::move(out))) Flush(*worker);
          }
        }
        continue;  // the event's descriptors close here
      }
      PendingCall call;
      bool found = false;
      {
        MutexLock lock(&mu_);
        // Taking the call out of the map ensures that it is answered once. A second answer with
        // the same id, or one with an unknown id, finds nothing and is dropped along with its
        // descriptors.
        auto pending = worker->calls.find(record.callId);
        if (pending != worker->calls.end()) {
          call = std::move(pending->second);
          worker->calls.erase(pending);
          found = true;
          // A listener the worker refused gets no events, so its entry, stored under the same id,
          // goes too.
          if (record.kind == rpc::kRpcListenerReply && record.code != 0) worker->listeners.erase(record.callId);
        }
      }
      if (found) Finish(std::move(call), record.code, std::move(message.fds), record.sizes);
      continue;
    }
    if (got == 1) {
      // A worker that garbles its channel cannot be trusted with the calls.
      HOST_LOGE("worker %d (client %d) sent an unusable record: killed", worker->process.pid(), worker->client);
    }
    // The end of the channel, or an error: the worker cannot serve any more.
    // One that was asked to end is given its bound to exit (its channel
    // closes as it exits); the pidfd tells when it has.
    MutexLock lock(&mu_);
    worker->channelOpen = false;
    if (worker->state != State::kEnding || got == 1) worker->process.Kill();
    // Closed under mu_, because PostLocked may use the channel from other threads. With
    // channelOpen false, later calls just queue, and Reap answers them.
    worker->process.CloseChannel();
    return;
  }
}

void Isolation::ReadOutput(Worker& worker, bool all) {
  // Isolation's thread alone reads the output and its line.
  char chunk[4096];
  const std::string prefix =
      "worker " + std::to_string(worker.process.pid()) + " (client " + std::to_string(worker.client) + "): ";
  // Without `all`, at most 16 reads of 4096 bytes (64 KiB) happen per event, so a worker that
  // prints heavily cannot hold up the others; epoll reports the rest again. Reap passes `all` to
  // read on until the pipe ends or is empty.
  for (int rounds = 0; worker.outputOpen && (all || rounds < 16); ++rounds) {
    const ssize_t got = read(worker.process.output(), chunk, sizeof(chunk));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && errno == EAGAIN) break;
    if (got > 0) worker.line.append(chunk, static_cast<size_t>(got));
    size_t newline;
    // A piece is written when a newline is found, when 4096 bytes have gathered without one, or
    // when the output ends with text left over. From "ab\ncd", "ab\n" is written and "cd" waits. A
    // cut piece gets its own newline, and what follows it gets the prefix again.
    while ((newline = worker.line.find('\n')) != std::string::npos || worker.line.size() >= 4096 ||
           (got <= 0 && !worker.line.empty())) {
      const size_t length = newline == std::string::npos ? worker.line.size() : newline + 1;
      std::string text = prefix + worker.line.substr(0, length);
      if (text.back() != '\n') text += '\n';
      worker.line.erase(0, length);
      ssize_t written = write(STDERR_FILENO, text.data(), text.size());
      (void)written;
    }
    if (got <= 0) {
      MutexLock lock(&mu_);
      worker.outputOpen = false;
      worker.process.CloseOutput();
    }
  }
}

void Isolation::Reap(const std::shared_ptr<Worker>& worker) {
  int status = 0;
  {
    MutexLock lock(&mu_);
    if (!worker->process.Reap(&status)) return;
  }
  // What it wrote and answered before it ended comes first.
  ReadChannel(worker);
  ReadOutput(*worker, true);
  std::map<uint64_t, PendingCall> calls;
  std::vector<std::function<void()>> ended;
  bool asked;
  {
    MutexLock lock(&mu_);
    asked = worker->state == State::kEnding;
    calls = std::move(worker->calls);
    ended = std::move(worker->ended);
    ClearOutbox(calls, *worker);
    worker->listeners.clear();
    worker->channelOpen = false;
    worker->process.CloseChannel();
    worker->process.CloseOutput();
    workers_.erase(worker->serial);
    auto current = byClient_.find(worker->client);
    if (current != byClient_.end() && current->second == worker->serial) byClient_.erase(current);
  }
  // Exit status 0 is an ordinary end only if the worker was asked to end; one that exits with 0 by
  // itself is logged as an error.
  const bool clean = asked && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  if (clean) {
    HOST_LOGI("worker %d of client %d ended", worker->process.pid(), worker->client);
  } else {
    HOST_LOGE("worker %d of client %d ended with %s; %zu calls in flight answered %d", worker->process.pid(),
              worker->client, DescribeWaitStatus(status).c_str(), calls.size(), rpc::kRpcWorkerEnded);
  }
  for (auto& [id, call] : calls) Finish(std::move(call), rpc::kRpcWorkerEnded, {}, {});
  // The callbacks come after the client's last calls are answered, and run without mu_ held.
  for (std::function<void()>& job : ended) job();
}

int Isolation::Tend() {
  const auto now = std::chrono::steady_clock::now();
  int timeout = -1;
  // Keeps the smallest wait: bounds 5000 and 1200 ms away give 1200. The -1 it starts from means
  // no bound, so epoll_wait sleeps until an event.
  auto sooner = [&timeout, now](std::chrono::steady_clock::time_point when) {
    const int wait = MillisecondsUntil(when, now);
    if (timeout < 0 || wait < timeout) timeout = wait;
  };
  MutexLock lock(&mu_);
  for (auto& [serial, worker] : workers_) {
    if (worker->state == State::kStarting) continue;
    // Records queued by Submit on another thread have not armed EPOLLOUT, which only Flush does;
    // without this they would wait unnoticed.
    if (!worker->outbox.empty() && !worker->writeWatched) Flush(*worker);
    // The channel is ended only after the outbox drains, so calls submitted before EndClient or
    // Stop still reach the worker.
    if (worker->endWanted && worker->state == State::kRunning && worker->outbox.empty()) {
      worker->process.EndChannel();
      worker->state = State::kEnding;
      worker->deadline = now + std::chrono::milliseconds(options_.isolation.stopTimeoutMs);
    }
    if (worker->state == State::kEnding && worker->process.running()) {
      if (now >= worker->deadline) {
        HOST_LOGE("worker %d of client %d did not end within %d ms of its client: killed", worker->process.pid(),
                  worker->client, options_.isolation.stopTimeoutMs);
        worker->process.Kill();
        // Moving the deadline an hour on keeps later turns from killing and logging again while
        // the pidfd has yet to report the exit.
        worker->deadline = now + std::chrono::hours(1);
      } else {
        sooner(worker->deadline);
      }
    }
    if (worker->clientExited && !worker->calls.empty() && worker->process.running()) {
      const auto limit = worker->clientExitedAt + std::chrono::milliseconds(options_.isolation.stopTimeoutMs);
      if (now >= limit) {
        HOST_LOGE("worker %d: client %d has exited and %zu of its calls still run after %d ms: killed",
                  worker->process.pid(), worker->client, worker->calls.size(), options_.isolation.stopTimeoutMs);
        worker->process.Kill();
        // Makes this kill happen once: the client's pidfd is already closed, so nothing sets the
        // flag again.
        worker->clientExited = false;
      } else {
        sooner(limit);
      }
    }
    if (!worker->outbox.empty() && worker->process.running()) {
      // With stallMs at 5000 and the last progress 2 s ago, the limit is 3 s away and the wait
      // becomes 3001 ms. Calls the worker has read but not answered are not in the outbox, so a
      // slow call does not count as a stall.
      const auto limit = worker->stalledSince + std::chrono::milliseconds(options_.limits.stallMs);
      if (now >= limit) {
        HOST_LOGE("worker %d of client %d left calls unread for %d ms: killed", worker->process.pid(), worker->client,
                  options_.limits.stallMs);
        worker->process.Kill();
        worker->stalledSince = now + std::chrono::hours(1);
      } else {
        sooner(limit);
      }
    }
  }
  return timeout;
}

}  // namespace host
}  // namespace krel
