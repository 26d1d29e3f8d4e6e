// LatencySummary: the figures reported for one series of timed calls.
//
// Percentiles use the nearest-rank method over all samples: the q-quantile
// is the sample at position ceil(q * n) (1-based) of the sorted series, so a
// reported p99 is a latency that some call really had, never an
// interpolation between two calls.
//
// Plain values and functions; no state, no descriptors.
#ifndef KREL_BENCH_HOST_LATENCY_SUMMARY_H_
#define KREL_BENCH_HOST_LATENCY_SUMMARY_H_

#include <cstddef>
#include <cstdint>
#include <vector>

namespace krel_bench {

struct LatencySummary {
  size_t calls = 0;
  double p50Us = 0;
  double p99Us = 0;
  double meanUs = 0;
  double maxUs = 0;
  // Calls completed per second of wall time (all clients together).
  double callsPerSecond = 0;
};

// The nearest-rank q-quantile (0 < q <= 1) of `sortedNs`, in nanoseconds;
// 0 for an empty series.
int64_t NearestRank(const std::vector<int64_t>& sortedNs, double q);

// Sorts `samplesNs` and summarises it; `wallNs` is the time the whole series
// took, for the call rate.
LatencySummary Summarise(std::vector<int64_t>& samplesNs, int64_t wallNs);

}  // namespace krel_bench

#endif  // KREL_BENCH_HOST_LATENCY_SUMMARY_H_
