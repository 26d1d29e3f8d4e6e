/*
 * Counts, per client pid, the calls that hold a place and queues the callbacks of those that found
 * none. TryTake and TakeOrWait raise the count while it is below perClient_; a Slot's reset leads
 * to GiveBack, which passes the place to the first queued callback or lowers the count. Both live
 * in one map under mu_, and queued callbacks run or are destroyed only after it is unlocked.
 */
#include "client_shares.h"

#include <iterator>
#include <vector>

#include "host_log.h"

namespace krel {
namespace host {

ClientShares::Slot ClientShares::TryTake(pid_t pid) {
  MutexLock lock(&mu_);
  // perClient_ is at least 1, so a refused pid already had an entry and this lookup leaves no
  // empty one behind.
  Share& share = shares_[pid];
  if (share.holding >= perClient_) return Slot();
  ++share.holding;
  return Slot(this, pid);
}

ClientShares::Slot ClientShares::TakeOrWait(pid_t pid, Waiter waiter) {
  uint64_t waits = 0;
  int waiting = 0;
  {
    MutexLock lock(&mu_);
    Share& share = shares_[pid];
    if (share.holding < perClient_) {
      ++share.holding;
      return Slot(this, pid);
    }
    if (closed_) return Slot();  // `waiter` and its call are dropped
    share.waiting.push_back(std::move(waiter));
    waits = ++waits_;
    waiting = static_cast<int>(share.waiting.size());
  }
  if (WorthLogging(waits)) {
    HOST_LOGI(
        "calls of pid %d wait: its %d calls running hold its share of the threads (--max-client-calls), "
        "%d waiting (%llu calls of all clients have waited so far)",
        pid, perClient_, waiting, static_cast<unsigned long long>(waits));
  }
  return Slot();
}

void ClientShares::GiveBack(pid_t pid) {
  Waiter next;
  {
    MutexLock lock(&mu_);
    auto it = shares_.find(pid);
    if (it == shares_.end()) return;  // never: a held slot keeps its client's entry
    Share& share = it->second;
    // With perClient_ 2, both places held and one call queued, the first return keeps holding at
    // 2, the second makes it 1, the third 0, which erases the entry.
    if (!closed_ && !share.waiting.empty()) {
      // The place passes to the first waiting call: the count stays.
      next = std::move(share.waiting.front());
      share.waiting.pop_front();
    } else if (--share.holding == 0 && share.waiting.empty()) {
      shares_.erase(it);
    }
  }
  if (next) next(Slot(this, pid));
}

int ClientShares::Holding(pid_t pid) const {
  MutexLock lock(&mu_);
  auto it = shares_.find(pid);
  return it == shares_.end() ? 0 : it->second.holding;
}

int ClientShares::Waiting(pid_t pid) const {
  MutexLock lock(&mu_);
  auto it = shares_.find(pid);
  return it == shares_.end() ? 0 : static_cast<int>(it->second.waiting.size());
}

void ClientShares::Close() {
  std::vector<Waiter> dropped;
  {
    MutexLock lock(&mu_);
    closed_ = true;
    for (auto it = shares_.begin(); it != shares_.end();) {
      for (Waiter& waiter : it->second.waiting) dropped.push_back(std::move(waiter));
      it->second.waiting.clear();
      // Entries with held slots stay, because GiveBack must still find them to count down.
      it = it->second.holding == 0 ? shares_.erase(it) : std::next(it);
    }
  }
  // Destroyed here, without the lock: each holds its call, which lets its
  // ticket go unanswered.
  dropped.clear();
}

}  // namespace host
}  // namespace krel
