// HostStats: the figures the host keeps about its own work, for `krel
// status`, SIGHUP and /metrics: per client process (connections, calls in
// flight, calls served, failures, refusals), per handler, command and engine
// type (calls, failures, and a log-scale histogram of how long they took),
// and the worker processes that ended abnormally, by how.
//
// Engine types are labels an operator sees, so they are bounded: the first
// kMaxEngineTypes distinct types (each at most kMaxEngineTypeBytes) have
// figures of their own, in the order they came, host-wide and for the life
// of the host; calls of any later type count under kOtherEngineType. A
// type's figures therefore never move from one label to another.
//
// LatencyHistogram is a plain value: four buckets per doubling from 1 us
// (bucket i holds durations up to 2^(i/4) us, each bound about 19% above
// the one before), the last bucket everything longer. A percentile is
// the upper bound of the bucket it falls in, so it is never below the true
// value and at most one bucket step above it.
//
// Threading: every HostStats operation may be called from any thread at
// once (the accepting thread reports connections, the I/O threads refusals, the workers
// calls); one mutex guards the figures and is held only to update or copy
// them. Snapshot returns a copy. No descriptors involved.
#ifndef KREL_HOST_SRC_HOST_STATS_H_
#define KREL_HOST_SRC_HOST_STATS_H_

#include <sys/types.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "client_table.h"
#include "krel/platform/mutex.h"
#include "krel/platform/thread_annotations.h"

namespace krel {
namespace host {

class LatencyHistogram {
 public:
  static constexpr int kBucketsPerDoubling = 4;
  static constexpr int kBuckets = 27 * kBucketsPerDoubling + 1;  // 1 us .. 2^27 us (134 s), then the rest

  // The largest duration bucket `index` holds, in microseconds (infinity
  // for the last one).
  static double UpperBoundMicros(int index);

  // The bucket that holds `micros`.
  static int BucketOf(uint64_t micros);

  void Add(uint64_t micros);
  // Adds samples counted elsewhere: `buckets` (kBuckets of them), their
  // count, largest and sum.
  void AddCounts(const uint64_t* buckets, uint64_t count, uint64_t maxMicros, double sumMicros);
  void Add(const LatencyHistogram& other) { AddCounts(other.buckets_.data(), other.count_, other.max_, other.sum_); }
  uint64_t count() const { return count_; }
  uint64_t maxMicros() const { return max_; }
  double sumMicros() const { return sum_; }
  uint64_t bucket(int index) const { return buckets_[static_cast<size_t>(index)]; }
  // The `fraction` (0..1) percentile, in microseconds; 0 without samples.
  // Never above the largest sample.
  double PercentileMicros(double fraction) const;

 private:
  std::array<uint64_t, kBuckets> buckets_{};
  uint64_t count_ = 0;
  uint64_t max_ = 0;
  double sum_ = 0;
};

// Command code of SetListener requests in the per-command figures.
constexpr int kListenerCommand = -1;

// The bound on engine types with figures of their own (above).
constexpr size_t kMaxEngineTypes = 32;
constexpr size_t kMaxEngineTypeBytes = 255;
constexpr char kOtherEngineType[] = "other";

// Which engine types have figures of their own: the first kMaxEngineTypes
// distinct ones it is asked about, each at most kMaxEngineTypeBytes; any
// other is kOtherEngineType, and "" (no engine type) and kOtherEngineType
// itself (a worker's label past its own bound) stay as they are, taking no
// place. Not synchronised: its owner's mutex guards it.
class EngineTypeLabels {
 public:
  std::string Label(const std::string& type);

 private:
  std::set<std::string> admitted_;
};

// How a worker process ended when it was not asked to: by a signal the host
// did not send, by exiting of its own accord, or killed by the host (a
// deadline or a bound of the worker passed).
enum class WorkerEnd { kSignal = 0, kExit = 1, kKilled = 2 };
constexpr int kWorkerEndKinds = 3;

struct ClientFigures {
  pid_t pid = 0;
  uid_t uid = 0;
  int connections = 0;
  int inFlight = 0;
  uint64_t calls = 0;     // answered by a handler
  uint64_t failures = 0;  // of those, answered with a code other than 0
  uint64_t refusals = 0;  // records the host refused itself (negative codes)
};

struct CallFigures {
  std::string handler;
  int command = 0;         // kListenerCommand for SetListener
  std::string engineType;  // "" when the call concerns no engine type
  uint64_t calls = 0;
  uint64_t failures = 0;
  LatencyHistogram latency;
};

struct StatsSnapshot {
  std::vector<ClientFigures> clients;                  // by pid
  std::vector<CallFigures> calls;                      // by handler, then command, engine types merged
  std::vector<CallFigures> typedCalls;                 // by handler, command, then engine type
  std::array<uint64_t, kWorkerEndKinds> workerEnds{};  // by WorkerEnd, since start
  uint64_t connectionsAccepted = 0;                    // since start
  uint64_t refusals = 0;                               // since start, all clients
  uint64_t callsServed = 0;                            // since start, all clients
  uint64_t failures = 0;                               // since start, all clients
};

class WorkerRegion;

class HostStats {
 public:
  HostStats() = default;
  HostStats(const HostStats&) = delete;
  HostStats& operator=(const HostStats&) = delete;

