// The host's worker pool on real threads: a keyed job goes to the idle
// worker that last ran its key, a keyed job without an idle home to the
// idle worker keyed longest ago, and none ever waits for a busy home while
// another worker is idle; queued jobs are taken oldest first whatever their
// key; HandToHome hands a job over only to its idle home; Stop runs what
// was queued and drops what comes after. No timing: jobs hold on gates,
// and the test waits for the pool's idle count.
#include "worker_pool.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "krel/platform/mutex.h"

namespace krel {
namespace host {
namespace {

// Opens once; every Wait before or after returns once it is open.
class Gate {
 public:
  void Open() {
    MutexLock lock(&mu_);
    open_ = true;
    opened_.SignalAll();
  }
  void Wait() {
    MutexLock lock(&mu_);
    while (!open_) opened_.Wait(&mu_);
  }

 private:
  Mutex mu_;
  CondVar opened_;
  bool open_ KREL_GUARDED_BY(mu_) = false;
};

// Opens once `count` threads have arrived.
class Meeting {
 public:
  explicit Meeting(int count) : left_(count) {}
  void Arrive() {
    MutexLock lock(&mu_);
    if (--left_ == 0) all_.SignalAll();
    while (left_ > 0) all_.Wait(&mu_);
  }

 private:
  Mutex mu_;
  CondVar all_;
  int left_ KREL_GUARDED_BY(mu_);
};

void WaitIdle(WorkerPool& pool, int count) {
  while (pool.Idle() < count) std::this_thread::yield();
}

// Runs one job of `key` alone on the (otherwise idle) pool: the thread that ran it.
std::thread::id RunAlone(WorkerPool& pool, int workers, uint64_t key) {
  WaitIdle(pool, workers);
  auto ran = std::make_shared<std::thread::id>();
  Gate done;
  pool.Submit(
      [ran, &done] {
        *ran = std::this_thread::get_id();
        done.Open();
      },
      key);
  done.Wait();
  WaitIdle(pool, workers);  // the job has returned: `done` may go
  return *ran;
}

// Runs one job per key at once, each on its own worker (they meet before
// returning): the thread of each key, in the order of `keys`.
std::vector<std::thread::id> RunTogether(WorkerPool& pool, int workers, const std::vector<uint64_t>& keys) {
  WaitIdle(pool, workers);
  Meeting meeting(static_cast<int>(keys.size()) + 1);
  std::vector<std::thread::id> threads(keys.size());
  for (size_t i = 0; i < keys.size(); ++i) {
    pool.Submit(
        [&, i] {
          threads[i] = std::this_thread::get_id();
          meeting.Arrive();
        },
        keys[i]);
  }
  meeting.Arrive();
  WaitIdle(pool, workers);  // the jobs have returned: `meeting` may go
  return threads;
}

TEST(WorkerPoolTest, AKeyedJobGoesToTheIdleWorkerThatLastRanItsKey) {
  constexpr int kWorkers = 4;
  WorkerPool pool(kWorkers);
  const std::vector<std::thread::id> homes = RunTogether(pool, kWorkers, {11, 12, 13});
  EXPECT_NE(homes[0], homes[1]);
  EXPECT_NE(homes[1], homes[2]);
  EXPECT_NE(homes[0], homes[2]);
  // One at a time, in any order and again: each key finds its worker.
  for (size_t index : std::vector<size_t>{1, 0, 2, 2, 1, 0}) {
    EXPECT_EQ(RunAlone(pool, kWorkers, 11 + index), homes[index]) << "key " << 11 + index;
  }
  // A job without a key leaves its worker's key as it was.
  for (int i = 0; i < kWorkers; ++i) RunAlone(pool, kWorkers, 0);
  EXPECT_EQ(RunAlone(pool, kWorkers, 12), homes[1]);
}

TEST(WorkerPoolTest, AKeyWithoutAnIdleHomeTakesTheWorkerKeyedLongestAgo) {
  constexpr int kWorkers = 3;
  WorkerPool pool(kWorkers);
  const std::vector<std::thread::id> first = RunTogether(pool, kWorkers, {1, 2});
  // The worker that never ran a keyed job is nobody's home: a new key takes it.
  const std::thread::id fresh = RunAlone(pool, kWorkers, 3);
  EXPECT_NE(fresh, first[0]);
  EXPECT_NE(fresh, first[1]);
  // Then the one keyed first (key 1's), while 2 and 3 keep theirs.
  EXPECT_EQ(RunAlone(pool, kWorkers, 4), first[0]);
  EXPECT_EQ(RunAlone(pool, kWorkers, 2), first[1]);
  EXPECT_EQ(RunAlone(pool, kWorkers, 3), fresh);
}

TEST(WorkerPoolTest, AJobNeverWaitsForItsBusyHomeWhileAnotherWorkerIsIdle) {
  constexpr int kWorkers = 2;
  WorkerPool pool(kWorkers);
  WaitIdle(pool, kWorkers);
  Gate release;
  Gate started;
  std::thread::id home;
  pool.Submit(
      [&] {
        home = std::this_thread::get_id();
        started.Open();
        release.Wait();
      },
      7);
  started.Wait();
  // Key 7's worker is held: its next job runs on the other one meanwhile
  // (were it kept for its home, this would never return).
  WaitIdle(pool, 1);
  std::thread::id other;
  Gate ran;
  pool.Submit(
      [&] {
        other = std::this_thread::get_id();
        ran.Open();
      },
      7);
  ran.Wait();
  EXPECT_NE(other, home);
  release.Open();
  pool.Stop();  // before the gates go
}

TEST(WorkerPoolTest, QueuedJobsAreTakenOldestFirstWhateverTheirKey) {
  constexpr int kWorkers = 2;
  WorkerPool pool(kWorkers);
  const std::vector<std::thread::id> homes = RunTogether(pool, kWorkers, {1, 2});
  WaitIdle(pool, kWorkers);
  // Both workers held; the jobs queued meanwhile name either key, or none.
  Gate releaseOne;
  Gate releaseTwo;
  Meeting bothHeld(kWorkers + 1);
  pool.Submit(
      [&] {
        bothHeld.Arrive();
        releaseOne.Wait();
      },
      1);
  pool.Submit(
      [&] {
        bothHeld.Arrive();
        releaseTwo.Wait();
      },
      2);
  bothHeld.Arrive();
  const std::vector<uint64_t> keys = {1, 2, 0, 2, 1, 1, 0, 2};
  Mutex mu;
  std::vector<int> order;
  std::vector<std::thread::id> threads;
  Gate allRan;
  for (size_t i = 0; i < keys.size(); ++i) {
    pool.Submit(
        [&, i] {
          MutexLock lock(&mu);
          order.push_back(static_cast<int>(i));
          threads.push_back(std::this_thread::get_id());
          if (order.size() == keys.size()) allRan.Open();
        },
        keys[i]);
  }
  EXPECT_EQ(pool.Idle(), 0);
  // Only key 2's worker is let go: it takes every queued job, key 1's too, in order.
  releaseTwo.Open();
  allRan.Wait();
  {
    MutexLock lock(&mu);
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7}));
    for (const std::thread::id& thread : threads) EXPECT_EQ(thread, homes[1]);
  }
  releaseOne.Open();
  // Each worker's key is that of the last keyed job it ran: key 2's worker
  // ended on a job of key 2, key 1's on its held one.
  EXPECT_EQ(RunAlone(pool, kWorkers, 1), homes[0]);
  EXPECT_EQ(RunAlone(pool, kWorkers, 2), homes[1]);
  pool.Stop();
}

