/*
 * Keeps at most one current worker process per client pid and passes that client's connections to
 * it. HandOver finds or starts the worker and sends the connection's descriptor over a message
 * channel; what comes back arrives as epoll events in OnEvent, which reads the channel or, on the
 * pidfd, reaps the process. A kill elsewhere only signals: until the destructor, Reap alone takes
 * a worker out of the tables, answers its lost calls and returns its connections. Tend applies the
 * time bounds and tells the event loop how long it may sleep. The tables have no lock; just the
 * pid map copied by WorkerPids has one.
 */
#include "worker_set.h"

#include <signal.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>
#include <utility>

#include "host_log.h"
#include "krel/rpc/rpc_socket.h"

namespace krel {
namespace host {

namespace {

// The kind takes the low two bits of an epoll tag and the serial sits above them. Serial 5 with
// kPidfd gives 5 << 2 | 2 = 22 beside kWorkerTagBit; OnEvent gets back 22 >> 2 = 5 and 22 & 3 = 2.
// A new kind must fit in two bits.
enum TagKind : uint64_t { kChannel = 0, kPidfd = 2 };
uint64_t Tag(uint64_t serial, TagKind kind) { return kWorkerTagBit | serial << 2 | kind; }


// Rounds up, since the cast cuts off the fraction: 0.4 ms left gives 1 and 2.3 ms gives 3. Without
// the + 1, the last part of a millisecond would become a timeout of 0 and the loop would spin
// until the deadline.
int MillisecondsUntil(std::chrono::steady_clock::time_point when, std::chrono::steady_clock::time_point now) {
  if (when <= now) return 0;
  return static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(when - now).count()) + 1;
}

}  // namespace

// `stats` is still used by the destructor, so it must outlive this object. buffer_ has room for
// the largest record and its channel header, and is shared by the reads of all workers, one at a
// time.
WorkerSet::WorkerSet(const HostOptions& options, int threads, std::vector<std::string> names, HostStats* stats,
                     LoopInbox* home, Delegate* delegate)
    : options_(options),
      threads_(threads),
      names_(std::move(names)),
      executable_(ThisExecutable()),
      stats_(stats),
      home_(home),
      delegate_(delegate),
      buffer_(rpc::kRpcMaxRecordSize + kChannelHeaderSize) {
  // What a worker leaves behind comes to the host, which ends it.
  AdoptOrphans();
}

// All workers are signalled before the first is reaped, so they die side by side. Detach comes
// before the regions are freed, because the stats were given a plain pointer to each.
WorkerSet::~WorkerSet() {
  for (auto& [serial, worker] : workers_) {
    stats_->Detach(serial);
    worker->process.Kill();
  }
  workers_.clear();  // each reaped
  EndStrayChildren({});
}

// Returns a copy, so the caller can walk it while PublishPids replaces the map. It may be out of
// date by then.
std::map<pid_t, pid_t> WorkerSet::WorkerPids() const {
  MutexLock lock(&pidsMu_);
  return pids_;
}

// To be called after a change to workers_ or to a worker's state. Ending workers are left out, so
// an old worker cannot take the entry of a new one for the same client pid. The map is built
// before the lock is taken, and the old one is freed after it is released.
void WorkerSet::PublishPids() {
  std::map<pid_t, pid_t> pids;
  for (const auto& [serial, worker] : workers_) {
    if (worker->state == State::kRunning) pids[worker->client.pid] = worker->process.pid();
  }
  MutexLock lock(&pidsMu_);
  pids_.swap(pids);
}

// Counts workers that are still ending too: the number falls in Reap, not when the end is asked
// for.
int WorkerSet::WorkersOf(uid_t uid) const {
  auto it = byUid_.find(uid);
  return it == byUid_.end() ? 0 : it->second;
}

// Serials are counted up and not reused, so a late event for a reaped worker finds nothing instead
// of a newer worker.
WorkerSet::Worker* WorkerSet::FindSerial(uint64_t serial) {
  auto it = workers_.find(serial);
  return it == workers_.end() ? nullptr : it->second.get();
}

// Returns null when the region or the process cannot be made. Nothing has been entered in the
// tables or watched by then, so the caller only has to refuse the connection.
WorkerSet::Worker* WorkerSet::Start(const Peer& client) {
  const auto began = std::chrono::steady_clock::now();
  auto worker = std::make_unique<Worker>();
  worker->serial = nextSerial_++;
  worker->client = client;
  worker->region = std::make_unique<WorkerRegion>();
  worker->region->SetHandlerNames(names_);
  Status made = worker->region->Create();
  // A failed Create is carried on as the spawn's status, so the one check below covers both steps.
  // The region comes first because its descriptor goes to the new process.
  StatusOr<WorkerProcess> spawned =
      made.ok() ? WorkerProcess::Spawn(executable_, options_, threads_, client.pid, false, worker->region->fd())
                : StatusOr<WorkerProcess>(made);
  if (!spawned.ok()) {
    HOST_LOGE("no worker for client %d: %s; its call answered %d", client.pid, spawned.status().message().c_str(),
              rpc::kRpcWorkerEnded);
    return nullptr;
  }
  worker->region->CloseFd();  // the worker has its copy
  worker->process = std::move(spawned).value();
  const Peer channelPeer{client.pid, client.uid, client.gid};
  // kChannelSerialBit marks the serial as a channel's; WantWrite strips it to find the worker. The
  // last argument runs each job at once on the calling thread.
  worker->channel = std::make_shared<Connection>(home_, home_, worker->process.TakeChannel(), channelPeer,
                                                 kChannelSerialBit | worker->serial, kChannelBacklog,
                                                 [](std::function<void()> job) { job(); });
  worker->channelOpen = true;
  delegate_->Watch(worker->channel->fd(), EPOLLIN, Tag(worker->serial, kChannel));
  delegate_->Watch(worker->process.pidfd(), EPOLLIN, Tag(worker->serial, kPidfd));
  stats_->Attach(worker->serial, client.pid, worker->region.get());
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - began);
  HOST_LOGI("worker %d started for client %d (spawned in %lld us)", worker->process.pid(), client.pid,
            static_cast<long long>(micros.count()));
  // Taken before the move into workers_: the Worker stays where it is on the heap, so the pointer
  // remains good until Reap erases the entry.
  Worker* started = worker.get();
  byClient_[client.pid] = worker->serial;
  ++byUid_[client.uid];
  workers_.emplace(worker->serial, std::move(worker));
  PublishPids();
  return started;
}

