// Latency summaries for `krel batch` and `krel bench`: nearest-rank
// percentiles over a list of durations in milliseconds.
//
// Plain values and stateless functions; not synchronised.
#ifndef KREL_TOOLS_KREL_LATENCY_STATS_H_
#define KREL_TOOLS_KREL_LATENCY_STATS_H_

#include <cstddef>
#include <vector>

namespace krel {
namespace cli {

struct LatencySummary {
  size_t count = 0;
  double p50 = 0;
  double p90 = 0;
  double p95 = 0;
  double p99 = 0;
  double max = 0;
};

// Nearest-rank percentile `q` (0 < q <= 1) of `sorted` (ascending); 0 when empty.
double Percentile(const std::vector<double>& sorted, double q);

// All of them over `milliseconds` (any order; the copy is sorted).
LatencySummary Summarize(std::vector<double> milliseconds);

}  // namespace cli
}  // namespace krel

#endif  // KREL_TOOLS_KREL_LATENCY_STATS_H_
