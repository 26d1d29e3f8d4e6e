// krel-host --isolate=client with engines that end the process they run in:
// the calling client gets -5, another client's service made before keeps
// working, the crashed client's next init works, and the host's descriptor
// count comes back to where it was. Also: a client killed in mid-call leaves
// no worker behind, --max-workers turns a new client away with -3, a call
// past --call-timeout ends only its own worker, and SIGTERM lets every worker
// run OnClientDie before the host exits 0. /metrics counts the workers that
// ended without being asked to, by how.
//
// The crashing client is the test process (RpcClient and the request
// builders); the bystander is a helper client process with a worker of its
// own.
#include <signal.h>
#include <unistd.h>

#include <cstring>
#include <regex>
#include <sstream>
#include <thread>

#include "host_fixture.h"
#include "krel/client/request_builder.h"

namespace krel {
namespace test {
namespace {

using client::kEngineHandlerName;
using client::Region;
using rpc::ReceivedHandle;
using rpc::RpcClient;

class HostIsolationTest : public HostTest {
 protected:
  void StartIsolatedHost(const std::vector<std::string>& extra = {}) {
    HostLaunch launch;
    launch.args = {"--load", KREL_ENGINE_SERVER_PATH, "--load", TEST_HANDLER_PATH, "--socket", SocketPath(),
                   "--workers", "4", "--isolate=client"};
    launch.args.insert(launch.args.end(), extra.begin(), extra.end());
    launch.gracefulStop = true;
    ASSERT_TRUE(host_.Start(launch, LogPath())) << host_.Log();
  }

  // The answer code of an init of `type` from `library`, the new id in `id`.
  static int32_t Init(RpcClient& rpc, const char* library, uint64_t* id) {
    Context configuration;
    Region init = client::BuildInitRequest(0, "HostE2E", library, configuration);
    StatusOr<rpc::RpcReply> reply = rpc.Call(kEngineHandlerName, client::kEngineCommandInit, {init.handle()});
    if (!reply.ok()) return -100;
    if (reply->code == 0 && reply->handles.size() == 1) client::ReadServiceIdReply(reply->handles[0].View(), *id);
    return reply->code;
  }

