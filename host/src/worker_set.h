// WorkerSet: the host's side of `krel-host --isolate=client`, a broker that
// carries no calls. Each client process gets a worker process of its own
// (worker_process.h, worker_main.h) when its first call for a loaded
// handler arrives: the host hands the connection over on the worker's
// channel (worker_channel.h) and from then on the worker reads that
// client's calls and writes their answers and events itself. The host keeps
// its copy of every handed-over connection until the worker says the
// connection is gone, so the client table's death notice still follows the
// last of the client's calls; it serves the admin calls the worker passes
// on, reads the figures and ledger of the worker's region
// (worker_region.h), and ends the worker when
// its client is declared dead. Workers write to the host's own standard
// output and error (worker_process.h).
//
// A worker that ends on its own (a signal, exit, a resource limit) answers
// nothing itself: the host answers every call its ledger shows in flight
// with kRpcWorkerEnded (-5), logs the worker's pid, signal or status and the
// client's pid, and takes the client's connections back; the client's
// services are gone with it, and its next call starts a fresh worker. A
// worker that leaves its channel unread for limits.stallMs (--reply-timeout),
// or has not ended isolation.endGraceMs after its channel was ended, is
// killed (SIGKILL); so is one whose client has exited while calls of it still
// run, endGraceMs after the exit. With isolation.callTimeoutMs
// (--call-timeout), a worker whose call has run that long (its handler's
// start is in the ledger) is killed too, and so is every worker still
// running when the host's stop runs out of time (EndAll). Each of those
// kills is WorkerProcess::Kill, and its end is the one above: -5 for its
// calls in flight. Past isolation.maxWorkers worker processes, or
// MaxWorkersPerUser of the client's uid, a client without one is answered
// kRpcTooManyCalls (-3).
//
// Every end of a worker ends its whole process group (WorkerProcess::Kill,
// and Reap once it has ended); the host is the child subreaper, so a process
// that a worker started and that left the group (--worker-seccomp=off) comes
// to the host when the worker ends, and is killed and reaped then.
//
// Threading: the accepting thread's (EventLoop) alone, which spawns the
// workers (their PR_SET_PDEATHSIG follows the spawning thread, which outlives
// them) and watches their descriptors in its epoll set. The figures of the
// regions are read by HostStats from any thread (worker_region.h).
//
// Descriptors: each worker's WorkerProcess (its pidfd), its channel
// (a Connection, which owns the socket) and its region. The copies of the
// handed-over connections are Connections owned by the I/O threads and held
// here until the worker says they are gone.
#ifndef KREL_HOST_SRC_WORKER_SET_H_
#define KREL_HOST_SRC_WORKER_SET_H_

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "client_table.h"
#include "connection.h"
#include "host_options.h"
#include "host_stats.h"
#include "loop_inbox.h"
#include "worker_channel.h"
#include "worker_process.h"
#include "worker_region.h"

namespace krel {
namespace host {

// Serials of the channels' Connections: apart from the client connections'.
constexpr uint64_t kChannelSerialBit = 1ULL << 62;
// epoll tags of the workers' descriptors: this bit, the worker's serial and
// which of them.
constexpr uint64_t kWorkerTagBit = 1ULL << 61;

class WorkerSet {
 public:
  // What the set asks of the loop that owns it.
  class Delegate {
   public:
    virtual ~Delegate() = default;
    virtual int Watch(int fd, uint32_t events, uint64_t tag) = 0;
    virtual void Unwatch(int fd) = 0;
    // Tells the I/O thread of connection `notice.serial` (kTakeBack,
    // kRefuseNext, kClose).
    virtual void PostToConnection(LoopNotice notice) = 0;
    // An admin call the worker passed on, from `connection`.
    virtual void ServeAdmin(const std::shared_ptr<Connection>& connection, rpc::RpcRecord record,
                            std::vector<UniqueFd> fds) = 0;
    // The host's side of the death of `pid` is complete (its worker has
    // ended, or it had none).
    virtual void WorkerEnded(pid_t pid) = 0;
  };

