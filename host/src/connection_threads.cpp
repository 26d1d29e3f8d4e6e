/*
 * Spreads connections over a fixed set of I/O threads by load. Serve records the chosen thread's
 * index under the connection's serial, Post routes by that record, and Closed erases it and lowers
 * the thread's count, so a connection weighs on its thread until Closed is called. served_ and
 * load_ change together, without a lock.
 */
#include "connection_threads.h"

#include <utility>

namespace krel {
namespace host {

ConnectionThreads::ConnectionThreads(Dispatcher* dispatcher, const ConnectionLimits& limits, HostStats* stats,
                                     LoopInbox* home, const std::atomic<bool>* refusing, int count)
    : dispatcher_(dispatcher), limits_(limits), home_(home) {
  // A count of 0 or less still makes one thread, so Serve can rely on load_[0].
  for (int i = 0; i < (count < 1 ? 1 : count); ++i) {
    threads_.push_back(std::make_unique<ConnectionThread>(dispatcher, limits, stats, home, refusing));
  }
  load_.assign(threads_.size(), 0);
}

ConnectionThreads::~ConnectionThreads() { Join(); }

Status ConnectionThreads::Open() {
  for (const auto& thread : threads_) {
    Status opened = thread->Open();
    // The first failure ends the loop; the threads after it stay unopened.
    if (!opened.ok()) return opened;
  }
  return Status();
}

void ConnectionThreads::Start() {
  running_.reserve(threads_.size());
  // The lambda refers to the element inside threads_, which stays valid because threads_ is not
  // changed after construction.
  for (const auto& thread : threads_) running_.emplace_back([&thread] { thread->Run(); });
}

void ConnectionThreads::Join() {
  // Makes a second Join, such as the destructor's after an explicit one, do nothing.
  if (running_.empty()) return;
  PostAll(LoopNotice::kExit);
  for (std::thread& thread : running_) thread.join();
  running_.clear();
}

std::shared_ptr<Connection> ConnectionThreads::Serve(const Peer& peer, UniqueFd socket, uint64_t serial) {
  size_t chosen = 0;
  // A tie goes to the lowest index: loads {2, 1, 1} choose thread 1.
  for (size_t i = 1; i < load_.size(); ++i) {
    if (load_[i] < load_[chosen]) chosen = i;
  }
  // Copied to a local so that the job runner captures the dispatcher and not this set, which a
  // connection's holders may outlive.
  Dispatcher* dispatcher = dispatcher_;
  auto connection = std::make_shared<Connection>(
      home_, threads_[chosen]->inbox(), std::move(socket), peer, serial, limits_.maxBacklog,
      [dispatcher](std::function<void()> job) { dispatcher->RunLater(std::move(job)); });
  served_.emplace(serial, Served{connection, chosen});
  ++load_[chosen];
  threads_[chosen]->inbox()->Post(LoopNotice{LoopNotice::kServe, peer.pid, serial, connection});
  return connection;
}

std::shared_ptr<Connection> ConnectionThreads::Find(uint64_t serial) const {
  auto it = served_.find(serial);
  // Null also when the connection is gone but Closed has not yet erased its entry.
  return it == served_.end() ? nullptr : it->second.connection.lock();
}

bool ConnectionThreads::Post(LoopNotice notice) {
  auto it = served_.find(notice.serial);
  if (it == served_.end()) return false;
  threads_[it->second.thread]->inbox()->Post(std::move(notice));
  return true;
}

void ConnectionThreads::Closed(uint64_t serial) {
  auto it = served_.find(serial);
  // A repeated report finds no entry, so the load is not lowered twice.
  if (it == served_.end()) return;
  --load_[it->second.thread];
  served_.erase(it);
}

void ConnectionThreads::PostAll(LoopNotice::Type type) {
  for (const auto& thread : threads_) thread->inbox()->Post(LoopNotice{type});
}

// Touches only threads_, not the unlocked served_ and load_.
void ConnectionThreads::WakeAll() {
  for (const auto& thread : threads_) thread->inbox()->Wake();
}

}  // namespace host
}  // namespace krel
