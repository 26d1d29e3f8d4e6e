// End to end: krel-host with its default load, the real engine server
// library, a real engine (the scripted test engine), and clients that build their
// requests with the client request builders.
#include <signal.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>

#include "host_fixture.h"
#include "krel/client/request_builder.h"

namespace krel {
namespace test {
namespace {

using client::kEngineHandlerName;
using client::Region;
using rpc::ReceivedHandle;
using rpc::RpcClient;

class HostEngineTest : public HostTest {
 protected:
  // krel-host without --load: it finds the engine server library itself.
  void StartEngineHost() {
    HostLaunch launch;
    launch.args = {"--socket", SocketPath(), "--workers", "4"};
    ASSERT_TRUE(host_.Start(launch, LogPath())) << host_.Log();
    ASSERT_TRUE(host_.LogHas("handler [engine_rpc_handle] created")) << host_.Log();
  }

  // The command's answer code, or the transport's failure; `replies` gets
  // the reply's regions.
  static StatusOr<int32_t> Command(RpcClient& rpc, int command, const std::vector<rpc::RpcHandle>& handles,
                                   std::vector<ReceivedHandle>& replies) {
    replies.clear();
    StatusOr<rpc::RpcReply> reply = rpc.Call(kEngineHandlerName, command, handles);
    if (!reply.ok()) return reply.status();
    replies = std::move(reply->handles);
    return reply->code;
  }

