// Bounded, adaptive spinning for the waits of a call's round trip: the
// client's caller waiting for its answer (RpcClient), and the host's I/O
// threads waiting for a client's next request after a call. On a machine
// whose idle cores halt (a virtual machine above all) every wake-up of a
// blocked thread on another core costs tens of microseconds; a wait that
// looks at its socket without blocking for a short while first saves that
// when the answer is near, and costs CPU when it is not.
//
// So a wait spins only while it pays. SpinBudget learns from the waits it is
// told of how soon the answers come: while most come within the cap it lets
// the next wait spin for about twice the recent answer time (never more than
// the cap); once answers come later than the cap it stops, and only now and
// then (less often each time it is wrong) tries the cap once more. A wait
// spins only when SpinGate lets it: never on a process that may use a single
// CPU, never when the threads of this process spinning at that moment would
// leave no CPU for the others (the peer that is to answer), and never while
// the machine has more runnable threads than CPUs (/proc/loadavg, read at
// most every kMachineLookInterval): a spinner on a busy machine takes a core
// that the peer, or anybody else, needs.
//
// The cap: KREL_SPIN_US for a client process (ClientSpinMicroseconds), the
// host's --spin-us for its I/O threads and its workers'; 0 turns spinning
// off. It must cover the other side's work plus one wake-up of it: a side
// that stopped spinning answers a wake-up later, and with a cap below that
// the other side's waits look late too and neither side starts again (two
// budgets in a round trip stay blocked after one burst of slow answers).
//
// Threading: SpinBudget is plain data, used by one thread at a time (its
// owner serialises; RpcClient under its mutex, an I/O thread as the role
// holder). SpinGate and the free functions are safe from any thread.
// Descriptors: none; SpinFor's `ready` does the looking.
#ifndef KREL_RPC_SPIN_WAIT_H_
#define KREL_RPC_SPIN_WAIT_H_

#include <chrono>
#include <cstdint>

#include "krel/platform/visibility.h"

namespace krel {
namespace rpc {

// The cap when nothing sets one, and the most a setting may ask for.
constexpr int kDefaultSpinMicroseconds = 100;
constexpr int kMaxSpinMicroseconds = 1000;

// What a KREL_SPIN_US value means: unset or empty gives the default; a
// decimal 0..kMaxSpinMicroseconds is taken as it is; anything else gives the
// default too.
KREL_PLATFORM_EXPORT int SpinMicrosecondsFrom(const char* value);
// KREL_SPIN_US of this process (read once, on first use).
KREL_PLATFORM_EXPORT int ClientSpinMicroseconds();
// The CPUs this process may run on: online CPUs, or fewer when its affinity
// mask is smaller (at least 1).
KREL_PLATFORM_EXPORT int UsableCpus();

class KREL_PLATFORM_EXPORT SpinBudget {
 public:
  // Scores: an answer within the cap adds one (up to kMaxScore), a later
  // one takes kLatePenalty off; the waits spin while the score is at least
  // kSpinScore.
  static constexpr int kMaxScore = 8;
  static constexpr int kSpinScore = 4;
  static constexpr int kLatePenalty = 2;
  // While not spinning, every kFirstProbeGap-th wait spins for the cap once;
  // each probe that finds the answer late doubles the gap, up to kMaxProbeGap.
  static constexpr int kFirstProbeGap = 8;
  static constexpr int kMaxProbeGap = 256;
  // The shortest spin worth starting.
  static constexpr std::chrono::nanoseconds kMinSpin{5000};

  // `cap` zero, or fewer than 2 `cpus`: never spins.
  SpinBudget(std::chrono::microseconds cap, int cpus);
  // The cap of KREL_SPIN_US on the CPUs of this process.
  static SpinBudget ForClient();

  // How long the next wait may spin before it blocks (zero: block at once).
  std::chrono::nanoseconds Next();
  // The wait that Next() was asked for took `waited` until what it waited
  // for came, whether it spun or blocked meanwhile.
  void Record(std::chrono::nanoseconds waited);

  // Whether waits spin now (not counting probes).
  bool Spinning() const { return enabled() && score_ >= kSpinScore; }
  bool enabled() const { return cap_.count() > 0; }
  int cpus() const { return cpus_; }
  std::chrono::nanoseconds cap() const { return cap_; }

 private:
  std::chrono::nanoseconds cap_;
  int cpus_;
  int score_ = kSpinScore;
  // Recent answer time of the waits that came within the cap.
  std::chrono::nanoseconds typical_;
  int probeIn_ = 0;
  int probeGap_ = kFirstProbeGap;
  bool probing_ = false;
};

// The threads of this process that spin at this moment, and whether the
// machine has a CPU to spare.
class KREL_PLATFORM_EXPORT SpinGate {
 public:
  // How often the machine's runnable threads are looked up (by whichever
  // spinner comes first once the last look is this old).
  static constexpr std::chrono::milliseconds kMachineLookInterval{2};

  // Counts the caller as spinning; false (and not counted) when Allows says
  // no for this process's spinners and the machine's runnable threads.
  static bool Enter(int cpus);
  static void Leave();
  static int Spinning();
  // Whether one more thread may spin: `spinners` of this process spin
  // already, `runnable` threads of the whole machine are running or ready
  // to (the caller among them; -1 when unknown), on `cpus` CPUs. It must
  // leave at least one CPU to everything else, in the process and on the
  // machine.
  static bool Allows(int spinners, int runnable, int cpus);
  // The runnable threads /proc/loadavg names (its fourth field,
  // "RUNNING/TOTAL"), or -1 when `text` has none.
  static int RunnableFromLoadavg(const char* text);
};

// One pause of the processor between two looks.
inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield" ::: "memory");
#endif
}

// Calls `ready()` (a look that does not block) until it returns true or
// `budget` has passed, pausing between looks; true when it did. Spins only
// when SpinGate lets it.
template <typename Ready>
bool SpinFor(std::chrono::nanoseconds budget, int cpus, Ready&& ready) {
  if (budget.count() <= 0 || !SpinGate::Enter(cpus)) return false;
  const auto end = std::chrono::steady_clock::now() + budget;
  bool got = false;
  for (;;) {
    if (ready()) {
      got = true;
      break;
    }
    CpuRelax();
    if (std::chrono::steady_clock::now() >= end) break;
  }
  SpinGate::Leave();
  return got;
}

}  // namespace rpc
}  // namespace krel

#endif  // KREL_RPC_SPIN_WAIT_H_
