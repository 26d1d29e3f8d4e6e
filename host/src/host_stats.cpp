#include "host_stats.h"

#include <cmath>
#include <limits>

namespace krel {
namespace host {

double LatencyHistogram::UpperBoundMicros(int index) {
  if (index >= kBuckets - 1) return std::numeric_limits<double>::infinity();
  return std::exp2(static_cast<double>(index) / kBucketsPerDoubling);
}

void LatencyHistogram::Add(uint64_t micros) {
  int index = 0;
  if (micros > 1) {
    // The first bucket whose bound is not below the sample.
    index = static_cast<int>(std::ceil(std::log2(static_cast<double>(micros)) * kBucketsPerDoubling - 1e-9));
    if (index < 0) index = 0;
    while (index < kBuckets - 1 && UpperBoundMicros(index) < static_cast<double>(micros)) ++index;
    while (index > 0 && index < kBuckets - 1 && UpperBoundMicros(index - 1) >= static_cast<double>(micros)) --index;
    if (index > kBuckets - 1) index = kBuckets - 1;
  }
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
  if (rank == 0) rank = 1;
  uint64_t seen = 0;
  for (int i = 0; i < kBuckets; ++i) {
    seen += buckets_[static_cast<size_t>(i)];
    if (seen >= rank) return std::fmin(UpperBoundMicros(i), static_cast<double>(max_));
  }
  return static_cast<double>(max_);
}

void HostStats::Connected(const Peer& peer) {
  MutexLock lock(&mu_);
  ClientFigures& client = clients_[peer.pid];
  client.pid = peer.pid;
  client.uid = peer.uid;
  ++client.connections;
  ++connectionsAccepted_;
}

void HostStats::Disconnected(pid_t pid) {
  MutexLock lock(&mu_);
  auto it = clients_.find(pid);
  if (it == clients_.end()) return;
  if (--it->second.connections <= 0) clients_.erase(it);
}

void HostStats::CallStarted(pid_t pid) {
  MutexLock lock(&mu_);
  auto it = clients_.find(pid);
  if (it != clients_.end()) ++it->second.inFlight;
}

void HostStats::CallFinished(pid_t pid, const std::string& handler, int command, int code,
                             std::chrono::nanoseconds elapsed) {
  const int64_t nanos = elapsed.count() > 0 ? elapsed.count() : 0;
  const uint64_t micros = static_cast<uint64_t>((nanos + 999) / 1000);
  MutexLock lock(&mu_);
  auto client = clients_.find(pid);
  if (client != clients_.end()) {
    --client->second.inFlight;
    ++client->second.calls;
    if (code != 0) ++client->second.failures;
  }
  CallFigures& figures = calls_[{handler, command}];
  if (figures.handler.empty()) {
    figures.handler = handler;
    figures.command = command;
  }
  ++figures.calls;
  if (code != 0) ++figures.failures;
  figures.latency.Add(micros);
  ++callsServed_;
  if (code != 0) ++failures_;
}

void HostStats::Refused(pid_t pid) {
  MutexLock lock(&mu_);
  auto it = clients_.find(pid);
  if (it != clients_.end()) ++it->second.refusals;
  ++refusals_;
}

StatsSnapshot HostStats::Snapshot() const {
  StatsSnapshot snapshot;
  MutexLock lock(&mu_);
  snapshot.clients.reserve(clients_.size());
  for (const auto& entry : clients_) snapshot.clients.push_back(entry.second);
  snapshot.calls.reserve(calls_.size());
  for (const auto& entry : calls_) snapshot.calls.push_back(entry.second);
  snapshot.connectionsAccepted = connectionsAccepted_;
  snapshot.refusals = refusals_;
  snapshot.callsServed = callsServed_;
  snapshot.failures = failures_;
  return snapshot;
}

}  // namespace host
}  // namespace krel