// Passes the connection to its client's worker, starting one if there is none. A refusal is posted
// to the connection as a notice, and the connection is then not recorded here.
void WorkerSet::HandOver(const std::shared_ptr<Connection>& connection) {
  if (!connection->open()) return;  // closed meanwhile: its thread has let it go
  const Peer& peer = connection->peer();
  Worker* worker = nullptr;
  auto current = byClient_.find(peer.pid);
  if (current != byClient_.end()) worker = FindSerial(current->second);
  if (worker == nullptr || worker->state != State::kRunning) {
    int32_t refusal = 0;
    bool perUser = false;
    if (stopping_) {
      refusal = rpc::kRpcShuttingDown;
    } else if (worker != nullptr || size() >= options_.isolation.maxWorkers) {
      // A worker still ending belongs to an earlier process of this pid,
      // which the client table keeps apart; anything else is the bound.
      refusal = rpc::kRpcTooManyCalls;
    } else if (WorkersOf(peer.uid) >= MaxWorkersPerUser(options_.isolation)) {
      // The bound over all workers is tested first, so perUser is set just when the user's own
      // bound is the one that was met. With a bound of 4 and 4 workers of this uid, the notice
      // carries count 4.
      refusal = rpc::kRpcTooManyCalls;
      perUser = true;
    } else if ((worker = Start(peer)) == nullptr) {
      refusal = rpc::kRpcWorkerEnded;
    }
    if (refusal != 0) {
      LoopNotice refuse(LoopNotice::kRefuseNext, peer.pid, connection->serial());
      refuse.code = refusal;
      refuse.count = perUser ? WorkersOf(peer.uid) : size();
      refuse.perUser = perUser;
      delegate_->PostToConnection(std::move(refuse));
      return;
    }
  }
  // Recorded before the send: a message about this serial must find it, and if the send fails and
  // the worker is killed, Reap gives the connection back from this map.
  worker->connections[connection->serial()] = connection;
  ChannelMessage message;
  message.kind = ChannelKind::kHandOver;
  message.serial = connection->serial();
  Send(*worker, message, {connection->fd()});
}

