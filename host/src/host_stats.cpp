/*
 * Counts calls, refusals and connections under one mutex and turns them into a consistent
 * snapshot. In a process given a region, call and refusal reports go straight to that region and
 * connection reports are dropped; otherwise they update the maps here. The host reads attached
 * regions only when a snapshot is taken, and on detach folds a region's figures into its own maps
 * and totals, so each region counts either as live or as kept. Engine types pass through one
 * shared label set on every path, so a type keeps the same label everywhere.
 */
#include "host_stats.h"

#include <cmath>
#include <limits>

#include "worker_region.h"

namespace krel {
namespace host {

// The last index has no finite bound; index 4 gives 2^(4/4) = 2 us.
double LatencyHistogram::UpperBoundMicros(int index) {
  if (index >= kBuckets - 1) return std::numeric_limits<double>::infinity();
  return std::exp2(static_cast<double>(index) / kBucketsPerDoubling);
}

int LatencyHistogram::BucketOf(uint64_t micros) {
  int index = 0;
  // 0 and 1 us both stay in bucket 0, whose bound is 1 us; this also keeps log2 away from 0. For 3
  // us, log2(3) * 4 is about 6.34, so the index is 7, with bound 3.36 us. The small subtraction
  // keeps a sample lying exactly on a bound from being rounded up a bucket, and the loops then
  // correct the estimate against the real bounds.
  if (micros > 1) {
    // The first bucket whose bound is not below the sample.
    index = static_cast<int>(std::ceil(std::log2(static_cast<double>(micros)) * kBucketsPerDoubling - 1e-9));
    if (index < 0) index = 0;
    while (index < kBuckets - 1 && UpperBoundMicros(index) < static_cast<double>(micros)) ++index;
    while (index > 0 && index < kBuckets - 1 && UpperBoundMicros(index - 1) >= static_cast<double>(micros)) --index;
    // A very long sample gives an index past the array, which both loops skip; it lands in the
    // last bucket.
    if (index > kBuckets - 1) index = kBuckets - 1;
  }
  return index;
}

void LatencyHistogram::AddCounts(const uint64_t* buckets, uint64_t count, uint64_t maxMicros, double sumMicros) {
  for (int i = 0; i < kBuckets; ++i) buckets_[static_cast<size_t>(i)] += buckets[i];
  count_ += count;
  sum_ += sumMicros;
  if (maxMicros > max_) max_ = maxMicros;
}

void LatencyHistogram::Add(uint64_t micros) {
  const int index = BucketOf(micros);
  ++buckets_[static_cast<size_t>(index)];
  ++count_;
  sum_ += static_cast<double>(micros);
  if (micros > max_) max_ = micros;
}

double LatencyHistogram::PercentileMicros(double fraction) const {
  if (count_ == 0) return 0;
  if (fraction < 0) fraction = 0;
  if (fraction > 1) fraction = 1;
  // The rank of the sample the percentile names (1-based, nearest rank).
  uint64_t rank = static_cast<uint64_t>(std::ceil(fraction * static_cast<double>(count_)));
  // Fraction 0 would give rank 0, which every bucket satisfies, even an empty one; rank 1 names
  // the smallest sample.
  if (rank == 0) rank = 1;
  uint64_t seen = 0;
  for (int i = 0; i < kBuckets; ++i) {
    seen += buckets_[static_cast<size_t>(i)];
    // The cap replaces the last bucket's infinity with the largest sample. A single sample of 3 us
    // therefore reports 3, not its bucket's 3.36.
    if (seen >= rank) return std::fmin(UpperBoundMicros(i), static_cast<double>(max_));
  }
  // Reached only when the buckets add up to less than the count, as AddCounts takes both from its
  // caller unchecked.
  return static_cast<double>(max_);
}

std::string EngineTypeLabels::Label(const std::string& type) {
  // A worker's own "other" stays the bucket: it takes no place.
  if (type.empty() || type == kOtherEngineType || admitted_.count(type) != 0) return type;
  // A type turned away here takes no place, and since nothing is ever removed from the set, a type
  // admitted once keeps its own label.
  if (admitted_.size() < kMaxEngineTypes && type.size() <= kMaxEngineTypeBytes) {
    admitted_.insert(type);
    return type;
  }
  return kOtherEngineType;
}

void HostStats::Connected(const Peer& peer) {
  if (region_ != nullptr) return;
  MutexLock lock(&mu_);
  ClientFigures& client = clients_[peer.pid];
  client.pid = peer.pid;
  client.uid = peer.uid;
  ++client.connections;
  ++connectionsAccepted_;
}

void HostStats::Disconnected(pid_t pid) {
  if (region_ != nullptr) return;
  MutexLock lock(&mu_);
  auto it = clients_.find(pid);
  if (it == clients_.end()) return;
  if (--it->second.connections <= 0) {
    clients_.erase(it);
    // Dropped with the client, so a later process with the same pid does not start with these
    // figures.
    kept_.erase(pid);
  }
}

void HostStats::CallStarted(pid_t pid) {
  if (region_ != nullptr) {
    region_->CallStarted();
    return;
  }
  MutexLock lock(&mu_);
  auto it = clients_.find(pid);
  if (it != clients_.end()) ++it->second.inFlight;
}

void HostStats::CallFinished(pid_t pid, const std::string& handler, int command, const std::string& engineType,
                             int code, std::chrono::nanoseconds elapsed) {
  const int64_t nanos = elapsed.count() > 0 ? elapsed.count() : 0;
  // Rounds up to whole microseconds: 1 ns counts as 1 us, 1000 ns as 1 and 1001 ns as 2.
  const uint64_t micros = static_cast<uint64_t>((nanos + 999) / 1000);
  if (region_ != nullptr) {
    region_->CallFinished(handler, command, engineType, code, micros);
    return;
  }
  MutexLock lock(&mu_);
  CountAnswerLocked(pid, handler, command, engineType, code, true, &micros);
}

void HostStats::CallLost(pid_t pid, const std::string& handler, int command, int code) {
  MutexLock lock(&mu_);
  // Not counted in flight in this process, so nothing is decremented. Without a duration the call
  // adds no latency sample, so a histogram can hold fewer samples than its entry has calls.
  CountAnswerLocked(pid, handler, command, std::string(), code, false, nullptr);
}

void HostStats::WorkerEnded(WorkerEnd how) {
  MutexLock lock(&mu_);
  ++workerEnds_[static_cast<size_t>(how)];
}

void HostStats::CountAnswerLocked(pid_t pid, const std::string& handler, int command, const std::string& engineType,
                                  int code, bool started, const uint64_t* micros) {
  // The client may have disconnected before its answer; the call still counts for the handler and
  // the totals.
  auto client = clients_.find(pid);
  if (client != clients_.end()) {
    if (started) --client->second.inFlight;
    ++client->second.calls;
    if (code != 0) ++client->second.failures;
  }
  const std::string label = engineTypes_.Label(engineType);
  CallFigures& figures = calls_[{handler, command, label}];
  // An empty handler marks an entry the lookup has just created.
  if (figures.handler.empty()) {
    figures.handler = handler;
    figures.command = command;
    figures.engineType = label;
  }
  ++figures.calls;
  if (code != 0) ++figures.failures;
  if (micros != nullptr) figures.latency.Add(*micros);
  ++callsServed_;
  if (code != 0) ++failures_;
}

void HostStats::Refused(pid_t pid) {
  if (region_ != nullptr) {
    region_->Refused();
    return;
  }
  MutexLock lock(&mu_);
  auto it = clients_.find(pid);
  if (it != clients_.end()) ++it->second.refusals;
  ++refusals_;
}

// Labels from different regions can collapse into one entry here, so figures are added, never
// assigned.
void HostStats::MergeLocked(const std::vector<CallFigures>& figures, CallMap* calls) const {
  for (const CallFigures& worker : figures) {
    const std::string label = engineTypes_.Label(worker.engineType);
    CallFigures& merged = (*calls)[{worker.handler, worker.command, label}];
    if (merged.handler.empty()) {
      merged.handler = worker.handler;
      merged.command = worker.command;
      merged.engineType = label;
    }
    merged.calls += worker.calls;
    merged.failures += worker.failures;
    merged.latency.Add(worker.latency);
  }
}

StatsSnapshot HostStats::Snapshot() const {
  StatsSnapshot snapshot;
  MutexLock lock(&mu_);
  // Live regions are merged into copies; adding them to the members would count them again at the
  // next snapshot.
  std::map<pid_t, ClientFigures> clients = clients_;
  CallMap calls = calls_;
  ClientFigures totals;
  for (const auto& [key, attached] : attached_) {
    auto client = clients.find(attached.pid);
    std::vector<CallFigures> figures;
    attached.region->AddFigures(client != clients.end() ? &client->second : nullptr, &figures);
    // Read separately into the totals, so a region whose client is no longer listed still counts
    // there.
    attached.region->AddFigures(&totals, nullptr);
    MergeLocked(figures, &calls);
  }
  // Only the client rows need these: Detach has already added them to the host totals.
  for (const auto& [pid, figures] : kept_) {
    auto client = clients.find(pid);
    if (client == clients.end()) continue;
    client->second.calls += figures.calls;
    client->second.failures += figures.failures;
    client->second.refusals += figures.refusals;
  }
  snapshot.clients.reserve(clients.size());
  for (const auto& entry : clients) snapshot.clients.push_back(entry.second);
  snapshot.typedCalls.reserve(calls.size());
  std::map<std::pair<std::string, int>, CallFigures> byCommand;
  for (const auto& [key, figures] : calls) {
    snapshot.typedCalls.push_back(figures);
    // Sums over engine types: 3 calls of one type and 2 of another give one entry of 5.
    CallFigures& merged = byCommand[{figures.handler, figures.command}];
    if (merged.handler.empty()) {
      merged.handler = figures.handler;
      merged.command = figures.command;
    }
    merged.calls += figures.calls;
    merged.failures += figures.failures;
    merged.latency.Add(figures.latency);
  }
  snapshot.calls.reserve(byCommand.size());
  for (const auto& entry : byCommand) snapshot.calls.push_back(entry.second);
  snapshot.workerEnds = workerEnds_;
  snapshot.connectionsAccepted = connectionsAccepted_;
  snapshot.refusals = refusals_ + totals.refusals;
  snapshot.callsServed = callsServed_ + totals.calls;
  snapshot.failures = failures_ + totals.failures;
  return snapshot;
}

void HostStats::Attach(uint64_t key, pid_t pid, const WorkerRegion* region) {
  MutexLock lock(&mu_);
  attached_[key] = Attached{pid, region};
}

void HostStats::Detach(uint64_t key) {
  MutexLock lock(&mu_);
  auto it = attached_.find(key);
  // An unknown key changes nothing, so detaching twice does not add the figures twice.
  if (it == attached_.end()) return;
  // The ended worker's figures are the host's own from now on.
  ClientFigures client;
  std::vector<CallFigures> figures;
  it->second.region->AddFigures(&client, &figures);
  MergeLocked(figures, &calls_);
  callsServed_ += client.calls;
  failures_ += client.failures;
  refusals_ += client.refusals;
  // Disconnected is what removes kept figures, so an entry for a client already gone could linger
  // and pass to a reused pid.
  if (clients_.count(it->second.pid) != 0) {
    ClientFigures& kept = kept_[it->second.pid];
    kept.calls += client.calls;
    kept.failures += client.failures;
    kept.refusals += client.refusals;
  }
  // Folding and erasing under one lock means no snapshot sees the figures twice or misses them.
  attached_.erase(it);
}

int HostStats::InFlightElsewhere() const {
  MutexLock lock(&mu_);
  int64_t count = 0;
  for (const auto& [key, attached] : attached_) count += attached.region->InFlight();
  return static_cast<int>(count);
}

}  // namespace host
}  // namespace krel
