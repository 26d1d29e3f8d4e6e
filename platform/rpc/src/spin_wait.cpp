#include "krel/rpc/spin_wait.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace krel {
namespace rpc {

namespace {

std::atomic<int> spinning{0};
// The machine's runnable threads as last looked up, and when (steady clock,
// ns; 0: never).
std::atomic<int> machineRunnable{-1};
std::atomic<int64_t> machineLookedAt{0};

int64_t SteadyNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The machine's runnable threads, looked up again when the last look is
// older than kMachineLookInterval (by one caller; the others take the last
// figure meanwhile).
int MachineRunnable() {
  const int64_t now = SteadyNs();
  int64_t last = machineLookedAt.load(std::memory_order_relaxed);
  const int64_t interval = std::chrono::nanoseconds(SpinGate::kMachineLookInterval).count();
  if (last != 0 && now - last < interval) return machineRunnable.load(std::memory_order_relaxed);
  if (!machineLookedAt.compare_exchange_strong(last, now, std::memory_order_relaxed)) {
    return machineRunnable.load(std::memory_order_relaxed);
  }
  int runnable = -1;
  const int fd = open("/proc/loadavg", O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    char text[128];
    const ssize_t got = read(fd, text, sizeof(text) - 1);
    close(fd);
    if (got > 0) {
      text[got] = '\0';
      runnable = SpinGate::RunnableFromLoadavg(text);
    }
  }
  machineRunnable.store(runnable, std::memory_order_relaxed);
  return runnable;
}

}  // namespace

int SpinMicrosecondsFrom(const char* value) {
  if (value == nullptr || *value == '\0') return kDefaultSpinMicroseconds;
  errno = 0;
  char* end = nullptr;
  const long parsed = std::strtol(value, &end, 10);
  if (errno != 0 || *end != '\0' || value[0] < '0' || value[0] > '9' || parsed > kMaxSpinMicroseconds) {
    return kDefaultSpinMicroseconds;
  }
  return static_cast<int>(parsed);
}

int ClientSpinMicroseconds() {
  static const int cap = SpinMicrosecondsFrom(std::getenv("KREL_SPIN_US"));
  return cap;
}

int UsableCpus() {
  long online = sysconf(_SC_NPROCESSORS_ONLN);
  if (online < 1) online = 1;
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    const int allowed = CPU_COUNT(&set);
    if (allowed >= 1 && allowed < online) return allowed;
  }
  return static_cast<int>(online);
}

SpinBudget::SpinBudget(std::chrono::microseconds cap, int cpus)
    : cap_(cap.count() > 0 && cpus >= 2 ? std::chrono::nanoseconds(cap) : std::chrono::nanoseconds(0)),
      cpus_(cpus),
      typical_(cap_ / 2) {}

SpinBudget SpinBudget::ForClient() {
  return SpinBudget(std::chrono::microseconds(ClientSpinMicroseconds()), UsableCpus());
}

std::chrono::nanoseconds SpinBudget::Next() {
  probing_ = false;
  if (!enabled()) return std::chrono::nanoseconds(0);
  if (score_ >= kSpinScore) return std::clamp(2 * typical_, kMinSpin, cap_);
  if (probeIn_ > 0) {
    --probeIn_;
    return std::chrono::nanoseconds(0);
  }
  probing_ = true;
  probeIn_ = probeGap_;
  return cap_;
}

void SpinBudget::Record(std::chrono::nanoseconds waited) {
  if (!enabled()) return;
  if (waited.count() < 0) waited = std::chrono::nanoseconds(0);
  if (waited <= cap_) {
    typical_ += (waited - typical_) / 4;
    if (probing_) {
      // The answer came while the probe spun: spin again.
      score_ = std::max(score_, kSpinScore);
      probeGap_ = kFirstProbeGap;
    } else {
      score_ = std::min(kMaxScore, score_ + 1);
    }
  } else {
    const bool wasSpinning = score_ >= kSpinScore;
    score_ = std::max(0, score_ - kLatePenalty);
    if (probing_) {
      probeGap_ = std::min(kMaxProbeGap, probeGap_ * 2);
      probeIn_ = probeGap_;
    } else if (wasSpinning && score_ < kSpinScore) {
      probeIn_ = probeGap_;
    }
  }
  probing_ = false;
}

bool SpinGate::Allows(int spinners, int runnable, int cpus) {
  // The caller is one of the runnable: the others fit in the CPUs it leaves
  // while it spins when there are no more of them than CPUs.
  return spinners + 1 < cpus && runnable <= cpus;
}

int SpinGate::RunnableFromLoadavg(const char* text) {
  // "0.52 0.58 0.59 3/467 12345": three averages, then RUNNING/TOTAL.
  const char* field = text;
  for (int skip = 0; skip < 3; ++skip) {
    field = std::strchr(field, ' ');
    if (field == nullptr) return -1;
    ++field;
  }
  char* end = nullptr;
  errno = 0;
  const long runnable = std::strtol(field, &end, 10);
  if (errno != 0 || end == field || *end != '/' || runnable < 0 || runnable > (1L << 30)) return -1;
  return static_cast<int>(runnable);
}

bool SpinGate::Enter(int cpus) {
  // The cheap test first: a process with one CPU never looks at the machine.
  if (cpus < 2) return false;
  const int before = spinning.fetch_add(1, std::memory_order_relaxed);
  if (Allows(before, MachineRunnable(), cpus)) return true;
  spinning.fetch_sub(1, std::memory_order_relaxed);
  return false;
}

void SpinGate::Leave() { spinning.fetch_sub(1, std::memory_order_relaxed); }

int SpinGate::Spinning() { return spinning.load(std::memory_order_relaxed); }

}  // namespace rpc
}  // namespace krel