// A failure kills the process but leaves the tables alone, so Stop can call this while it walks
// workers_. The pidfd event does the rest.
void WorkerSet::Send(Worker& worker, const ChannelMessage& message, const std::vector<int>& fds) {
  if (!worker.channelOpen) return;
  const int sent = worker.channel->SendMessage(EncodeChannelMessage(message), fds);
  // A channel that cannot carry the message: the worker cannot go on, and
  // its end takes its connections back.
  if (sent != 0) {
    HOST_LOGE("worker %d of client %d: channel failed (%s): killed", worker.process.pid(), worker.client.pid,
              sent < 0 ? std::strerror(-sent) : "no descriptor for a copy");
    worker.process.Kill();
  }
}

void WorkerSet::WantWrite(uint64_t channelSerial) {
  Worker* worker = FindSerial(channelSerial & ~kChannelSerialBit);
  if (worker == nullptr || !worker->channelOpen) return;
  // What did not fit stays queued, so the descriptor is watched for EPOLLOUT as well. OnEvent goes
  // back to EPOLLIN alone once the queue is empty.
  if (worker->channel->Flush() == Connection::FlushResult::kPending) {
    delegate_->Unwatch(worker->channel->fd());
    delegate_->Watch(worker->channel->fd(), EPOLLIN | EPOLLOUT, Tag(worker->serial, kChannel));
  }
}

// The worker is looked up by serial, not by pointer, so an event left over after its Reap is
// dropped here.
void WorkerSet::OnEvent(uint64_t tag, uint32_t events) {
  Worker* worker = FindSerial((tag & ~kWorkerTagBit) >> 2);
  if (worker == nullptr) return;
  switch (static_cast<TagKind>(tag & 3)) {
    case kChannel:
      if ((events & EPOLLOUT) != 0 && worker->channelOpen) {
        const Connection::FlushResult flushed = worker->channel->Flush();
        if (flushed == Connection::FlushResult::kEmpty) {
          delegate_->Unwatch(worker->channel->fd());
          delegate_->Watch(worker->channel->fd(), EPOLLIN, Tag(worker->serial, kChannel));
        } else if (flushed == Connection::FlushResult::kFailed) {
          worker->process.Kill();
        }
      }
      if ((events & (EPOLLIN | EPOLLHUP | EPOLLERR)) != 0) ReadChannel(*worker);
      break;
    case kPidfd:
      // Reap may free the worker, so nothing after this call may touch `worker`.
      Reap(*worker);
      break;
  }
}

void WorkerSet::ReadChannel(Worker& worker) {
  // At most 64 messages in a call, so that one busy worker cannot hold up the loop for the others.
  // channelOpen is tested each round.
  for (int rounds = 0; worker.channelOpen && rounds < 64; ++rounds) {
    rpc::RpcMessage message;
    const int got = rpc::ReceiveRpcMessage(worker.channel->fd(), buffer_.data(), buffer_.size(), &message);
    // Nothing more to read for now; the channel stays open.
    if (got == -EAGAIN) return;
    ChannelMessage parsed;
    if (got == 1 && !message.truncated && !message.controlTruncated &&
        ParseChannelMessage(buffer_.data(), message.length, &parsed).ok()) {
      OnMessage(worker, parsed, std::move(message.fds));
      continue;
    }
    if (got == 1) {
      // A worker that garbles its channel cannot be trusted with its client.
      HOST_LOGE("worker %d (client %d) sent an unusable message: killed", worker.process.pid(), worker.client.pid);
    }
    // The end of the channel, or an error: the worker cannot go on. One that
    // was asked to end is given its bound to exit; the pidfd tells when it
    // has.
    if (worker.state != State::kEnding || got == 1) worker.process.Kill();
    // From here Send, WantWrite and Tend leave the channel alone. The worker itself stays in the
    // tables until its process is reaped.
    worker.channelOpen = false;
    delegate_->Unwatch(worker.channel->fd());
    worker.channel->Shut();
    return;
  }
}