  static int ServiceCommand(RpcClient& rpc, int command, uint64_t id) {
    Region request = client::BuildServiceIdRequest(id);
    std::vector<ReceivedHandle> replies;
    return Command(rpc, command, {request.handle()}, replies).value_or(-100);
  }
};

TEST_F(HostEngineTest, FullServiceLifeOverTheSocket) {
  StartEngineHost();
  RpcClient rpc;
  Connect(rpc);
  std::mutex mutex;
  std::condition_variable arrived;
  std::vector<int32_t> events;
  ASSERT_TRUE(rpc::Succeeded(rpc.SetListener(kEngineHandlerName, {}, [&](int32_t code, std::vector<ReceivedHandle>&) {
    std::lock_guard<std::mutex> lock(mutex);
    events.push_back(code);
    arrived.notify_all();
  })));

  // Init with id 0 creates the service and answers its new id.
  Context configuration;
  configuration.paramMap["mode"] = "socket";
  Region init = client::BuildInitRequest(0, "HostE2E", E2E_ENGINE_PATH, configuration);
  std::vector<ReceivedHandle> replies;
  ASSERT_TRUE(rpc::Succeeded(Command(rpc, client::kEngineCommandInit, {init.handle()}, replies))) << host_.Log();
  ASSERT_EQ(replies.size(), 1u);
  uint64_t id = 0;
  ASSERT_EQ(client::ReadServiceIdReply(replies[0].View(), id), 0);
  EXPECT_EQ(id, 100u);  // the first service of a fresh server

  Region listen = client::BuildRegisterListenerRequest(id, "HostE2E", E2E_ENGINE_PATH);
  ASSERT_TRUE(rpc::Succeeded(Command(rpc, client::kEngineCommandRegisterListener, {listen.handle()}, replies)));
  EXPECT_TRUE(replies.empty());

  // Process: parameters in, the engine writes straight into our output region
  // and calls our listener.
  Context inPara;
  inPara.paramMap["msg"] = "hello";
  inPara.paramMap["event"] = "7";
  inPara.paramMap["op"] = "upper";
  Region process = client::BuildProcessRequest(id, 1, 1, inPara);
  UniqueFd input = MakeRegion("abc");
  UniqueFd output = MakeRegion("", 3);
  ASSERT_TRUE(rpc::Succeeded(
      Command(rpc, client::kEngineCommandProcess,
              {process.handle(), rpc::RpcHandle{input.get(), 3}, rpc::RpcHandle{output.get(), 3}}, replies)))
      << host_.Log();
  ASSERT_EQ(replies.size(), 1u);
  Context outPara;
  ASSERT_EQ(client::ReadContextReply(replies[0].View(), outPara), 0);
  EXPECT_EQ(outPara.paramMap["echo"], "hello");
  EXPECT_EQ(outPara.paramMap["mode"], "socket");
  EXPECT_EQ(outPara.paramMap["copied"], "3");
  EXPECT_EQ(outPara.paramMap["eventResult"], "0");
  EXPECT_EQ(RegionText(output.get()), "ABC");
  {
    std::unique_lock<std::mutex> lock(mutex);
    ASSERT_TRUE(arrived.wait_for(lock, std::chrono::seconds(30), [&] { return !events.empty(); }));
    EXPECT_EQ(events[0], 7);
  }

  // De-init keeps the service; process still reaches the engine.
  EXPECT_EQ(ServiceCommand(rpc, client::kEngineCommandDeinit, id), 0);
  Region again = client::BuildProcessRequest(id, 0, 0, Context{});
  ASSERT_TRUE(rpc::Succeeded(Command(rpc, client::kEngineCommandProcess, {again.handle()}, replies)));
  outPara = Context{};
  ASSERT_EQ(client::ReadContextReply(replies.at(0).View(), outPara), 0);
  EXPECT_EQ(outPara.paramMap["deinits"], "1");

  // Destroy removes it: a second destroy and a process find nothing.
  EXPECT_EQ(ServiceCommand(rpc, client::kEngineCommandDestroy, id), 0);
  EXPECT_EQ(ServiceCommand(rpc, client::kEngineCommandDestroy, id), 1);
  Region gone = client::BuildProcessRequest(id, 0, 0, Context{});
  EXPECT_EQ(Command(rpc, client::kEngineCommandProcess, {gone.handle()}, replies).value_or(-100), 1);
  EXPECT_TRUE(host_.LogHas("Init success, pid[" + std::to_string(getpid()) + "], serviceId[100]"));
}

TEST_F(HostEngineTest, TwoClientsCannotReachEachOthersServices) {
  // Isolated, each client has an engine server of its own, where another
  // client's ids name nothing (or its own services).
  if (HostIsolated()) GTEST_SKIP() << "one engine server per client";
  StartEngineHost();
  ChildClient a, b;
  ASSERT_TRUE(a.Start());
  ASSERT_TRUE(b.Start());
  ASSERT_EQ(a.Command("connect " + SocketPath()), "ok");
  ASSERT_EQ(b.Command("connect " + SocketPath()), "ok");
  const std::string initA = a.Command(std::string("engine-init ") + E2E_ENGINE_PATH);
  const std::string initB = b.Command(std::string("engine-init ") + E2E_ENGINE_PATH);
  ASSERT_EQ(initA.rfind("0 ", 0), 0u) << initA << host_.Log();
  ASSERT_EQ(initB.rfind("0 ", 0), 0u) << initB;
  const std::string idA = initA.substr(2), idB = initB.substr(2);
  EXPECT_NE(idA, idB);
  // B knows A's id but is not A: the pid the server sees is the kernel's.
  EXPECT_EQ(b.Command("engine-process " + idA + " intruder"), "1 ");
  EXPECT_EQ(b.Command("engine-destroy " + idA), "1");
  EXPECT_TRUE(host_.LogHas("pid[" + std::to_string(b.pid()) + "] with type[] serviceId[" + idA + "] not found"));
  EXPECT_EQ(a.Command("engine-process " + idA + " owner"), "0 owner");
  EXPECT_EQ(b.Command("engine-process " + idB + " own"), "0 own");
}

TEST_F(HostEngineTest, KilledClientsServicesAreDropped) {
  StartEngineHost();
  ChildClient victim;
  ASSERT_TRUE(victim.Start());
  ASSERT_EQ(victim.Command("connect " + SocketPath()), "ok");
  const std::string first = victim.Command(std::string("engine-init ") + E2E_ENGINE_PATH);
  const std::string second = victim.Command(std::string("engine-init ") + E2E_ENGINE_PATH);
  ASSERT_EQ(first.rfind("0 ", 0), 0u) << first << host_.Log();
  ASSERT_EQ(second.rfind("0 ", 0), 0u) << second;
  const std::string pid = std::to_string(victim.pid());
  victim.Kill(SIGKILL);
  victim.Wait();
  EXPECT_TRUE(host_.LogHas("client gone: pid " + pid, std::chrono::seconds(30)));
  for (const std::string& id : {first.substr(2), second.substr(2)}) {
    EXPECT_TRUE(host_.LogHas("delete service with id[" + id + "] in pid[" + pid + "]", std::chrono::seconds(30)))
        << host_.Log();
  }
  // A fresh client finds none of them.
  ChildClient fresh;
  ASSERT_TRUE(fresh.Start());
  ASSERT_EQ(fresh.Command("connect " + SocketPath()), "ok");
  EXPECT_EQ(fresh.Command("engine-process " + first.substr(2) + " anyone"), "1 ");
  EXPECT_EQ(fresh.Command("engine-destroy " + second.substr(2)), "1");
}

}  // namespace
}  // namespace test
}  // namespace krel
