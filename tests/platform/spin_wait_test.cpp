// The spin budget of the round trip's waits (krel/rpc/spin_wait.h): when it
// lets a wait spin, for how long, when it stops and starts again, and what
// turns it off. Pure logic, fed with the answer times a wait would see.
#include "krel/rpc/spin_wait.h"

#include <cstdlib>
#include <vector>

#include "gtest/gtest.h"

namespace {

using krel::rpc::SpinBudget;
using std::chrono::microseconds;
using std::chrono::nanoseconds;

constexpr microseconds kCap{50};

// Feeds `count` waits that each took `waited`; returns how many of them the
// budget let spin.
int Feed(SpinBudget& budget, microseconds waited, int count) {
  int spun = 0;
  for (int i = 0; i < count; ++i) {
    if (budget.Next().count() > 0) ++spun;
    budget.Record(waited);
  }
  return spun;
}

TEST(SpinWaitTest, AnswersWithinTheCapSpinForAboutTwiceTheirTime) {
  SpinBudget budget(kCap, 8);
  EXPECT_EQ(Feed(budget, microseconds(10), 40), 40);
  EXPECT_TRUE(budget.Spinning());
  // The recent answers took 10 us: twice that, within [kMinSpin, cap].
  const nanoseconds next = budget.Next();
  EXPECT_GE(next, microseconds(18));
  EXPECT_LE(next, microseconds(22));
  // Answers near the cap: the cap bounds the spin.
  Feed(budget, microseconds(48), 40);
  EXPECT_EQ(budget.Next(), nanoseconds(kCap));
  // Answers that are there at once still get the shortest spin worth it.
  Feed(budget, microseconds(0), 40);
  EXPECT_EQ(budget.Next(), SpinBudget::kMinSpin);
}

TEST(SpinWaitTest, SlowAnswersStopTheSpinningAndProbesBackOff) {
  SpinBudget budget(kCap, 8);
  Feed(budget, microseconds(10), 20);
  ASSERT_TRUE(budget.Spinning());
  // Three late answers in a row take it from the top score below the
  // spinning one.
  Feed(budget, microseconds(3000), 2);
  EXPECT_TRUE(budget.Spinning());
  Feed(budget, microseconds(3000), 1);
  EXPECT_FALSE(budget.Spinning());
  // From then on only probes spin, each the whole cap, and each late probe
  // doubles the gap to the next: 8, 16, 32, ... up to the bound.
  std::vector<int> gaps;
  int since = 0;
  for (int i = 0; i < 2000; ++i) {
    const nanoseconds next = budget.Next();
    if (next.count() > 0) {
      EXPECT_EQ(next, nanoseconds(kCap));
      gaps.push_back(since);
      since = 0;
    } else {
      ++since;
    }
    budget.Record(microseconds(3000));
  }
  ASSERT_GE(gaps.size(), 7u);
  EXPECT_EQ(gaps[0], 8);
  EXPECT_EQ(gaps[1], 16);
  EXPECT_EQ(gaps[2], 32);
  EXPECT_EQ(gaps.back(), SpinBudget::kMaxProbeGap);
  EXPECT_FALSE(budget.Spinning());
  // 2000 waits of 3 ms cost a handful of 50 us probes.
  EXPECT_LT(gaps.size(), 20u);
}

TEST(SpinWaitTest, AProbeThatFindsItsAnswerStartsTheSpinningAgain) {
  SpinBudget budget(kCap, 8);
  Feed(budget, microseconds(3000), 10);
  ASSERT_FALSE(budget.Spinning());
  // Blocking waits of answers that now come in 30 us still look late (they
  // include the wake-up), until a probe spins and finds one.
  int waits = 0;
  while (!budget.Spinning() && waits < 1000) {
    const bool probe = budget.Next().count() > 0;
    budget.Record(probe ? microseconds(30) : microseconds(90));
    ++waits;
  }
  EXPECT_TRUE(budget.Spinning());
  EXPECT_EQ(Feed(budget, microseconds(30), 20), 20);
}

TEST(SpinWaitTest, MixedAnswersSpinOnlyWhileMostComeWithinTheCap) {
  struct Case {
    int within;     // of every 4 answers
    int leastSpun;  // of the 400 waits
    int mostSpun;
  };
  for (const Case c : {Case{4, 400, 400}, Case{3, 390, 400}, Case{1, 0, 60}, Case{0, 0, 15}}) {
    SpinBudget budget(kCap, 8);
    int spun = 0;
    for (int i = 0; i < 400; ++i) {
      if (budget.Next().count() > 0) ++spun;
      budget.Record(i % 4 < c.within ? microseconds(20) : microseconds(500));
    }
    EXPECT_GE(spun, c.leastSpun) << c.within << " of 4 within the cap";
    EXPECT_LE(spun, c.mostSpun) << c.within << " of 4 within the cap";
  }
}

// A round trip of two budgets, the client's (waiting for answers) and the
// host's (waiting for the next request), in a model of this machine: the
// host works 25 us, the client 20 us between an answer and its next
// request, and a side that blocked is woken 35 us after what it waited for
// came. A burst of five slow requests stops both sides spinning; whether they
// start again depends on the cap covering the other side's work and one
// wake-up of it. Returns the share of the last 1,000 round trips in which
// both spun.
double BothSpinAfterABurst(microseconds cap) {
  constexpr int64_t kWork = 25, kTurnaround = 20, kWake = 35, kSlow = 200;
  SpinBudget client(cap, 8), host(cap, 8);
  bool clientWoke = false;
  int both = 0;
  for (int i = 0; i < 3000; ++i) {
    const nanoseconds hostSpin = host.Next();
    const nanoseconds clientSpin = client.Next();
    const bool slow = i >= 1000 && i < 1005;
    const int64_t request = (clientWoke ? kWake : 0) + kTurnaround + (slow ? kSlow : 0);
    const bool hostWoke = microseconds(request) > hostSpin;
    host.Record(microseconds(request + (hostWoke ? kWake : 0)));
    const int64_t answer = (hostWoke ? kWake : 0) + kWork;
    clientWoke = microseconds(answer) > clientSpin;
    client.Record(microseconds(answer + (clientWoke ? kWake : 0)));
    if (i >= 2000 && client.Spinning() && host.Spinning()) ++both;
  }
  return both / 1000.0;
}

TEST(SpinWaitTest, TwoSidesStartSpinningAgainAfterABurstWhenTheCapCoversAWakeUp) {
  // The default cap covers it: both sides spin again.
  EXPECT_GE(BothSpinAfterABurst(microseconds(krel::rpc::kDefaultSpinMicroseconds)), 0.95);
  EXPECT_GE(BothSpinAfterABurst(microseconds(75)), 0.95);
  // 50 us does not (work + wake-up = 60 us): each side's probes meet the
  // other's blocked answers, and both stay blocked.
  EXPECT_LE(BothSpinAfterABurst(microseconds(50)), 0.05);
}

TEST(SpinWaitTest, OneCpuOrACapOfZeroNeverSpins) {
  for (const SpinBudget& made : {SpinBudget(kCap, 1), SpinBudget(microseconds(0), 8), SpinBudget(kCap, 0)}) {
    SpinBudget budget = made;
    EXPECT_FALSE(budget.enabled());
    EXPECT_EQ(Feed(budget, microseconds(5), 100), 0);
    EXPECT_FALSE(budget.Spinning());
  }
}

TEST(SpinWaitTest, TheGateLeavesACpuToTheProcessAndToTheMachine) {
  using krel::rpc::SpinGate;
  struct Case {
    int spinners;  // of this process, spinning already
    int runnable;  // on the machine, the caller among them; -1 unknown
    int cpus;
    bool allows;
  };
  for (const Case c : {Case{0, 1, 2, true}, Case{1, 1, 2, false}, Case{0, 2, 2, true}, Case{0, 3, 2, false},
                       Case{0, -1, 2, true}, Case{0, 1, 1, false}, Case{13, 14, 15, true}, Case{14, 14, 15, false},
                       Case{2, 15, 15, true}, Case{2, 16, 15, false}, Case{2, 40, 15, false},
                       Case{0, 0, 0, false}}) {
    EXPECT_EQ(SpinGate::Allows(c.spinners, c.runnable, c.cpus), c.allows)
        << c.spinners << " spinners, " << c.runnable << " runnable, " << c.cpus << " CPUs";
  }
  struct Text {
    const char* loadavg;
    int runnable;
  };
  for (const Text t : {Text{"0.52 0.58 0.59 3/467 12345\n", 3}, Text{"18.14 22.62 20.24 17/379 25165", 17},
                       Text{"0.00 0.00 0.00 0/1 1", 0}, Text{"0.52 0.58 0.59", -1}, Text{"", -1},
                       Text{"0.52 0.58 0.59 x/467 1", -1}, Text{"0.52 0.58 0.59 3 467", -1}}) {
    EXPECT_EQ(SpinGate::RunnableFromLoadavg(t.loadavg), t.runnable) << t.loadavg;
  }
  // A process on one CPU never spins, whatever the machine does; one that
  // may not spin is not counted.
  EXPECT_FALSE(SpinGate::Enter(1));
  EXPECT_EQ(SpinGate::Spinning(), 0);
}

// More CPUs than any machine's runnable threads: the gate lets these spin
// whatever else runs on the machine meanwhile.
constexpr int kAnyLoad = 1 << 20;

TEST(SpinWaitTest, SpinForLooksUntilReadyOrTheBudgetIsSpent) {
  int looks = 0;
  EXPECT_TRUE(krel::rpc::SpinFor(std::chrono::seconds(10), kAnyLoad, [&] { return ++looks == 3; }));
  EXPECT_EQ(looks, 3);
  looks = 0;
  EXPECT_FALSE(krel::rpc::SpinFor(microseconds(200), kAnyLoad, [&] {
    ++looks;
    return false;
  }));
  EXPECT_GE(looks, 1);
  // No budget, or no CPU to spare: no look at all.
  looks = 0;
  EXPECT_FALSE(krel::rpc::SpinFor(nanoseconds(0), kAnyLoad, [&] { return ++looks > 0; }));
  EXPECT_FALSE(krel::rpc::SpinFor(std::chrono::seconds(1), 1, [&] { return ++looks > 0; }));
  EXPECT_EQ(looks, 0);
  EXPECT_EQ(krel::rpc::SpinGate::Spinning(), 0);
}

TEST(SpinWaitTest, SpinMicrosecondsSettingsAndTheirDefault) {
  struct Case {
    const char* value;
    int cap;
  };
  const int fallback = krel::rpc::kDefaultSpinMicroseconds;
  for (const Case c : {Case{nullptr, fallback}, Case{"", fallback}, Case{"0", 0}, Case{"1", 1}, Case{"200", 200},
                       Case{"1000", 1000}, Case{"1001", fallback}, Case{"-1", fallback}, Case{"+5", fallback},
                       Case{"5us", fallback}, Case{" 5", fallback}}) {
    EXPECT_EQ(krel::rpc::SpinMicrosecondsFrom(c.value), c.cap) << (c.value ? c.value : "unset");
  }
}

// The only test of this program that reads KREL_SPIN_US (read once per
// process): set before the first read, 0 turns the client's spinning off.
TEST(SpinWaitTest, KrelSpinUsZeroTurnsTheClientsSpinningOff) {
  setenv("KREL_SPIN_US", "0", 1);
  SpinBudget budget = SpinBudget::ForClient();
  unsetenv("KREL_SPIN_US");
  ASSERT_EQ(krel::rpc::ClientSpinMicroseconds(), 0) << "KREL_SPIN_US was read before this test set it";
  EXPECT_FALSE(budget.enabled());
  EXPECT_EQ(Feed(budget, microseconds(5), 50), 0);
}

}  // namespace