void WorkerSet::OnMessage(Worker& worker, const ChannelMessage& message, std::vector<UniqueFd> fds) {
  // The serial comes from the worker, so it is looked up among this worker's connections only: it
  // cannot name one of another client.
  auto it = worker.connections.find(message.serial);
  if (it == worker.connections.end()) return;  // the worker's, or one it gave back already
  switch (message.kind) {
    case ChannelKind::kClosed:
      // Only asks for the close. The entry stays until the worker sends kGone.
      delegate_->PostToConnection(LoopNotice{LoopNotice::kClose, worker.client.pid, message.serial});
      break;
    case ChannelKind::kGone:
      worker.connections.erase(it);  // the I/O thread may still hold it: then its close lets go last
      break;
    case ChannelKind::kAdmin:
      // The descriptors and the sizes must pair up: two sizes with one descriptor is dropped, and
      // the descriptors are closed with `fds`.
      if (message.record.sizes.size() != fds.size()) {
        HOST_LOGE("worker %d (client %d) passed on an admin call with %zu descriptors for %zu: dropped",
                  worker.process.pid(), worker.client.pid, fds.size(), message.record.sizes.size());
        break;
      }
      delegate_->ServeAdmin(it->second, message.record, std::move(fds));
      break;
    default:
      HOST_LOGE("worker %d (client %d) sent a message only the host sends: killed", worker.process.pid(),
                worker.client.pid);
      worker.process.Kill();
      break;
  }
}

// Does nothing while the process has not ended. Otherwise the order matters: last messages, lost
// calls, stats, connections, tables, and the delegate at the end.
void WorkerSet::Reap(Worker& worker) {
  int status = 0;
  if (!worker.process.Reap(&status)) return;
  // What it said before it ended comes first.
  ReadChannel(worker);
  // Read after the process has been reaped, when the worker can no longer start or finish a call
  // in the region.
  const std::vector<WorkerRegion::InFlightCall> left = worker.region->CallsLeft();
  // An exit with 0 is clean only if the end was asked for; a worker that exits with 0 while
  // kRunning is counted as WorkerEnd::kExit.
  const bool clean = worker.state == State::kEnding && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  // Copied because the log lines and WorkerEnded need them after `worker` is erased.
  const pid_t pid = worker.process.pid();
  const pid_t client = worker.client.pid;
  if (clean) {
    HOST_LOGI("worker %d of client %d ended", pid, client);
  } else {
    HOST_LOGE("worker %d of client %d ended with %s; %zu calls in flight answered %d", pid, client,
              DescribeWaitStatus(status).c_str(), left.size(), rpc::kRpcWorkerEnded);
    // The host's SIGKILL may reach a worker that had already ended (its
    // channel failed as it died): only the status says which came first.
    const bool killed = worker.process.killed() && WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
    stats_->WorkerEnded(killed ? WorkerEnd::kKilled : WIFSIGNALED(status) ? WorkerEnd::kSignal : WorkerEnd::kExit);
  }
  // Must come before workers_.erase, which frees the region the stats point to.
  stats_->Detach(worker.serial);
  for (const WorkerRegion::InFlightCall& call : left) {
    auto connection = worker.connections.find(call.connection);
    if (connection == worker.connections.end()) continue;  // not one of this client's
    const bool isCall = call.record.kind == rpc::kRpcCall;
    // A listener request is counted under kListenerCommand instead of its own code, and gets a
    // listener reply below.
    stats_->CallLost(client, call.record.name, isCall ? call.record.code : kListenerCommand, rpc::kRpcWorkerEnded);
    connection->second->Answer(isCall ? rpc::kRpcReply : rpc::kRpcListenerReply, call.record, rpc::kRpcWorkerEnded,
                               {}, nullptr);
  }
  // Its connections are read by the host again; the next call for a loaded
  // handler starts a fresh worker.
  for (const auto& [serial, connection] : worker.connections) {
    // Posted after the answers above, so the lost calls are dealt with before the host reads new
    // requests from the connection.
    delegate_->PostToConnection(LoopNotice{LoopNotice::kTakeBack, client, serial});
  }
  if (worker.channelOpen) {
    worker.channelOpen = false;
    delegate_->Unwatch(worker.channel->fd());
    worker.channel->Shut();
  }
  const bool ended = worker.endWanted;
  auto current = byClient_.find(client);
  // The pid may have a newer worker already. If serial 7 was ending for client 300 and a new
  // process 300 got serial 9, reaping 7 must leave the entry for 9.
  if (current != byClient_.end() && current->second == worker.serial) byClient_.erase(current);
  auto ofUid = byUid_.find(worker.client.uid);
  // Entries that reach 0 are removed, so the map holds only uids with workers.
  if (ofUid != byUid_.end() && --ofUid->second == 0) byUid_.erase(ofUid);
  workers_.erase(worker.serial);  // `worker` is gone from here on
  PublishPids();
  // A process the worker started and that left its process group (only
  // possible with --worker-seccomp=off) is the host's now: it goes too.
  std::set<pid_t> running;
  // Workers that are still ending are in this set as well: they are children of the host and must
  // not be taken for strays.
  for (const auto& [serial, other] : workers_) running.insert(other->process.pid());
  const int strays = EndStrayChildren(running);
  if (strays > 0) HOST_LOGE("worker %d of client %d left %d processes behind: killed", pid, client, strays);
  // Only for an end asked for by EndClient. If the worker died before that, EndClient finds none
  // and reports it itself.
  if (ended) delegate_->WorkerEnded(client);
}

