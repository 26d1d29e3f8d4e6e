#include "latency_stats.h"

#include <algorithm>
#include <cmath>

namespace krel {
namespace cli {

double Percentile(const std::vector<double>& sorted, double q) {
  if (sorted.empty()) return 0;
  // Nearest rank: the smallest value with at least q of the samples at or below it.
  double rank = std::ceil(q * static_cast<double>(sorted.size()));
  size_t index = rank < 1 ? 0 : static_cast<size_t>(rank) - 1;
  return sorted[std::min(index, sorted.size() - 1)];
}

LatencySummary Summarize(std::vector<double> milliseconds) {
  std::sort(milliseconds.begin(), milliseconds.end());
  LatencySummary summary;
  summary.count = milliseconds.size();
  summary.p50 = Percentile(milliseconds, 0.50);
  summary.p90 = Percentile(milliseconds, 0.90);
  summary.p95 = Percentile(milliseconds, 0.95);
  summary.p99 = Percentile(milliseconds, 0.99);
  summary.max = milliseconds.empty() ? 0 : milliseconds.back();
  return summary;
}

}  // namespace cli
}  // namespace krel
