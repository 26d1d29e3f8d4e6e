// ProcessResources: what /proc says about one process at one moment, for the
// host's footprint before and after a benchmark run.
//
// Reads /proc/PID/status (VmRSS, VmHWM, Threads) and counts the entries of
// /proc/PID/fd. Opens and closes its own descriptors; no state.
#ifndef KREL_BENCH_HOST_PROCESS_PROBE_H_
#define KREL_BENCH_HOST_PROCESS_PROBE_H_

#include <sys/types.h>

namespace krel_bench {

struct ProcessResources {
  bool valid = false;
  long rssKiB = 0;  // VmRSS: resident now
  long hwmKiB = 0;  // VmHWM: the most resident so far
  long threads = 0;
  long fds = 0;  // open descriptors
};

ProcessResources ProbeProcess(pid_t pid);

// CPU time (utime + stime, in clock ticks) and page faults (minor + major)
// of `pid` so far, from /proc/PID/stat; false when it cannot be read.
bool ReadCpuAndFaults(pid_t pid, long* ticks, long* faults);

}  // namespace krel_bench

#endif  // KREL_BENCH_HOST_PROCESS_PROBE_H_
