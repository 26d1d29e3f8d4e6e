// WorkerPool: a fixed set of threads that run jobs in the order they were
// queued. The host runs every call and every death notice on it.
//
// A job may name an affinity key (the host uses the connection's serial):
// a new job goes to the idle worker that last ran a job of its key; a
// keyed job that finds none goes to the idle worker whose last keyed job is
// the oldest (the one least likely to be another key's home), a job
// without a key to the worker that went idle last. A connection's calls then keep their
// thread, and with it the core the scheduler keeps that thread on and the
// per-thread state an engine keeps (its thread pool's arena, its caches);
// a host that serves one call at a time keeps landing on the same warm
// thread instead of on the coldest one (a shared condition variable wakes
// waiters in turn). A job never waits for its preferred worker: with any
// worker idle it is handed to one at once (taken in Submit, so jobs are
// taken in the order they were submitted); with none idle it is queued,
// and the next worker to finish takes the oldest queued job, whatever its
// key. A job without a key (0) leaves its worker's key as it was.
//
// Threading: Submit and HandToHome may be called from any thread. Stop
// (also run by the destructor) lets the queued jobs finish, then joins the
// threads; jobs submitted after Stop are dropped. Jobs own whatever they
// capture (descriptors included) and release it when they are run or
// dropped.
#ifndef KREL_HOST_SRC_WORKER_POOL_H_
#define KREL_HOST_SRC_WORKER_POOL_H_

#include <cstdint>
#include <deque>
#include <functional>
#include <thread>
#include <vector>

#include "krel/platform/mutex.h"
#include "krel/platform/thread_annotations.h"

namespace krel {
namespace host {

class WorkerPool {
 public:
  explicit WorkerPool(int threads);
  ~WorkerPool() { Stop(); }
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Runs `job` on a worker: the idle one that last ran a job of `affinity`
  // (non-zero), else another idle one; queued while none is idle.
  void Submit(std::function<void()> job, uint64_t affinity = 0) KREL_EXCLUDES(mutex_);
  // Hands `job` to an idle worker that last ran a job of `affinity` (non-zero)
  // and returns true; false, leaving `job` as it was, when none is idle (or
  // the pool has stopped).
  bool HandToHome(std::function<void()>& job, uint64_t affinity) KREL_EXCLUDES(mutex_);
  void Stop() KREL_EXCLUDES(mutex_);

  // Workers waiting for a job now.
  int Idle() KREL_EXCLUDES(mutex_);

 private:
  // One per worker, on that worker's stack. Only touched with the pool's
  // mutex_ held (the analysis cannot name it from here).
  struct IdleWorker {
    CondVar wake;
    bool woken = false;
    std::function<void()> job;  // handed over by Submit; empty when woken by Stop
    uint64_t affinity = 0;      // the key of the last job with one that it ran
    uint64_t keyedAt = 0;       // when it took that job (keyed_ then), 0: never
  };
  struct Job {
    std::function<void()> run;
    uint64_t affinity;
  };

  void Run() KREL_EXCLUDES(mutex_);
  // The idle worker that last ran `affinity` (from the most recently idle
  // on), or idle_.size().
  size_t FindHomeLocked(uint64_t affinity) const KREL_REQUIRES(mutex_);
  // Where a job of `affinity` goes when no idle worker last ran that key.
  size_t PickOtherLocked(uint64_t affinity) const KREL_REQUIRES(mutex_);
  // Takes idle_[index] off idle_ and wakes it with `job` (empty: to stop).
  void WakeLocked(size_t index, std::function<void()> job, uint64_t affinity) KREL_REQUIRES(mutex_);

  Mutex mutex_;
  // Empty while any worker is idle: a job finding one is handed over.
  std::deque<Job> jobs_ KREL_GUARDED_BY(mutex_);
  // Waiting workers; the back went idle last and is the default choice.
  std::vector<IdleWorker*> idle_ KREL_GUARDED_BY(mutex_);
  uint64_t keyed_ KREL_GUARDED_BY(mutex_) = 0;  // keyed jobs taken so far
  bool stopping_ KREL_GUARDED_BY(mutex_) = false;
  std::vector<std::thread> threads_;  // only the owner touches it (constructor, Stop)
};

}  // namespace host
}  // namespace krel

#endif  // KREL_HOST_SRC_WORKER_POOL_H_
