// The shares of the shared host's threads on their own: a client takes
// slots within its share and its further calls wait in its own queue, in
// order, each taking the slot a running call gives back; other clients are
// not behind that queue; a closed set drops its waiters. Then many threads
// at once on the host's real worker pool, as the dispatcher uses it: no
// client ever holds more than its share, and every call runs.
#include "client_shares.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "krel/platform/mutex.h"
#include "worker_pool.h"

namespace krel {
namespace host {
namespace {

TEST(ClientSharesTest, CallsPastTheShareWaitInTheirClientsQueueInOrder) {
  ClientShares shares(2);
  ClientShares::Slot a = shares.TryTake(100);
  ClientShares::Slot b = shares.TryTake(100);
  ASSERT_TRUE(a.held());
  ASSERT_TRUE(b.held());
  EXPECT_FALSE(shares.TryTake(100).held());
  std::vector<int> ran;
  std::vector<ClientShares::Slot> given;
  for (int call : {1, 2}) {
    ClientShares::Slot slot = shares.TakeOrWait(100, [&, call](ClientShares::Slot got) {
      EXPECT_TRUE(got.held());
      ran.push_back(call);
      given.push_back(std::move(got));
    });
    EXPECT_FALSE(slot.held());
  }
  EXPECT_EQ(shares.Waiting(100), 2);
  // Another client is not behind them.
  ClientShares::Slot other = shares.TryTake(200);
  EXPECT_TRUE(other.held());
  EXPECT_EQ(shares.Holding(200), 1);

  // A slot given back goes to the first waiting call: the count stays.
  a.reset();
  EXPECT_EQ(ran, (std::vector<int>{1}));
  EXPECT_EQ(shares.Holding(100), 2);
  EXPECT_EQ(shares.Waiting(100), 1);
  b = ClientShares::Slot();  // moving over a held slot gives it back too
  EXPECT_EQ(ran, (std::vector<int>{1, 2}));
  EXPECT_EQ(shares.Waiting(100), 0);
  given.clear();
  EXPECT_EQ(shares.Holding(100), 0);
  // With room again, a call takes its slot at once.
  bool waited = false;
  ClientShares::Slot again = shares.TakeOrWait(100, [&](ClientShares::Slot) { waited = true; });
  EXPECT_TRUE(again.held());
  EXPECT_FALSE(waited);
}

TEST(ClientSharesTest, AClosedSetDropsItsWaitersAndOnlyCountsDown) {
  ClientShares shares(1);
  ClientShares::Slot held = shares.TryTake(7);
  ASSERT_TRUE(held.held());
  auto call = std::make_shared<int>(0);  // what a waiting call holds
  std::weak_ptr<int> alive = call;
  bool ran = false;
  EXPECT_FALSE(shares.TakeOrWait(7, [&ran, call](ClientShares::Slot) { ran = true; }).held());
  call.reset();
  EXPECT_FALSE(alive.expired());
  shares.Close();
  EXPECT_TRUE(alive.expired());  // dropped, not run
  held.reset();
  EXPECT_FALSE(ran);
  EXPECT_EQ(shares.Holding(7), 0);
  EXPECT_EQ(shares.Waiting(7), 0);
}

TEST(ClientSharesTest, ManyThreadsNeverHoldMoreThanTheShare) {
  constexpr int kShare = 3;
  constexpr int kSenders = 4;
  constexpr int kCallsEach = 500;
  ClientShares shares(kShare);
  WorkerPool pool(8);
  std::atomic<int> running{0};
  std::atomic<int> most{0};
  Mutex mu;
  CondVar allDone;
  int done = 0;  // guarded by mu
  // A call with its slot runs on the pool, as the dispatcher runs it, and
  // gives the slot back when it returns.
  auto run = [&](std::shared_ptr<ClientShares::Slot> slot) {
    const int now = running.fetch_add(1) + 1;
    int seen = most.load();
    while (now > seen && !most.compare_exchange_weak(seen, now)) {
    }
    std::this_thread::yield();
    running.fetch_sub(1);
    slot->reset();
    MutexLock lock(&mu);
    if (++done == kSenders * kCallsEach) allDone.SignalAll();
  };
  auto submit = [&](ClientShares::Slot slot) {
    auto held = std::make_shared<ClientShares::Slot>(std::move(slot));
    pool.Submit([&run, held] { run(held); });
  };
  std::vector<std::thread> senders;
  for (int s = 0; s < kSenders; ++s) {
    senders.emplace_back([&] {
      for (int i = 0; i < kCallsEach; ++i) {
        ClientShares::Slot slot = shares.TakeOrWait(42, submit);
        if (slot.held()) submit(std::move(slot));
      }
    });
  }
  for (std::thread& sender : senders) sender.join();
  {
    MutexLock lock(&mu);
    while (done < kSenders * kCallsEach) allDone.Wait(&mu);
  }
  pool.Stop();
  EXPECT_LE(most.load(), kShare);
  EXPECT_GE(most.load(), 1);
  EXPECT_EQ(shares.Holding(42), 0);
  EXPECT_EQ(shares.Waiting(42), 0);
}

}  // namespace
}  // namespace host
}  // namespace krel
