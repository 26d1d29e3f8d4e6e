// Client processes coming and going: identity from the kernel, death notices,
// descriptors that all come back, and the shutdown.
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "host_fixture.h"

namespace krel {
namespace test {
namespace {

using rpc::ReceivedHandle;
using rpc::RpcClient;
using rpc::RpcHandle;
using rpc::RpcReply;

// The duration goes in as the four raw bytes of `ms`, in a region of 8 bytes. The second half is
// not spare: Started polls byte 4 of the same region, so callers must pass the full 8 bytes to the
// call.
UniqueFd SleepRegion(uint32_t ms) { return MakeRegion(std::string(reinterpret_cast<const char*>(&ms), 4), 8); }

// Polls byte 4 of a SleepRegion until it reads 1, the sign that the handler is inside the call.
// Tests that signal the host wait for this first, so that the call is in flight and not just on
// its way. pread takes an explicit offset and leaves the descriptor's file position alone.
bool Started(const UniqueFd& region) {
  return WaitUntil([&] {
    uint8_t started = 0;
    return pread(region.get(), &started, 1, 4) == 1 && started == 1;
  });
}

class HostLifecycleTest : public HostTest {};

TEST_F(HostLifecycleTest, ClientsCannotTouchEachOthersState) {
  StartHost();
  ChildClient a, b;
  ASSERT_TRUE(a.Start());
  ASSERT_TRUE(b.Start());
  ASSERT_EQ(a.Command("connect " + SocketPath()), "ok");
  ASSERT_EQ(b.Command("connect " + SocketPath()), "ok");
  EXPECT_EQ(a.Command("set alpha"), "0");
  EXPECT_EQ(b.Command("set beta"), "0");
  EXPECT_EQ(a.Command("get"), "0 alpha");
  EXPECT_EQ(b.Command("get"), "0 beta");
  // The pid a handler sees is the one the kernel reports for the socket.
  const std::string pidA = std::to_string(a.pid()), pidB = std::to_string(b.pid());
  EXPECT_EQ(a.Command("whoami"), "0 " + pidA + " " + pidA);
  EXPECT_EQ(b.Command("whoami"), "0 " + pidB + " " + pidB);
  RpcClient third;
  Connect(third);
  // This process has set no state, so it gets code 1 rather than the value of either child.
  StatusOr<RpcReply> state = third.Call(kTestHandlerName, kGetState, {});
  ASSERT_TRUE(state.ok()) << state.status().ToString();
  EXPECT_EQ(state->code, 1);
  EXPECT_TRUE(host_.LogHas("client connected: pid " + pidA + " uid " + std::to_string(getuid())));
}

TEST_F(HostLifecycleTest, KilledClientIsDeclaredDead) {
  StartHost();
  ChildClient victim;
  ASSERT_TRUE(victim.Start());
  ASSERT_EQ(victim.Command("connect " + SocketPath()), "ok");
  ASSERT_EQ(victim.Command("set doomed"), "0");
  // The answer "started" comes back while the 300 ms call still runs, so the SIGKILL below lands
  // in mid-call.
  ASSERT_EQ(victim.Command("sleep 300"), "started");
  const pid_t pid = victim.pid();
  victim.Kill(SIGKILL);
  victim.Wait();
  RpcClient observer;
  Connect(observer);
  EXPECT_TRUE(SeenDead(observer, pid));
  EXPECT_TRUE(host_.LogHas("client gone: pid " + std::to_string(pid)));
  // The reply to the call it left running had nowhere to go; the host lives.
  EXPECT_EQ(Echo(observer, "alive"), "alive");
}

TEST_F(HostLifecycleTest, DeathWaitsForTheLastConnectionOfAProcess) {
  StartHost();
  const std::string self = std::to_string(getpid());
  RpcClient first, second;
  Connect(first);
  Connect(second);
  // Both are served before the first one closes: a connection the host has
  // not taken yet when the process's other one has already hung up would
  // wait behind that process's death notice.
  ASSERT_EQ(Echo(first, "first"), "first");
  ASSERT_EQ(Echo(second, "second"), "second");
  first.Close();
  // The log line shows that the host has handled the close. Without this wait the check below
  // could pass merely because the host had not yet seen the first connection go.
  ASSERT_TRUE(host_.LogHas("connection of pid " + self + " closed, 1 left", std::chrono::seconds(30)));
  for (int dead : DeadPids(second)) EXPECT_NE(dead, getpid());
  second.Close();
  ASSERT_TRUE(host_.LogHas("client gone: pid " + self, std::chrono::seconds(30)));
  // A new connection of the same process is served once the notice has run,
  // so it never loses state to the death of its own earlier connections.
  RpcClient again;
  Connect(again);
  // State is set only after the death notice for this pid has been seen, so a value that reads
  // back as "kept" belongs to the new connection and was not wiped by the old one's notice.
  EXPECT_TRUE(SeenDead(again, getpid()));
  UniqueFd value = MakeRegion("kept");
  ASSERT_TRUE(rpc::Succeeded(again.Call(kTestHandlerName, kSetState, {View(value, 4)})));
  StatusOr<RpcReply> state = again.Call(kTestHandlerName, kGetState, {});
  ASSERT_TRUE(rpc::Succeeded(state));
  EXPECT_EQ(RegionText(state->handles.at(0).fd.get()), "kept");
}

TEST_F(HostLifecycleTest, ExitedProcessIsDeadEvenWhileAChildHoldsItsSocket) {
  // Orphans come to this process, which can then reap them.
  ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  StartHost();
  ChildClient parent;
  ASSERT_TRUE(parent.Start());
  ASSERT_EQ(parent.Command("connect " + SocketPath()), "ok");
  ASSERT_EQ(parent.Command("set parent"), "0");
  // The answer is the pid of the forked child that keeps the socket open. atoi gives 0 for text
  // that is not a number, so the check below also catches a failed command.
  const pid_t holder = std::atoi(parent.Command("fork-hold").c_str());
  ASSERT_GT(holder, 0);
  const pid_t pid = parent.pid();
  // The client exits instead of answering, so the wait is kept to 100 ms and the result is
  // ignored.
  parent.Command("exit", std::chrono::milliseconds(100));
  parent.Wait();
  // The socket is still open in `holder`, but a pid whose process has gone
  // no longer names the sender: the host closes the connection.
  RpcClient observer;
  Connect(observer);
  EXPECT_TRUE(SeenDead(observer, pid));
  EXPECT_TRUE(host_.LogHas("pid " + std::to_string(pid) + " has exited: closing its connections"));
  // The holder would keep running by itself, so it is killed before waitpid, which would otherwise
  // block. waitpid works here only because the orphan was handed to this process as subreaper.
  kill(holder, SIGKILL);
  waitpid(holder, nullptr, 0);
  // The subreaper setting belongs to the whole process and would otherwise carry over into later
  // tests.
  prctl(PR_SET_CHILD_SUBREAPER, 0);
}

TEST_F(HostLifecycleTest, NoDescriptorLeaksAfterTenThousandCalls) {
  StartHost();
  const int baseline = SettledFdCountOf(host_.pid());
  ASSERT_GT(baseline, 0);
  // The threads only add to this counter; the main thread checks it once, after joining them all.
  std::atomic<int> unexpected{0};
  std::vector<std::thread> threads;
  // 8 threads of 1250 calls each make the ten thousand.
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      auto client = std::make_unique<RpcClient>();
      if (!client->Connect(SocketPath()).ok()) unexpected.fetch_add(1);
      for (int i = 0; i < 1250; ++i) {
        // True at i = 249, 499, 749, 999 and 1249, so each thread reconnects five times. The
        // assignment destroys the old client before the new one connects.
        if (i % 250 == 249) {  // connections come and go too
          client = std::make_unique<RpcClient>();
          if (!client->Connect(SocketPath()).ok()) unexpected.fetch_add(1);
        }
        // Both regions are closed at the end of each round, whatever the call returned. The
        // shortest text is "a0", so the size of 2 declared for `a` fits in every round.
        UniqueFd a = MakeRegion("a" + std::to_string(i)), b = MakeRegion("b");
        StatusOr<RpcReply> result = RpcReply();
        int32_t expected = 0;
        // Adding t makes the threads run different calls at the same i: at i = 0, thread 0 echoes
        // while thread 3 asks for bad outputs. The mix covers replies with descriptors, error
        // codes, an unknown handler and a throwing one, since each path has descriptors to give
        // back.
        switch ((i + t) % 6) {
          case 0:
            result = client->Call(kTestHandlerName, kEcho, {View(a, 2), View(b, 1)});
            if (!result.ok() || result->handles.size() != 2) unexpected.fetch_add(1);
            break;
          case 1:
            result = client->Call(kTestHandlerName, kFail, {View(a, 2)});
            expected = 7;
            break;
          case 2:
            result = client->Call("no_such_handler", kEcho, {View(a, 2), View(b, 1)});
            expected = rpc::kRpcNoHandler;
            break;
          case 3:
            result = client->Call(kTestHandlerName, kBadOutputs, {View(b, 1)});
            expected = rpc::kRpcMalformed;
            break;
          case 4: {
            uint32_t three = 3;
            UniqueFd count = MakeRegion(std::string(reinterpret_cast<const char*>(&three), 4));
            result = client->Call(kTestHandlerName, kManyOutputs, {View(count, 4)});
            if (!result.ok() || result->handles.size() != 3) unexpected.fetch_add(1);
            break;
          }
          default:
            result = client->Call(kTestHandlerName, kThrow, {View(a, 2)});
            expected = 1;
            break;
        }
        if (!result.ok() || result->code != expected) unexpected.fetch_add(1);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(unexpected.load(), 0);
  // Hostile records in between, with descriptors that must not stay.
  for (int i = 0; i < 50; ++i) {
    RawConnection raw;
    ASSERT_TRUE(raw.Connect(SocketPath()));
    UniqueFd region = MakeRegion("x");
    RecordBytes record;  // declares none, sends one
    ASSERT_EQ(raw.Send(record.Build(), {region.get()}), 0);
    EXPECT_EQ(raw.Receive().record.code, rpc::kRpcMalformed);
  }
  EXPECT_TRUE(WaitUntil([&] { return CountFdsOf(host_.pid()) == baseline; }))
      << CountFdsOf(host_.pid()) << " descriptors open, " << baseline << " at the start";
  // This client connects only after the count has matched, because its own connection would add a
  // descriptor to the host.
  RpcClient check;
  Connect(check);
  EXPECT_TRUE(WaitUntil([&] { return rpc::Succeeded(check.Call(kTestHandlerName, kLiveOutputs, {})); }))
      << "reply regions not given back to DestroyFd";
}

TEST_F(HostLifecycleTest, NoDescriptorLeaksAfterAHundredClientsKilledMidCall) {
  // Each batch has ten sleeping calls at once, so 16 workers can run them all with some to spare.
  StartHost({"--workers", "16"});
  const int baseline = SettledFdCountOf(host_.pid());
  ASSERT_GT(baseline, 0);
  std::vector<pid_t> killed;
  for (int batch = 0; batch < 10; ++batch) {
    std::vector<std::unique_ptr<ChildClient>> clients;
    for (int i = 0; i < 10; ++i) {
      clients.push_back(std::make_unique<ChildClient>());
      ASSERT_TRUE(clients.back()->Start());
    }
    for (auto& client : clients) {
      ASSERT_EQ(client->Command("connect " + SocketPath()), "ok");
      ASSERT_EQ(client->Command("set state"), "0");
      ASSERT_EQ(client->Command("sleep 200"), "started");
    }
    for (auto& client : clients) {
      killed.push_back(client->pid());
      client->Kill(SIGKILL);
      client->Wait();
    }
  }
  RpcClient observer;
  Connect(observer);
  // The list is fetched again on each poll and must hold all 100 pids, from 10 batches of 10,
  // before the wait ends.
  EXPECT_TRUE(WaitUntil([&] {
    std::vector<int> dead = DeadPids(observer);
    for (pid_t pid : killed) {
      if (std::find(dead.begin(), dead.end(), pid) == dead.end()) return false;
    }
    return true;
  }));
  // Closed before counting, since the baseline was taken with no client connected.
  observer.Close();
  EXPECT_TRUE(WaitUntil([&] { return CountFdsOf(host_.pid()) == baseline; }))
      << CountFdsOf(host_.pid()) << " descriptors open, " << baseline << " at the start";
}

TEST_F(HostLifecycleTest, ShutdownUnderLoadAnswersCallsInFlight) {
  StartHost();
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0}, answered{0};
  std::vector<std::thread> load;
  for (int t = 0; t < 4; ++t) {
    load.emplace_back([&] {
      RpcClient client;
      if (!client.Connect(SocketPath()).ok()) {
        bad.fetch_add(1);
        return;
      }
      while (!stop.load()) {
        UniqueFd region = SleepRegion(5);
        StatusOr<RpcReply> result = client.Call(kTestHandlerName, kSleep, {View(region, 8)});
        // During shutdown a call may be finished or refused; both count as answered. Any other
        // code falls through to the last branch and is counted as bad.
        if (result.ok() && (result->code == 0 || result->code == rpc::kRpcShuttingDown)) {
          answered.fetch_add(1);
        } else if (result.status().message() == "the host has gone") {
          return;  // closed after its last answer
        } else {
          bad.fetch_add(1);
          return;
        }
      }
    });
  }
  RpcClient slow;
  Connect(slow);
  UniqueFd region = SleepRegion(500);
  // Starts as an error, so the checks at the end cannot pass on a result that was never written.
  StatusOr<RpcReply> slowResult = Status(StatusCode::kFailedPrecondition, "not answered yet");
  std::thread slowCaller([&] { slowResult = slow.Call(kTestHandlerName, kSleep, {View(region, 8)}); });
  ASSERT_TRUE(Started(region));
  // More than 20 answers show that the load is really running. Four threads with 5 ms calls need
  // about 30 ms at best for that, well inside the 500 ms of the slow call.
  ASSERT_TRUE(WaitUntil([&] { return answered.load() > 20; }));
  host_.Signal(SIGTERM);
  EXPECT_EQ(host_.WaitExit(), 0) << host_.Log();
  // slowResult is written by this thread, so it may be read only after the join.
  slowCaller.join();
  stop.store(true);
  for (std::thread& thread : load) thread.join();
  ASSERT_TRUE(slowResult.ok()) << slowResult.status().ToString();
  EXPECT_EQ(slowResult->code, 0) << "the call in flight was answered";
  EXPECT_EQ(bad.load(), 0);
  struct stat info {};
  EXPECT_NE(lstat(SocketPath().c_str(), &info), 0) << "socket file removed";
  const std::string log = host_.Log();
  EXPECT_NE(log.find("host_test OnClientDie(" + std::to_string(getpid()) + ")"), std::string::npos) << log;
  EXPECT_NE(log.find("stopped: handlers destroyed"), std::string::npos) << log;
}

TEST_F(HostLifecycleTest, CallsDuringShutdownAreRefusedWithMinusFour) {
  StartHost();
  RpcClient client;
  Connect(client);
  // 1500 ms keeps the host in its shutdown long enough for the late call and the new connection
  // below.
  UniqueFd region = SleepRegion(1500);
  StatusOr<RpcReply> slowResult = Status(StatusCode::kFailedPrecondition, "not answered yet");
  std::thread slowCaller([&] { slowResult = client.Call(kTestHandlerName, kSleep, {View(region, 8)}); });
  ASSERT_TRUE(Started(region));
  host_.Signal(SIGTERM);
  // Before this line appears the host may still serve calls, and the late one could get the
  // handler's own code instead of the refusal.
  ASSERT_TRUE(host_.LogHas("stopping:", std::chrono::seconds(30)));
  StatusOr<RpcReply> late = client.Call(kTestHandlerName, kFail, {});
  EXPECT_TRUE(late.ok()) << late.status().ToString();
  EXPECT_EQ(late.ok() ? late->code : 0, rpc::kRpcShuttingDown);
  RpcClient newcomer;
  // The socket file is already gone while the slow call is still being answered, so a new client
  // fails to connect rather than getting a refusal code.
  EXPECT_EQ(newcomer.Connect(SocketPath()).ToString(),
            "host unreachable: could not connect to the host: No such file or directory; is krel-host running? "
            "(socket " + SocketPath() + ")");
  slowCaller.join();
  EXPECT_EQ(slowResult.ok() ? slowResult->code : 0, 0);
  EXPECT_EQ(host_.WaitExit(), 0);
}

TEST_F(HostLifecycleTest, SecondSignalExitsAtOnce) {
  StartHost();
  RpcClient client;
  Connect(client);
  UniqueFd region = SleepRegion(60000);
  std::thread blocked([&] { client.Call(kTestHandlerName, kSleep, {View(region, 8)}).status().IgnoreError(); });
  ASSERT_TRUE(Started(region));
  host_.Signal(SIGTERM);
  // Waiting for this line makes sure SIGTERM has been acted on, with the blocked call counted,
  // before SIGINT arrives as the second signal.
  ASSERT_TRUE(host_.LogHas("stopping: no new connections; answering 1 calls in flight", std::chrono::seconds(30)))
      << host_.Log();
  host_.Signal(SIGINT);
  // The call would sleep for 60 s, so an exit within 10 s with status 1 shows that the host did
  // not wait for it.
  EXPECT_EQ(host_.WaitExit(std::chrono::seconds(10)), 1);
  // The blocked call returns once the host has exited; its outcome is ignored, as no answer is
  // expected.
  blocked.join();
}

}  // namespace
}  // namespace test
}  // namespace krel