  // Workers are started for `options` with `threads` threads that run
  // calls; `home` is the loop's inbox (the channels' connections post there);
  // `stats` outlives the set.
  // `names`: the handlers the workers serve (Dispatcher::HandlerNames).
  WorkerSet(const HostOptions& options, int threads, std::vector<std::string> names, HostStats* stats, LoopInbox* home,
            Delegate* delegate);
  ~WorkerSet();  // kills and reaps what still runs
  WorkerSet(const WorkerSet&) = delete;
  WorkerSet& operator=(const WorkerSet&) = delete;

  // Hands `connection` to its client's worker, starting one if the client
  // has none; or tells its I/O thread to refuse its next request.
  void HandOver(const std::shared_ptr<Connection>& connection);

  // A readiness of a descriptor tagged kWorkerTagBit.
  void OnEvent(uint64_t tag, uint32_t events);
  // A channel's outbox waits for room (kWantWrite of a channel serial).
  void WantWrite(uint64_t channelSerial);

  // The client `pid` has exited (its pidfd said so).
  void ClientExited(pid_t pid);
  // The death notice of `pid` has run in the host: its worker runs
  // OnClientDie and ends; then Delegate::WorkerEnded(pid), at once when it
  // has no worker.
  void EndClient(pid_t pid);
  // The host stops: every worker refuses new requests from now on (its
  // region's stop mark) and is told (kStop). Before the host says it stops.
  void Stop();

  // Kills what has passed its bounds; the wait until the next bound (-1:
  // none).
  int Tend();
  // The host's stop has run out of time: kills every worker still running.
  // Returns how many.
  int EndAll();

  int size() const { return static_cast<int>(workers_.size()); }
  // The worker process serving each client, for `krel status`; one already
  // ending is left out. Any thread (a copy kept up to date here).
  std::map<pid_t, pid_t> WorkerPids() const KREL_EXCLUDES(pidsMu_);

 private:
  enum class State { kRunning, kEnding };
  struct Worker {
    uint64_t serial = 0;
    Peer client;
    State state = State::kRunning;
    WorkerProcess process;
    std::unique_ptr<WorkerRegion> region;
    std::shared_ptr<Connection> channel;
    bool channelOpen = false;
    // The handed-over connections, held until the worker says they are gone.
    std::map<uint64_t, std::shared_ptr<Connection>> connections;
    bool endWanted = false;
    std::chrono::steady_clock::time_point deadline;  // kEnding: when it is killed
    bool clientExited = false;
    std::chrono::steady_clock::time_point clientExitedAt;
    bool killed = false;  // by the host, for a bound it passed: no other bound is looked at
  };

  Worker* Start(const Peer& client);
  Worker* FindSerial(uint64_t serial);
  int WorkersOf(uid_t uid) const;
  void ReadChannel(Worker& worker);
  void OnMessage(Worker& worker, const ChannelMessage& message, std::vector<UniqueFd> fds);
  void Reap(Worker& worker);
  void Send(Worker& worker, const ChannelMessage& message, const std::vector<int>& fds);
  void PublishPids() KREL_EXCLUDES(pidsMu_);
  // Ends `worker` for a bound it passed (the reason is logged first).
  void KillForBound(Worker& worker);

  const HostOptions options_;
  const int threads_;
  const std::vector<std::string> names_;
  const std::string executable_;
  HostStats* const stats_;
  LoopInbox* const home_;
  Delegate* const delegate_;
  std::map<uint64_t, std::unique_ptr<Worker>> workers_;  // by serial
  std::map<pid_t, uint64_t> byClient_;
  std::map<uid_t, int> byUid_;  // workers_ of each client uid (--max-workers-per-user)
  uint64_t nextSerial_ = 1;
  bool stopping_ = false;
  std::vector<uint8_t> buffer_;

  mutable Mutex pidsMu_;
  std::map<pid_t, pid_t> pids_ KREL_GUARDED_BY(pidsMu_);
};

}  // namespace host
}  // namespace krel

#endif  // KREL_HOST_SRC_WORKER_SET_H_
