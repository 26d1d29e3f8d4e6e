// The host's worker pool on real threads: a job goes to the worker that
// went idle last, never waits while a worker is idle, queued jobs are taken
// in the order they came, and Stop runs what was queued and drops what
// comes after. No timing: jobs hold on gates, and the test waits for the
// pool's idle count.
#include "worker_pool.h"

#include <gtest/gtest.h>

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

// Runs one job alone on the (otherwise idle) pool: the thread that ran it.
std::thread::id RunAlone(WorkerPool& pool, int workers) {
  WaitIdle(pool, workers);
  auto ran = std::make_shared<std::thread::id>();
  Gate done;
  pool.Submit([ran, &done] {
    *ran = std::this_thread::get_id();
    done.Open();
  });
  done.Wait();
  WaitIdle(pool, workers);  // the job has returned: `done` may go
  return *ran;
}

TEST(WorkerPoolTest, AJobGoesToTheWorkerThatWentIdleLast) {
  constexpr int kWorkers = 3;
  WorkerPool pool(kWorkers);
  WaitIdle(pool, kWorkers);
  // Three held jobs, let go one at a time: the last let go is idle last.
  std::vector<std::unique_ptr<Gate>> release;
  for (int i = 0; i < kWorkers; ++i) release.push_back(std::make_unique<Gate>());
  Meeting allHeld(kWorkers + 1);
  std::vector<std::thread::id> threads(kWorkers);
  for (int i = 0; i < kWorkers; ++i) {
    pool.Submit([&, i] {
      threads[static_cast<size_t>(i)] = std::this_thread::get_id();
      allHeld.Arrive();
      release[static_cast<size_t>(i)]->Wait();
    });
  }
  allHeld.Arrive();
  int idle = 0;  // every worker is held now
  for (int order : {2, 0, 1}) {
    release[static_cast<size_t>(order)]->Open();
    WaitIdle(pool, ++idle);
  }
  EXPECT_EQ(RunAlone(pool, kWorkers), threads[1]);
  // ...and a host serving one call at a time keeps landing on it.
  EXPECT_EQ(RunAlone(pool, kWorkers), threads[1]);
  pool.Stop();  // before the gates go
}

TEST(WorkerPoolTest, AJobNeverWaitsWhileAWorkerIsIdle) {
  constexpr int kWorkers = 2;
  WorkerPool pool(kWorkers);
  WaitIdle(pool, kWorkers);
  Gate release;
  Gate started;
  std::thread::id busy;
  pool.Submit([&] {
    busy = std::this_thread::get_id();
    started.Open();
    release.Wait();
  });
  started.Wait();
  WaitIdle(pool, 1);
  // One worker held: the next job runs on the other one meanwhile (were
  // it queued behind the held one, this would never return).
  std::thread::id other;
  Gate ran;
  pool.Submit([&] {
    other = std::this_thread::get_id();
    ran.Open();
  });
  ran.Wait();
  EXPECT_NE(other, busy);
  release.Open();
  pool.Stop();  // before the gates go
}

TEST(WorkerPoolTest, QueuedJobsAreTakenInTheOrderTheyCame) {
  constexpr int kWorkers = 2;
  WorkerPool pool(kWorkers);
  WaitIdle(pool, kWorkers);
  Gate releaseOne;
  Gate releaseTwo;
  Meeting bothHeld(kWorkers + 1);
  std::thread::id two;
  pool.Submit([&] {
    bothHeld.Arrive();
    releaseOne.Wait();
  });
  pool.Submit([&] {
    two = std::this_thread::get_id();
    bothHeld.Arrive();
    releaseTwo.Wait();
  });
  bothHeld.Arrive();
  constexpr int kJobs = 8;
  Mutex mu;
  std::vector<int> order;
  std::vector<std::thread::id> threads;
  Gate allRan;
  for (int i = 0; i < kJobs; ++i) {
    pool.Submit([&, i] {
      MutexLock lock(&mu);
      order.push_back(i);
      threads.push_back(std::this_thread::get_id());
      if (order.size() == kJobs) allRan.Open();
    });
  }
  EXPECT_EQ(pool.Idle(), 0);
  // Only the second worker is let go: it takes every queued job, in order.
  releaseTwo.Open();
  allRan.Wait();
  {
    MutexLock lock(&mu);
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7}));
    for (const std::thread::id& thread : threads) EXPECT_EQ(thread, two);
  }
  releaseOne.Open();
  pool.Stop();  // before the gates go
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
  for (int i = 0; i < 3; ++i) pool.Submit([&ran] { ++ran; });
  std::thread stopper([&] { pool.Stop(); });
  release.Open();
  stopper.join();
  EXPECT_EQ(ran, 3);
  auto held = std::make_shared<int>(0);
  std::weak_ptr<int> alive = held;
  pool.Submit([held] {});
  held.reset();
  EXPECT_TRUE(alive.expired());  // dropped, and what it held released
}

}  // namespace
}  // namespace host
}  // namespace krel
