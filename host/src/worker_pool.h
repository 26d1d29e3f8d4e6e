// WorkerPool: a fixed set of threads that run jobs in the order they were
// queued. The host runs every call and every death notice on it.
//
// A new job wakes the worker that went idle last. Its stack and cache are
// still warm, and a host that serves one call at a time keeps landing on
// the same thread instead of on the coldest one (a shared condition variable
// wakes waiters in turn).
//
// Threading: Submit may be called from any thread. Stop (also run by the
// destructor) lets the queued jobs finish, then joins the threads; jobs
// submitted after Stop are dropped. Jobs own whatever they capture
// (descriptors included) and release it when they are run or dropped.
#ifndef KREL_HOST_SRC_WORKER_POOL_H_
#define KREL_HOST_SRC_WORKER_POOL_H_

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

  void Submit(std::function<void()> job) KREL_EXCLUDES(mutex_);
  void Stop() KREL_EXCLUDES(mutex_);

  // Workers waiting for a job now.
  int Idle() KREL_EXCLUDES(mutex_);

 private:
  // One per waiting worker, on that worker's stack. Only touched with the
  // pool's mutex_ held (the analysis cannot name it from here).
  struct IdleWorker {
    CondVar wake;
    bool woken = false;
  };

  void Run() KREL_EXCLUDES(mutex_);
  // Takes the most recently idle worker off idle_ and wakes it.
  void WakeOneLocked() KREL_REQUIRES(mutex_);

  Mutex mutex_;
  std::deque<std::function<void()>> jobs_ KREL_GUARDED_BY(mutex_);
  // Waiting workers; the back went idle last and is woken first.
  std::vector<IdleWorker*> idle_ KREL_GUARDED_BY(mutex_);
  bool stopping_ KREL_GUARDED_BY(mutex_) = false;
  std::vector<std::thread> threads_;  // only the owner touches it (constructor, Stop)
};

}  // namespace host
}  // namespace krel

#endif  // KREL_HOST_SRC_WORKER_POOL_H_
