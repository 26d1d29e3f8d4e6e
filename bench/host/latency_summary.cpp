/*
 * Turns raw call times in nanoseconds into microsecond figures; one in-place sort serves both
 * percentile lookups and the maximum.
 */
#include "latency_summary.h"

#include <algorithm>
#include <cmath>

namespace krel_bench {

int64_t NearestRank(const std::vector<int64_t>& sortedNs, double q) {
  if (sortedNs.empty()) return 0;
  const double rank = std::ceil(q * static_cast<double>(sortedNs.size()));
  // For 10 samples, q 0.99 gives rank 10 and so index 9; the clamps keep a rank below 1 or above
  // the size on a real sample.
  const size_t index = rank < 1 ? 0 : std::min(sortedNs.size(), static_cast<size_t>(rank)) - 1;
  return sortedNs[index];
}

LatencySummary Summarise(std::vector<int64_t>& samplesNs, int64_t wallNs) {
  LatencySummary summary;
  summary.calls = samplesNs.size();
  if (samplesNs.empty()) return summary;
  std::sort(samplesNs.begin(), samplesNs.end());
  double total = 0;
  for (int64_t sample : samplesNs) total += static_cast<double>(sample);
  summary.p50Us = static_cast<double>(NearestRank(samplesNs, 0.50)) / 1000.0;
  summary.p99Us = static_cast<double>(NearestRank(samplesNs, 0.99)) / 1000.0;
  summary.meanUs = total / static_cast<double>(samplesNs.size()) / 1000.0;
  summary.maxUs = static_cast<double>(samplesNs.back()) / 1000.0;
  // A wall time of zero or less leaves the rate at 0.
  if (wallNs > 0) summary.callsPerSecond = static_cast<double>(samplesNs.size()) * 1e9 / static_cast<double>(wallNs);
  return summary;
}

}  // namespace krel_bench
