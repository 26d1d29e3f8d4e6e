// What one client's calls may hold, and how long a stop may take. In the
// shared host (--isolate=none) the calls of one client process hold at most
// their share of the threads (--max-client-calls) and the rest wait their
// turn, so sixteen stuck calls of one client leave the others served. A
// SIGTERM that finds a call stuck ends within --stop-timeout in both modes,
// with one line of what it abandoned: isolated, the stuck worker is killed
// and its call answered -5; shared, the host exits 1.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "host_fixture.h"

namespace krel {
namespace test {
namespace {

using rpc::RpcClient;
using rpc::RpcHandle;
using rpc::RpcReply;

using HostBoundsTest = HostTest;

TEST_F(HostBoundsTest, StuckCallsOfOneClientHoldOnlyItsShareOfTheThreads) {
  if (HostIsolated()) GTEST_SKIP() << "each client's calls run in a worker process of its own";
  // Eight workers (the fixture's) and two I/O threads with their standbys:
  // without a share, sixteen stuck calls would hold every one of them.
  StartHost({"--io-threads", "2"});
  constexpr int kShare = 4;  // the default: half of --workers
  ASSERT_TRUE(host_.LogHas("per client: at most 4 calls hold a thread at once (--max-client-calls)")) << host_.Log();
  constexpr int kStuck = 16;
  std::vector<std::unique_ptr<RpcClient>> hog;
  std::vector<UniqueFd> entries;
  for (int i = 0; i < kStuck; ++i) {
    hog.push_back(std::make_unique<RpcClient>());
    Connect(*hog.back());
    entries.push_back(EntryRegion());
  }
  std::atomic<int> answered{0};
  std::atomic<int> succeeded{0};
  std::vector<std::thread> calls;
  for (int i = 0; i < kStuck; ++i) {
    calls.emplace_back([&, i] {
      StatusOr<RpcReply> reply = hog[i]->Call(kTestHandlerName, kWaitGate, {View(entries[i], 8)});
      if (rpc::Succeeded(reply)) succeeded.fetch_add(1);
      answered.fetch_add(1);
    });
  }
  auto entered = [&] {
    int count = 0;
    for (const UniqueFd& entry : entries) count += Entered(entry) ? 1 : 0;
    return count;
  };
  // Every call accepted, its share of them inside the handler.
  ASSERT_TRUE(InFlight(*hog[0], kStuck + 1)) << host_.Log();
  ASSERT_TRUE(WaitUntil([&] { return entered() == kShare; })) << entered();

  // Another client is served while they wait; the gate only opens when it
  // says so, so nothing of the hog's has returned meanwhile.
  ChildClient bystander;
  ASSERT_TRUE(bystander.Start());
  ASSERT_EQ(bystander.Command("connect " + SocketPath()), "ok");
  EXPECT_EQ(bystander.Command("set served"), "0");
  EXPECT_EQ(bystander.Command("get"), "0 served");
  EXPECT_EQ(answered.load(), 0);
  EXPECT_EQ(entered(), kShare);
  EXPECT_TRUE(host_.LogHas("calls of pid " + std::to_string(getpid()) + " wait: its 4 calls running hold its share"))
      << host_.Log();

  // Once they can go on, the waiting calls get their turn.
  EXPECT_EQ(bystander.Command("open-gate"), "0");
  for (std::thread& call : calls) call.join();
  EXPECT_EQ(succeeded.load(), kStuck);
  EXPECT_EQ(entered(), kStuck);
}

TEST_F(HostBoundsTest, SigtermWithAStuckCallEndsWithinTheStopTimeout) {
  StartHost({"--stop-timeout", "1"});
  RpcClient client;
  Connect(client);
  UniqueFd entry = EntryRegion(600000);  // ten minutes
  StatusOr<RpcReply> stuck = Status(StatusCode::kFailedPrecondition, "not answered yet");
  std::thread caller([&] { stuck = client.Call(kTestHandlerName, kSleep, {View(entry, 8)}); });
  ASSERT_TRUE(WaitUntil([&] { return Entered(entry); }));
  const std::vector<pid_t> workers = ChildrenOf(host_.pid());
  host_.Signal(SIGTERM);
  // Far less than the call would take.
  const int status = host_.WaitExit(std::chrono::seconds(30));
  caller.join();
  const std::string self = std::to_string(getpid());
  EXPECT_TRUE(
      host_.LogHas("stopping: --stop-timeout (1 s) passed with 1 calls in flight, of clients " + self + " (1): "))
      << host_.Log();
  if (HostIsolated()) {
    // The stuck worker is killed and reaped, its call answered -5; the stop
    // then ends in order.
    EXPECT_EQ(status, 0) << host_.Log();
    ASSERT_EQ(workers.size(), 1u);
    EXPECT_TRUE(host_.LogHas("1 worker processes still running killed, their calls answered -5")) << host_.Log();
    EXPECT_TRUE(host_.LogHas("worker " + std::to_string(workers[0]) + " of client " + self + " ended with signal 9"))
        << host_.Log();
    ASSERT_TRUE(stuck.ok()) << stuck.status().ToString();
    EXPECT_EQ(stuck->code, rpc::kRpcWorkerEnded);
  } else {
    // The handler still runs in the host: it exits without it.
    EXPECT_EQ(status, 1) << host_.Log();
    EXPECT_TRUE(workers.empty());
    EXPECT_TRUE(host_.LogHas(": abandoned, exiting with status 1")) << host_.Log();
    EXPECT_FALSE(stuck.ok());
  }
}

}  // namespace
}  // namespace test
}  // namespace krel