  static int32_t Process(RpcClient& rpc, uint64_t id, const std::string& key, const std::string& value) {
    Context inPara;
    inPara.paramMap[key] = value;
    Region process = client::BuildProcessRequest(id, 0, 0, inPara);
    StatusOr<rpc::RpcReply> reply = rpc.Call(kEngineHandlerName, client::kEngineCommandProcess, {process.handle()});
    return reply.ok() ? reply->code : -100;
  }
};

TEST_F(HostIsolationTest, AnEngineThatEndsItsWorkerCostsOnlyItsClientsCalls) {
  StartIsolatedHost({"--worker-rlimit-cpu", "3", "--metrics-address", "127.0.0.1:0"});
  ChildClient bystander;
  ASSERT_TRUE(bystander.Start());
  ASSERT_EQ(bystander.Command("connect " + SocketPath()), "ok");
  const std::string init = bystander.Command(std::string("engine-init ") + E2E_ENGINE_PATH);
  ASSERT_EQ(init.rfind("0 ", 0), 0u) << init << host_.Log();
  const std::string bystanderId = init.substr(2);
  ASSERT_EQ(bystander.Command("engine-process " + bystanderId + " before"), "0 before");
  const int baseline = SettledFdCountOf(host_.pid());

  struct Case {
    const char* what;
    const char* library;  // the engine the crashing client initialises
    const char* crash;    // its Process parameter "crash" (null: the init itself crashes)
    const char* ended;    // how the host's log says the worker ended
  };
  const Case cases[] = {
      {"SIGSEGV in Process", E2E_ENGINE_PATH, "segv", "ended with signal 11"},
      {"abort() in Process", E2E_ENGINE_PATH, "abort", "ended with signal 6"},
      {"exit(3) in Process", E2E_ENGINE_PATH, "exit", "ended with status 3"},
      {"a loop past --worker-rlimit-cpu", E2E_ENGINE_PATH, "spin", "ended with signal"},
      {"a static constructor that crashes", CRASH_ON_LOAD_ENGINE, nullptr, "ended with signal 11"},
  };
  const std::string self = "of client " + std::to_string(getpid()) + " ended with ";
  int crashes = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RpcClient rpc;
    Connect(rpc);
    uint64_t id = 0;
    if (c.crash != nullptr) {
      ASSERT_EQ(Init(rpc, c.library, &id), 0) << host_.Log();
      EXPECT_EQ(Process(rpc, id, "crash", c.crash), rpc::kRpcWorkerEnded) << host_.Log();
    } else {
      EXPECT_EQ(Init(rpc, c.library, &id), rpc::kRpcWorkerEnded) << host_.Log();
    }
    ++crashes;
    // One line with the worker's pid, how it ended and the client's pid.
    EXPECT_TRUE(WaitUntil([&] {
      const std::string log = host_.Log();
      size_t count = 0;
      for (size_t at = log.find(self); at != std::string::npos; at = log.find(self, at + 1)) ++count;
      return count == static_cast<size_t>(crashes);
    })) << host_.Log();
    const std::string log = host_.Log();
    const size_t last = log.rfind(self);
    ASSERT_NE(last, std::string::npos);
    EXPECT_EQ(log.compare(last + self.size() - std::string("ended with ").size(), std::strlen(c.ended), c.ended), 0)
        << log.substr(last, 200);
    // The bystander never notices.
    EXPECT_EQ(bystander.Command("engine-process " + bystanderId + " during"), "0 during");
    // The crashed client's services went with its worker; a fresh one serves it.
    EXPECT_EQ(Process(rpc, id, "msg", "gone"), 1);
    uint64_t fresh = 0;
    EXPECT_EQ(Init(rpc, E2E_ENGINE_PATH, &fresh), 0) << host_.Log();
    EXPECT_EQ(Process(rpc, fresh, "msg", "again"), 0);
    rpc.Close();
    EXPECT_TRUE(WaitUntil([&] { return CountFdsOf(host_.pid()) == baseline; }))
        << CountFdsOf(host_.pid()) << " descriptors open, " << baseline << " before";
  }
  EXPECT_EQ(bystander.Command("engine-process " + bystanderId + " after"), "0 after");
  EXPECT_EQ(ChildrenOf(host_.pid()).size(), 1u);  // the bystander's worker
  // Each end counted by how: four signals (the CPU limit's SIGXCPU among
  // them), one exit; the host killed none.
  const std::string metrics = ScrapeMetrics();
  for (const char* line :
       {"krel_host_worker_ends_total{how=\"signal\"} 4\n", "krel_host_worker_ends_total{how=\"exit\"} 1\n",
        "krel_host_worker_ends_total{how=\"killed\"} 0\n"}) {
    EXPECT_NE(metrics.find(line), std::string::npos) << line << metrics;
  }
}

// The host is a broker: once a client's connection is its worker's, the
// worker reads the calls and answers them itself, so they go on while the
// host cannot run at all; what the worker counted is in the host's status.
TEST_F(HostIsolationTest, AWorkerServesItsClientWhileTheHostIsStopped) {
  StartIsolatedHost();
  RpcClient rpc;
  Connect(rpc);
  uint64_t id = 0;
  ASSERT_EQ(Init(rpc, E2E_ENGINE_PATH, &id), 0) << host_.Log();
  const std::vector<pid_t> workers = ChildrenOf(host_.pid());
  ASSERT_EQ(workers.size(), 1u);
  const int workerFds = SettledFdCountOf(workers[0]);
  ASSERT_EQ(kill(host_.pid(), SIGSTOP), 0);
  int served = 0;
  for (int i = 0; i < 20; ++i) served += Process(rpc, id, "msg", "while stopped") == 0 ? 1 : 0;
  ASSERT_EQ(kill(host_.pid(), SIGCONT), 0);
  EXPECT_EQ(served, 20) << host_.Log();
  // The worker keeps no descriptor of a call once it is answered.
  EXPECT_EQ(SettledFdCountOf(workers[0]), workerFds);
  // The status call goes through the worker to the host, which answers it on
  // the same connection; it counts the worker's calls.
  StatusOr<rpc::RpcReply> status = rpc.Call("krel_host_admin", 2, {});
  ASSERT_TRUE(status.ok());
  ASSERT_EQ(status->code, 0);
  ASSERT_EQ(status->handles.size(), 1u);
  const std::string text = RegionText(status->handles[0].fd.get());
  EXPECT_NE(text.find("calls: 21 served, 0 failed, 0 refused, 1 in flight"), std::string::npos) << text;
}

TEST_F(HostIsolationTest, AClientKilledInMidCallLeavesNoWorker) {
  StartIsolatedHost({"--metrics-address", "127.0.0.1:0"});
  const int baseline = SettledFdCountOf(host_.pid());
  struct Case {
    const char* what;
    const char* sleep;  // the call left running
    const char* after;  // what the host's log then says of the worker; PID: the client's
  };
  const Case cases[] = {
      {"a call that finishes", "sleep 1500", "host_test OnClientDie(PID)"},
      {"a call that would run for ten minutes", "sleep 600000", "client PID has exited and 1 of its calls still run"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ChildClient victim;
    ASSERT_TRUE(victim.Start());
    ASSERT_EQ(victim.Command("connect " + SocketPath()), "ok");
    ASSERT_EQ(victim.Command(c.sleep), "started");
    ASSERT_EQ(ChildrenOf(host_.pid()).size(), 1u);
    const pid_t pid = victim.pid();
    victim.Kill(SIGKILL);
    victim.Wait();
    // The death notice reaches the handler in the worker once the call has
    // finished, and the worker ends; a call that does not finish costs the
    // worker (5 s after the client's exit).
    std::string after = c.after;
    after.replace(after.find("PID"), 3, std::to_string(pid));
    EXPECT_TRUE(host_.LogHas(after, std::chrono::seconds(30))) << host_.Log();
    EXPECT_TRUE(host_.LogHas("client gone: pid " + std::to_string(pid), std::chrono::seconds(30))) << host_.Log();
    EXPECT_TRUE(WaitUntil([&] { return ChildrenOf(host_.pid()).empty(); })) << host_.Log();
    EXPECT_TRUE(WaitUntil([&] { return CountFdsOf(host_.pid()) == baseline; }));
  }
  // The worker whose client's call ran on was killed by the host; the one
  // that ended after its client's death notice is no abnormal end.
  const std::string metrics = ScrapeMetrics();
  for (const char* line :
       {"krel_host_worker_ends_total{how=\"killed\"} 1\n", "krel_host_worker_ends_total{how=\"signal\"} 0\n",
        "krel_host_worker_ends_total{how=\"exit\"} 0\n"}) {
    EXPECT_NE(metrics.find(line), std::string::npos) << line << metrics;
  }
}

TEST_F(HostIsolationTest, PastMaxWorkersANewClientGetsMinusThree) {
  StartIsolatedHost({"--max-workers", "1"});
  ChildClient first;
  ASSERT_TRUE(first.Start());
  ASSERT_EQ(first.Command("connect " + SocketPath()), "ok");
  ASSERT_EQ(first.Command("set one"), "0");
  RpcClient second;
  Connect(second);
  StatusOr<rpc::RpcReply> refused = second.Call(kTestHandlerName, kFail, {});
  ASSERT_TRUE(refused.ok());
  EXPECT_EQ(refused->code, rpc::kRpcTooManyCalls);
  EXPECT_TRUE(host_.LogHas("worker processes run (--max-workers)")) << host_.Log();
  // The host's own handler needs no worker.
  StatusOr<rpc::RpcReply> status = second.Call("krel_host_admin", 2, {});
  ASSERT_TRUE(status.ok());
  EXPECT_EQ(status->code, 0);
  // Once the first client has gone, its place is free.
  first.Kill(SIGKILL);
  first.Wait();
  EXPECT_TRUE(WaitUntil([&] {
    StatusOr<rpc::RpcReply> served = second.Call(kTestHandlerName, kFail, {});
    return served.ok() && served->code == 7;
  })) << host_.Log();
}

TEST_F(HostIsolationTest, ACallPastTheCallTimeoutEndsOnlyItsWorker) {
  StartIsolatedHost({"--call-timeout", "500"});
  ChildClient bystander;
  ASSERT_TRUE(bystander.Start());
  ASSERT_EQ(bystander.Command("connect " + SocketPath()), "ok");
  ASSERT_EQ(bystander.Command("set kept"), "0");
  RpcClient rpc;
  Connect(rpc);
  // Calls shorter than the deadline are untouched.
  ASSERT_EQ(Echo(rpc, "short"), "short");
  const std::vector<pid_t> before = ChildrenOf(host_.pid());
  ASSERT_EQ(before.size(), 2u);
  uint32_t tenMinutes = 600000;
  UniqueFd sleep = MakeRegion(std::string(reinterpret_cast<const char*>(&tenMinutes), 4), 8);
  StatusOr<rpc::RpcReply> stuck = rpc.Call(kTestHandlerName, kSleep, {rpc::RpcHandle{sleep.get(), 8}});
  ASSERT_TRUE(stuck.ok()) << stuck.status().ToString();
  EXPECT_EQ(stuck->code, rpc::kRpcWorkerEnded);
  const std::string self = "of client " + std::to_string(getpid());
  EXPECT_TRUE(host_.LogHas(self + ": a call has run for ")) << host_.Log();
  EXPECT_TRUE(host_.LogHas("past --call-timeout (500 ms): killed")) << host_.Log();
  EXPECT_TRUE(host_.LogHas(self + " ended with signal 9")) << host_.Log();
  // The bystander's worker, and what it holds, are untouched.
  EXPECT_EQ(bystander.Command("get"), "0 kept");
  EXPECT_FALSE(host_.LogHas("of client " + std::to_string(bystander.pid()) + " ended")) << host_.Log();
  // The client's next call starts a fresh worker.
  EXPECT_EQ(Echo(rpc, "again"), "again");
  const std::vector<pid_t> after = ChildrenOf(host_.pid());
  ASSERT_EQ(after.size(), 2u);
  EXPECT_NE(after, before);
}

TEST_F(HostIsolationTest, SigtermLetsEveryWorkerHearOfItsClientFirst) {
  StartIsolatedHost();
  RpcClient a, b;
  Connect(a);
  ChildClient other;
  ASSERT_TRUE(other.Start());
  ASSERT_EQ(other.Command("connect " + SocketPath()), "ok");
  ASSERT_EQ(other.Command("set kept"), "0");
  EXPECT_EQ(Echo(a, "one"), "one");
  ASSERT_EQ(ChildrenOf(host_.pid()).size(), 2u);
  EXPECT_EQ(host_.Stop(), 0) << host_.Log();
  for (pid_t pid : {getpid(), other.pid()}) {
    EXPECT_TRUE(host_.LogHas("host_test OnClientDie(" + std::to_string(pid) + ")")) << host_.Log();
  }
  EXPECT_FALSE(host_.LogHas("did not end within")) << host_.Log();
}

// A worker's lines keep the documented shape of a log line (host/README.md,
// "Log lines") and name their client in the tag, TAG@PID; the host's own
// lines, and the engine server's in a host without workers, carry no client.
TEST_F(HostIsolationTest, AWorkersLinesKeepTheShapeAndNameTheirClient) {
  const std::regex shape(R"re((\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z) (\d+) (\d+) ([DIWE]) (\S+) (.*))re");
  const std::string me = std::to_string(getpid());
  const std::string created = "Create service type[HostE2E] succeed for pid[" + me + "]";
  for (const char* mode : {"--isolate=client", "--isolate=none"}) {
    SCOPED_TRACE(mode);
    HostLaunch launch;
    launch.args = {"--load", KREL_ENGINE_SERVER_PATH, "--socket", SocketPath(), mode};
    launch.gracefulStop = true;
    ASSERT_TRUE(host_.Start(launch, LogPath())) << host_.Log();
    const bool isolated = std::string(mode) == "--isolate=client";
    {
      RpcClient rpc;
      Connect(rpc);
      uint64_t id = 0;
      ASSERT_EQ(Init(rpc, E2E_ENGINE_PATH, &id), 0) << host_.Log();
    }
    ASSERT_TRUE(host_.LogHas(created, std::chrono::seconds(10))) << host_.Log();
    std::string worker = std::to_string(host_.pid());
    const std::string log = host_.Log();
    if (isolated) {
      const size_t at = log.find("\"worker ");
      ASSERT_NE(at, std::string::npos) << log;
      worker = log.substr(at + 8, log.find(' ', at + 8) - at - 8);
    }
    std::istringstream lines(log);
    size_t createdLines = 0;
    for (std::string line; std::getline(lines, line);) {
      std::smatch fields;
      ASSERT_TRUE(std::regex_match(line, fields, shape)) << line;
      const std::string pid = fields[2], tag = fields[5];
      if (pid == std::to_string(host_.pid()) && isolated) {
        EXPECT_EQ(tag.find('@'), std::string::npos) << line;  // the host's own
      } else if (pid == worker) {
        const std::string client = isolated ? "@" + me : "";
        EXPECT_TRUE(tag.size() > client.size() && tag.compare(tag.size() - client.size(), client.size(), client) == 0)
            << line;
        if (!isolated) {
          EXPECT_EQ(tag.find('@'), std::string::npos) << line;
        }
        if (line.find(created) != std::string::npos) {
          ++createdLines;
          EXPECT_EQ(tag, isolated ? "ENGINE@" + me : "ENGINE") << line;
        }
      }
    }
    EXPECT_EQ(createdLines, 1u) << log;
    EXPECT_EQ(host_.Stop(), 0) << host_.Log();
  }
}

}  // namespace
}  // namespace test
}  // namespace krel