// Only notes the time; Tend acts on it. A second call changes nothing, so the bound is not pushed
// back.
void WorkerSet::ClientExited(pid_t pid) {
  auto current = byClient_.find(pid);
  if (current == byClient_.end()) return;
  Worker* worker = FindSerial(current->second);
  if (worker == nullptr || worker->clientExited) return;
  worker->clientExited = true;
  worker->clientExitedAt = std::chrono::steady_clock::now();
}

// Asks for the end of the client's worker; WorkerEnded follows from Reap, or at once when there is
// no worker.
void WorkerSet::EndClient(pid_t pid) {
  auto current = byClient_.find(pid);
  Worker* worker = current == byClient_.end() ? nullptr : FindSerial(current->second);
  if (worker == nullptr) {
    delegate_->WorkerEnded(pid);
    return;
  }
  // Forgotten right away, so a new process with the same pid gets a worker of its own while this
  // one ends.
  byClient_.erase(current);
  worker->endWanted = true;
}

// Tells the workers to refuse new requests but does not end them. HandOver starts no worker from
// now on, though a connection of a client with a running worker is still passed on.
void WorkerSet::Stop() {
  stopping_ = true;
  ChannelMessage stop;
  stop.kind = ChannelKind::kStop;
  for (auto& [serial, worker] : workers_) {
    // At once, through the region: a request that comes after the host has
    // said it stops is refused in the worker too, whenever the worker reads
    // the message.
    worker->region->MarkStopping();
    Send(*worker, stop, {});
  }
}

