#include "worker_pool.h"

namespace krel {
namespace host {

WorkerPool::WorkerPool(int threads) {
  if (threads < 1) threads = 1;
  threads_.reserve(static_cast<size_t>(threads));
  for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { Run(); });
}

void WorkerPool::WakeOneLocked() {
  IdleWorker* worker = idle_.back();
  idle_.pop_back();
  worker->woken = true;
  worker->wake.Signal();
}

void WorkerPool::Submit(std::function<void()> job) {
  MutexLock lock(&mutex_);
  if (stopping_) return;  // `job` and what it holds are released here
  jobs_.push_back(std::move(job));
  if (!idle_.empty()) WakeOneLocked();
}

int WorkerPool::Idle() {
  MutexLock lock(&mutex_);
  return static_cast<int>(idle_.size());
}

void WorkerPool::Stop() {
  {
    MutexLock lock(&mutex_);
    stopping_ = true;
    while (!idle_.empty()) WakeOneLocked();
  }
  for (std::thread& thread : threads_) {
    if (thread.joinable()) thread.join();
  }
  threads_.clear();
}

void WorkerPool::Run() {
  IdleWorker self;
  for (;;) {
    std::function<void()> job;
    {
      MutexLock lock(&mutex_);
      while (jobs_.empty() && !stopping_) {
        // Whoever wakes this worker has taken it off idle_ already.
        self.woken = false;
        idle_.push_back(&self);
        while (!self.woken) self.wake.Wait(&mutex_);
      }
      if (jobs_.empty()) return;  // stopping, and everything queued has run
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    job();
  }
}

}  // namespace host
}  // namespace krel
