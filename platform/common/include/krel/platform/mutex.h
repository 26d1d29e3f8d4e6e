// Mutex, MutexLock and CondVar: the project's lock types, annotated so that
// clang's -Wthread-safety checks every KREL_GUARDED_BY member and every
// KREL_REQUIRES helper (std::mutex is opaque to the analysis in libstdc++).
//
//   class Registry {
//     krel::Mutex mu_;
//     std::map<int, Entry> entries_ KREL_GUARDED_BY(mu_);
//     void AddLocked(int id) KREL_REQUIRES(mu_);
//    public:
//     void Add(int id) { krel::MutexLock lock(&mu_); AddLocked(id); }
//   };
//
// Threading: a Mutex is not recursive; Unlock only from the thread that
// locked. CondVar waits release and re-take the mutex they are given, which
// the caller must hold. None of them owns a descriptor or a mapping.
#ifndef KREL_PLATFORM_MUTEX_H_
#define KREL_PLATFORM_MUTEX_H_

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "krel/platform/thread_annotations.h"

namespace krel {

class KREL_CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void Lock() KREL_ACQUIRE() { mu_.lock(); }
  void Unlock() KREL_RELEASE() { mu_.unlock(); }
  bool TryLock() KREL_TRY_ACQUIRE(true) { return mu_.try_lock(); }

  // Tells the analysis that the caller holds the lock (checked by nothing at
  // run time): for callbacks the analysis cannot follow.
  void AssertHeld() const KREL_ASSERT_CAPABILITY(this) {}

 private:
  friend class CondVar;
  std::mutex mu_;
};

// Holds a Mutex for its scope.
class KREL_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex* mu) KREL_ACQUIRE(mu) : mu_(mu) { mu_->Lock(); }
  ~MutexLock() KREL_RELEASE() { mu_->Unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex* const mu_;
};

// Holds a Mutex for its scope, except between Unlock() and Lock(): for a
// loop that must drop the lock around a call (a handler, a send).
class KREL_SCOPED_CAPABILITY ReleasableMutexLock {
 public:
  explicit ReleasableMutexLock(Mutex* mu) KREL_ACQUIRE(mu) : mu_(mu) { mu_->Lock(); }
  ~ReleasableMutexLock() KREL_RELEASE() {
    if (held_) mu_->Unlock();
  }
  ReleasableMutexLock(const ReleasableMutexLock&) = delete;
  ReleasableMutexLock& operator=(const ReleasableMutexLock&) = delete;

  void Unlock() KREL_RELEASE() {
    held_ = false;
    mu_->Unlock();
  }
  void Lock() KREL_ACQUIRE() {
    mu_->Lock();
    held_ = true;
  }

 private:
  Mutex* const mu_;
  bool held_ = true;
};

// A condition variable over krel::Mutex. Spurious wake-ups happen: wait in a
// loop on the guarded condition.
class CondVar {
 public:
  CondVar() = default;
  CondVar(const CondVar&) = delete;
  CondVar& operator=(const CondVar&) = delete;

  void Wait(Mutex* mu) KREL_REQUIRES(mu) {
    std::unique_lock<std::mutex> lock(mu->mu_, std::adopt_lock);
    cv_.wait(lock);
    lock.release();
  }

  // false when `deadline` passed first.
  template <typename Clock, typename Duration>
  bool WaitUntil(Mutex* mu, const std::chrono::time_point<Clock, Duration>& deadline) KREL_REQUIRES(mu) {
    std::unique_lock<std::mutex> lock(mu->mu_, std::adopt_lock);
    std::cv_status status = cv_.wait_until(lock, deadline);
    lock.release();
    return status == std::cv_status::no_timeout;
  }

  // false when `timeout` ran out first.
  template <typename Rep, typename Period>
  bool WaitFor(Mutex* mu, const std::chrono::duration<Rep, Period>& timeout) KREL_REQUIRES(mu) {
    return WaitUntil(mu, std::chrono::steady_clock::now() + timeout);
  }

  void Signal() { cv_.notify_one(); }
  void SignalAll() { cv_.notify_all(); }

 private:
  std::condition_variable cv_;
};

}  // namespace krel

#endif  // KREL_PLATFORM_MUTEX_H_