TEST(WorkerPoolTest, HandToHomeHandsAJobOnlyToItsIdleHome) {
  constexpr int kWorkers = 2;
  WorkerPool pool(kWorkers);
  const std::thread::id home = RunAlone(pool, kWorkers, 5);
  WaitIdle(pool, kWorkers);
  auto ran = std::make_shared<std::thread::id>();
  Gate done;
  std::function<void()> job = [ran, &done] {
    *ran = std::this_thread::get_id();
    done.Open();
  };
  // A key that never ran has no home: the job stays with the caller.
  EXPECT_FALSE(pool.HandToHome(job, 6));
  ASSERT_TRUE(job);
  EXPECT_TRUE(pool.HandToHome(job, 5));
  done.Wait();
  EXPECT_EQ(*ran, home);
  WaitIdle(pool, kWorkers);

  // With its home busy, the job stays with the caller too.
  WaitIdle(pool, kWorkers);
  Gate release;
  Gate started;
  pool.Submit(
      [&] {
        started.Open();
        release.Wait();
      },
      5);
  started.Wait();
  bool later = false;
  std::function<void()> second = [&later] { later = true; };
  EXPECT_FALSE(pool.HandToHome(second, 5));
  ASSERT_TRUE(second);
  release.Open();
  pool.Stop();
  EXPECT_FALSE(later);
  EXPECT_FALSE(pool.HandToHome(second, 5));  // stopped
}

TEST(WorkerPoolTest, StopRunsWhatWasQueuedAndDropsWhatComesAfter) {
  WorkerPool pool(1);
  Gate release;
  Gate started;
  pool.Submit([&] {
    started.Open();
    release.Wait();
  });
  started.Wait();
  int ran = 0;  // written by the one worker, read after Stop has joined it
  for (uint64_t key : std::vector<uint64_t>{0, 3, 4}) pool.Submit([&ran] { ++ran; }, key);
  std::thread stopper([&] { pool.Stop(); });
  release.Open();
  stopper.join();
  EXPECT_EQ(ran, 3);
  auto held = std::make_shared<int>(0);
  std::weak_ptr<int> alive = held;
  pool.Submit([held] {}, 9);
  held.reset();
  EXPECT_TRUE(alive.expired());  // dropped, and what it held released
}

}  // namespace
}  // namespace host
}  // namespace krel
