#include "krel/rpc/spin_wait.h"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>

namespace krel {
namespace rpc {

namespace {

std::atomic<int> spinning{0};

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

bool SpinGate::Enter(int cpus) {
  if (spinning.fetch_add(1, std::memory_order_relaxed) + 1 < cpus) return true;
  spinning.fetch_sub(1, std::memory_order_relaxed);
  return false;
}

void SpinGate::Leave() { spinning.fetch_sub(1, std::memory_order_relaxed); }

int SpinGate::Spinning() { return spinning.load(std::memory_order_relaxed); }

}  // namespace rpc
}  // namespace krel
