#include "worker_pool.h"

#include <utility>

namespace krel {
namespace host {

WorkerPool::WorkerPool(int threads) {
  if (threads < 1) threads = 1;
  threads_.reserve(static_cast<size_t>(threads));
  for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { Run(); });
}

size_t WorkerPool::FindHomeLocked(uint64_t affinity) const {
  if (affinity == 0) return idle_.size();
  for (size_t i = idle_.size(); i-- > 0;) {
    if (idle_[i]->affinity == affinity) return i;
  }
  return idle_.size();
}

size_t WorkerPool::PickOtherLocked(uint64_t affinity) const {
  size_t pick = idle_.size() - 1;
  if (affinity == 0) return pick;
  for (size_t i = idle_.size(); i-- > 0;) {
    if (idle_[i]->keyedAt < idle_[pick]->keyedAt) pick = i;
  }
  return pick;
}

void WorkerPool::WakeLocked(size_t index, std::function<void()> job, uint64_t affinity) {
  IdleWorker* worker = idle_[index];
  idle_.erase(idle_.begin() + static_cast<std::ptrdiff_t>(index));
  worker->job = std::move(job);
  if (affinity != 0) {
    worker->affinity = affinity;
    worker->keyedAt = ++keyed_;
  }
  worker->woken = true;
  worker->wake.Signal();
}

void WorkerPool::Submit(std::function<void()> job, uint64_t affinity) {
  MutexLock lock(&mutex_);
  if (stopping_) return;  // `job` and what it holds are released here
  if (idle_.empty()) {
    jobs_.push_back(Job{std::move(job), affinity});
    return;
  }
  size_t index = FindHomeLocked(affinity);
  if (index == idle_.size()) index = PickOtherLocked(affinity);
  WakeLocked(index, std::move(job), affinity);
}

bool WorkerPool::HandToHome(std::function<void()>& job, uint64_t affinity) {
  MutexLock lock(&mutex_);
  if (stopping_) return false;
  const size_t index = FindHomeLocked(affinity);
  if (index == idle_.size()) return false;
  WakeLocked(index, std::move(job), affinity);
  return true;
}

int WorkerPool::Idle() {
  MutexLock lock(&mutex_);
  return static_cast<int>(idle_.size());
}

void WorkerPool::Stop() {
  {
    MutexLock lock(&mutex_);
    stopping_ = true;
    while (!idle_.empty()) WakeLocked(idle_.size() - 1, nullptr, 0);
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
      if (!jobs_.empty()) {
        Job& next = jobs_.front();
        job = std::move(next.run);
        if (next.affinity != 0) {
          self.affinity = next.affinity;
          self.keyedAt = ++keyed_;
        }
        jobs_.pop_front();
      } else if (stopping_) {
        return;  // everything queued has run
      } else {
        // Whoever wakes this worker has taken it off idle_ already, and
        // handed it its job (none: the pool stops).
        self.woken = false;
        idle_.push_back(&self);
        while (!self.woken) self.wake.Wait(&mutex_);
        job = std::move(self.job);
        self.job = nullptr;
        if (!job) continue;
      }
    }
    job();
  }
}

}  // namespace host
}  // namespace krel