  // A connection of `peer` is served / has gone. A client is listed from
  // its first connection until its last one has gone.
  void Connected(const Peer& peer) KREL_EXCLUDES(mu_);
  void Disconnected(pid_t pid) KREL_EXCLUDES(mu_);

  void CallStarted(pid_t pid) KREL_EXCLUDES(mu_);
  // A call of `pid` to `handler` (about `engineType`, "" for none) has been
  // answered with `code` after `elapsed`.
  void CallFinished(pid_t pid, const std::string& handler, int command, const std::string& engineType, int code,
                    std::chrono::nanoseconds elapsed) KREL_EXCLUDES(mu_);
  // A call of `pid` that a worker process had accepted when it ended,
  // answered `code` by the host (counted as answered; the worker counted
  // it started). Its engine type is not known: "".
  void CallLost(pid_t pid, const std::string& handler, int command, int code) KREL_EXCLUDES(mu_);
  // A worker process ended without being asked to.
  void WorkerEnded(WorkerEnd how) KREL_EXCLUDES(mu_);
  // The host refused a record of `pid` (kRpcNoHandler ... kRpcShuttingDown).
  void Refused(pid_t pid) KREL_EXCLUDES(mu_);

  StatsSnapshot Snapshot() const KREL_EXCLUDES(mu_);

  // In a worker process: the figures of calls and refusals go to `region`
  // (which outlives the stats), where the host reads them; the rest is not
  // kept. Before any figure is reported.
  void WriteTo(WorkerRegion* region) { region_ = region; }

  // In the host: the figures `region` holds (a worker's, serving `pid`)
  // count as those of `pid` from now on, under `key`, until Detach(key)
  // keeps them for good (the worker has ended). The region outlives its
  // attachment.
  void Attach(uint64_t key, pid_t pid, const WorkerRegion* region) KREL_EXCLUDES(mu_);
  void Detach(uint64_t key) KREL_EXCLUDES(mu_);
  // Calls in flight in the attached regions.
  int InFlightElsewhere() const KREL_EXCLUDES(mu_);

 private:
  struct Attached {
    pid_t pid;
    const WorkerRegion* region;
  };
  using CallKey = std::tuple<std::string, int, std::string>;  // handler, command, engine type
  using CallMap = std::map<CallKey, CallFigures>;
  // Counts an answered call of `pid` (`started`: counted in flight here;
  // `micros`: its duration, when known).
  void CountAnswerLocked(pid_t pid, const std::string& handler, int command, const std::string& engineType, int code,
                         bool started, const uint64_t* micros) KREL_REQUIRES(mu_);
  // Adds `figures` (a worker's, under its own type label) to `calls` under
  // the host's label of its type.
  void MergeLocked(const std::vector<CallFigures>& figures, CallMap* calls) const KREL_REQUIRES(mu_);

  WorkerRegion* region_ = nullptr;  // set before the threads start
  std::map<uint64_t, Attached> attached_ KREL_GUARDED_BY(mu_);
  // What ended workers counted, by client pid, until that client has gone.
  std::map<pid_t, ClientFigures> kept_ KREL_GUARDED_BY(mu_);

  mutable Mutex mu_;
  std::map<pid_t, ClientFigures> clients_ KREL_GUARDED_BY(mu_);
  CallMap calls_ KREL_GUARDED_BY(mu_);
  // Admitted as the figures come, also while a snapshot merges a worker's.
  mutable EngineTypeLabels engineTypes_ KREL_GUARDED_BY(mu_);
  std::array<uint64_t, kWorkerEndKinds> workerEnds_ KREL_GUARDED_BY(mu_){};
  uint64_t connectionsAccepted_ KREL_GUARDED_BY(mu_) = 0;
  uint64_t refusals_ KREL_GUARDED_BY(mu_) = 0;
  uint64_t callsServed_ KREL_GUARDED_BY(mu_) = 0;
  uint64_t failures_ KREL_GUARDED_BY(mu_) = 0;
};

}  // namespace host
}  // namespace krel

#endif  // KREL_HOST_SRC_HOST_STATS_H_
