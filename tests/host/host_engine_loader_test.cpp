// End to end: what a client can name as an engine library, through a real
// krel-host with the real engine server. A fifo is refused at once and holds
// up nobody; a typo in the path of a type's first init does not break the
// type for the next init; --max-loaders bounds the loaders of one client.
#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>

#include "host_fixture.h"
#include "krel/client/request_builder.h"

namespace krel {
namespace test {
namespace {

class HostEngineLoaderTest : public HostTest {
 protected:
  void StartEngineHost() {
    HostLaunch launch;
    launch.args = {"--socket", SocketPath(), "--workers", "4"};
    ASSERT_TRUE(host_.Start(launch, LogPath())) << host_.Log();
  }

  // A child client connected to the host.
  void ConnectChild(ChildClient& child) {
    ASSERT_TRUE(child.Start());
    ASSERT_EQ(child.Command("connect " + SocketPath()), "ok");
  }

  // The id in a successful "engine-init" answer ("0 <id>"), or "".
  static std::string InitId(const std::string& answer) { return answer.rfind("0 ", 0) == 0 ? answer.substr(2) : ""; }

  // A new service of `type` from `library` for this process: its id, 0 when
  // the init failed.
  static uint64_t Init(rpc::RpcClient& rpc, const std::string& type, const std::string& library) {
    client::Region request = client::BuildInitRequest(0, type, library, {});
    StatusOr<rpc::RpcReply> reply = rpc.Call(client::kEngineHandlerName, client::kEngineCommandInit, {request.handle()});
    uint64_t id = 0;
    if (!rpc::Succeeded(reply) || reply->handles.size() != 1 ||
        client::ReadServiceIdReply(reply->handles[0].View(), id) != 0) {
      return 0;
    }
    return id;
  }
};

TEST_F(HostEngineLoaderTest, AFifoAsTheLibraryFailsAtOnceAndOtherClientsKeepWorking) {
  StartEngineHost();
  ChildClient owner, hostile;
  ConnectChild(owner);
  ConnectChild(hostile);
  const std::string id = InitId(owner.Command(std::string("engine-init ") + E2E_ENGINE_PATH));
  ASSERT_FALSE(id.empty()) << host_.Log();
  const std::string fifo = dir_.File("engine.so");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);

  // Answered (a failure) rather than left waiting in open(); twice, since a
  // failed load is not remembered.
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(hostile.Command("engine-init " + fifo), "1 0") << host_.Log();
  }
  EXPECT_TRUE(host_.LogHas("lib[" + fifo + "] is a fifo, not a regular file.")) << host_.Log();
  EXPECT_EQ(owner.Command("engine-process " + id + " still-here"), "0 still-here");
  // The hostile client's next init with a real library works.
  EXPECT_FALSE(InitId(hostile.Command(std::string("engine-init ") + E2E_ENGINE_PATH)).empty());
  // And SIGTERM still stops the host as it should.
  EXPECT_EQ(host_.Stop(), 0) << host_.Log();
}

TEST_F(HostEngineLoaderTest, ATypoInTheFirstInitOfATypeDoesNotBreakIt) {
  StartEngineHost();
  ChildClient first, second;
  ConnectChild(first);
  ConnectChild(second);
  const std::string typo = std::string(E2E_ENGINE_PATH) + ".typo";
  EXPECT_EQ(first.Command("engine-init " + typo), "1 0");
  EXPECT_TRUE(host_.LogHas("realpath failed!")) << host_.Log();
  // The same client, then another, with the right path: the first service
  // of this host, and the next.
  EXPECT_EQ(first.Command(std::string("engine-init ") + E2E_ENGINE_PATH), "0 100") << host_.Log();
  // Isolated, the second client's engine server is a fresh one of its own.
  const std::string next = HostIsolated() ? "100" : "101";
  EXPECT_EQ(second.Command(std::string("engine-init ") + E2E_ENGINE_PATH), "0 " + next) << host_.Log();
  EXPECT_EQ(second.Command("engine-process " + next + " works"), "0 works");
}

// --max-loaders reaches the engine server wherever it runs (in the host, or
// in the client's worker under --isolate=client): a client that uses as many
// loaders (type and library) as it allows cannot add another, may still use
// those it has, and holds no other client to its count.
TEST_F(HostEngineLoaderTest, MaxLoadersBoundsTheLoadersOfOneClient) {
  HostLaunch launch;
  launch.args = {"--socket", SocketPath(), "--workers", "4", "--max-loaders", "2"};
  ASSERT_TRUE(host_.Start(launch, LogPath())) << host_.Log();
  char other[PATH_MAX];
  ASSERT_NE(realpath(REGISTRY_ENGINE_B, other), nullptr);
  rpc::RpcClient rpc;
  Connect(rpc);
  EXPECT_NE(Init(rpc, "HostE2E", E2E_ENGINE_PATH), 0u) << host_.Log();
  EXPECT_NE(Init(rpc, "Probe", REGISTRY_ENGINE_A), 0u) << host_.Log();
  EXPECT_EQ(Init(rpc, "Probe", other), 0u);
  EXPECT_TRUE(host_.LogHas(std::string("uses 2 engine loaders, at most 2: service type[Probe] of lib[") + other +
                               "] not created",
                           std::chrono::seconds(5)))
      << host_.Log();
  EXPECT_NE(Init(rpc, "HostE2E", E2E_ENGINE_PATH), 0u) << host_.Log();
  ChildClient second;
  ConnectChild(second);
  EXPECT_FALSE(InitId(second.Command(std::string("engine-init ") + E2E_ENGINE_PATH)).empty()) << host_.Log();
}

}  // namespace
}  // namespace test
}  // namespace krel