// Returns the milliseconds until the next look is due, or -1 when nothing is timed. It kills but
// does not erase, so the walk over workers_ stays valid.
int WorkerSet::Tend() {
  const auto now = std::chrono::steady_clock::now();
  int timeout = -1;
  auto sooner = [&timeout, now](std::chrono::steady_clock::time_point when) {
    const int wait = MillisecondsUntil(when, now);
    if (timeout < 0 || wait < timeout) timeout = wait;
  };
  const bool callDeadlines = options_.isolation.callTimeoutMs > 0;
  const uint64_t nowNanos = callDeadlines ? MonotonicNanos() : 0;
  // Widened before the multiplication: 3000 ms is 3,000,000,000 ns, which a 32-bit int cannot
  // hold.
  const uint64_t callLimit = static_cast<uint64_t>(options_.isolation.callTimeoutMs) * 1000000ULL;
  // A call that starts after this look cannot pass its deadline before the
  // next one.
  if (callDeadlines) sooner(now + std::chrono::milliseconds(options_.isolation.callTimeoutMs));
  bool changed = false;
  for (auto& [serial, worker] : workers_) {
    std::chrono::steady_clock::time_point stalledSince;
    const bool backlogged = worker->channelOpen && worker->channel->Backlogged(&stalledSince);
    // Waits for an empty backlog, since after SHUT_WR the queued messages could not be sent any
    // more. Only the write side is shut: the worker sees the end of its input, and its own last
    // messages still arrive.
    if (worker->endWanted && worker->state == State::kRunning && !backlogged) {
      // The cue to end: the worker runs OnClientDie and exits.
      if (worker->channelOpen) shutdown(worker->channel->fd(), SHUT_WR);
      worker->state = State::kEnding;
      worker->deadline = now + std::chrono::milliseconds(options_.isolation.endGraceMs);
      changed = true;
    }
    // A worker already killed only waits for its pidfd event. Its passed deadlines would otherwise
    // log again and give a timeout of 0 each time.
    if (!worker->process.running() || worker->killed) continue;
    if (callDeadlines) {
      const uint64_t started = worker->region->OldestRunning(nowNanos);
      // 0 means no call is running. With a limit of 1500 ms, a call started 1600 ms ago is killed,
      // and one started 400 ms ago asks for a look in 1100 ms. Testing the limit first keeps the
      // unsigned subtraction below from wrapping.
      if (started != 0 && nowNanos - started >= callLimit) {
        HOST_LOGE("worker %d of client %d: a call has run for %llu ms, past --call-timeout (%d ms): killed",
                  worker->process.pid(), worker->client.pid,
                  static_cast<unsigned long long>((nowNanos - started) / 1000000), options_.isolation.callTimeoutMs);
        KillForBound(*worker);
        continue;
      }
      if (started != 0) {
        sooner(now + std::chrono::nanoseconds(static_cast<int64_t>(started + callLimit - nowNanos)));
      }
    }
    if (worker->state == State::kEnding) {
      if (now >= worker->deadline) {
        HOST_LOGE("worker %d of client %d did not end within %d ms of its client: killed", worker->process.pid(),
                  worker->client.pid, options_.isolation.endGraceMs);
        KillForBound(*worker);
        continue;
      } else {
        sooner(worker->deadline);
      }
    }
    if (worker->clientExited) {
      // Counted from the first ClientExited, with the same grace as an ending worker, but it
      // applies only while calls are in flight.
      const auto limit = worker->clientExitedAt + std::chrono::milliseconds(options_.isolation.endGraceMs);
      const int64_t running = worker->region->InFlight();
      if (running == 0) {
        // Nothing left of the client in the worker: its death notice ends it.
      } else if (now >= limit) {
        HOST_LOGE("worker %d: client %d has exited and %lld of its calls still run after %d ms: killed",
                  worker->process.pid(), worker->client.pid, static_cast<long long>(running),
                  options_.isolation.endGraceMs);
        KillForBound(*worker);
        continue;
      } else {
        sooner(limit);
      }
    }
    if (backlogged) {
      // stalledSince is read only when Backlogged returned true. This bound also covers a wanted
      // end that is held back by the backlog above.
      const auto limit = stalledSince + std::chrono::milliseconds(options_.limits.stallMs);
      if (now >= limit) {
        HOST_LOGE("worker %d of client %d left its channel unread for %d ms: killed", worker->process.pid(),
                  worker->client.pid, options_.limits.stallMs);
        KillForBound(*worker);
      } else {
        sooner(limit);
      }
    }
  }
  // Once for the whole walk: workers that went to kEnding drop out of the published map.
  if (changed) PublishPids();
  return timeout;
}

// The flag makes Tend skip the worker from now on. The entry stays until the process is reaped.
void WorkerSet::KillForBound(Worker& worker) {
  worker.process.Kill();
  worker.killed = true;
}

// Signals the workers that still run and returns how many, without waiting for them; they are
// reaped by their pidfd events or by the destructor.
int WorkerSet::EndAll() {
  int killed = 0;
  for (auto& [serial, worker] : workers_) {
    if (!worker->process.running()) continue;
    KillForBound(*worker);
    ++killed;
  }
  return killed;
}

}  // namespace host
}  // namespace krel
