// End to end: the mapping cache inside a real krel-host. A client process
// (host_test_client) sends the same two sealed regions call after call to
// the scripted test engine, which maps them through the server's tensor
// utility. The host keeps one mapping per region while the client's services
// live, and none once its last service is destroyed or the client dies; its
// descriptors come back to their count.
#include <algorithm>
#include <fstream>
#include <string>

#include "host_fixture.h"

namespace krel {
namespace test {
namespace {

constexpr char kRegionName[] = "memfd:cache-e2e";

int MappingsOf(pid_t pid, const std::string& needle) {
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  int lines = 0;
  for (std::string line; std::getline(maps, line);) {
    if (line.find(needle) != std::string::npos) ++lines;
  }
  return lines;
}

class HostMappingCacheTest : public HostTest {
 protected:
  void SetUp() override {
    HostLaunch launch;
    launch.args = {"--socket", SocketPath(), "--workers", "4"};
    ASSERT_TRUE(host_.Start(launch, LogPath())) << host_.Log();
    ASSERT_TRUE(host_.LogHas("handler [engine_rpc_handle] created")) << host_.Log();
  }

  // A new service of `client`; its id as text ("" on failure).
  std::string Init(ChildClient& client) {
    const std::string answer = client.Command(std::string("engine-init ") + E2E_ENGINE_PATH);
    EXPECT_EQ(answer.rfind("0 ", 0), 0u) << answer << host_.Log();
    return answer.size() > 2 ? answer.substr(2) : std::string();
  }

  // The host's mappings, and its workers' under --isolate=client.
  int HostMappings() {
    int count = MappingsOf(host_.pid(), kRegionName);
    for (pid_t worker : ChildrenOf(host_.pid())) count += std::max(0, MappingsOf(worker, kRegionName));
    return count;
  }

  bool MappingsBecome(int count) {
    return WaitUntil([&] { return HostMappings() == count; }, std::chrono::seconds(10));
  }
};

TEST_F(HostMappingCacheTest, KeptWhileServicesLiveAndDroppedWithTheLastOne) {
  const int hostFds = SettledFdCountOf(host_.pid());
  ASSERT_GT(hostFds, 0);
  ChildClient client;
  ASSERT_TRUE(client.Start());
  ASSERT_EQ(client.Command("connect " + SocketPath()), "ok");
  const std::string first = Init(client);
  const std::string second = Init(client);
  ASSERT_FALSE(first.empty() || second.empty());

  EXPECT_EQ(client.Command("engine-invert " + first + " 30"), "0 30") << host_.Log();
  // One kept mapping for each of the two regions, not one per call.
  EXPECT_EQ(HostMappings(), 2);
  // Another service of the same client uses the same entries.
  EXPECT_EQ(client.Command("engine-invert " + second + " 10"), "0 10") << host_.Log();
  EXPECT_EQ(HostMappings(), 2);

  // Destroying one service keeps them; destroying the last drops them.
  EXPECT_EQ(client.Command("engine-destroy " + first), "0");
  EXPECT_EQ(HostMappings(), 2);
  EXPECT_EQ(client.Command("engine-destroy " + second), "0");
  EXPECT_TRUE(MappingsBecome(0)) << HostMappings() << " mappings left";

  // A new service maps again, and still gets every answer right.
  const std::string third = Init(client);
  EXPECT_EQ(client.Command("engine-invert " + third + " 5"), "0 5") << host_.Log();
  EXPECT_EQ(HostMappings(), 2);
  client.Kill();
  client.Wait();
  EXPECT_TRUE(MappingsBecome(0)) << HostMappings() << " mappings left";
  EXPECT_TRUE(WaitUntil([&] { return CountFdsOf(host_.pid()) == hostFds; }, std::chrono::seconds(10)))
      << CountFdsOf(host_.pid()) << " descriptors, " << hostFds << " before";
  EXPECT_TRUE(host_.Running());
}

TEST_F(HostMappingCacheTest, DroppedWhenTheClientDies) {
  const int hostFds = SettledFdCountOf(host_.pid());
  ASSERT_GT(hostFds, 0);
  ChildClient bystander;
  ASSERT_TRUE(bystander.Start());
  ASSERT_EQ(bystander.Command("connect " + SocketPath()), "ok");
  const std::string bystanderId = Init(bystander);

  ChildClient client;
  ASSERT_TRUE(client.Start());
  ASSERT_EQ(client.Command("connect " + SocketPath()), "ok");
  const std::string id = Init(client);
  ASSERT_FALSE(id.empty() || bystanderId.empty());
  EXPECT_EQ(client.Command("engine-invert " + id + " 20"), "0 20") << host_.Log();
  EXPECT_EQ(bystander.Command("engine-invert " + bystanderId + " 20"), "0 20") << host_.Log();
  // Each client's regions are its own entries.
  EXPECT_EQ(HostMappings(), 4);

  client.Kill();
  client.Wait();
  EXPECT_TRUE(MappingsBecome(2)) << HostMappings() << " mappings";
  // The other client is served from its own entries as before.
  EXPECT_EQ(bystander.Command("engine-invert " + bystanderId + " 10"), "0 10") << host_.Log();
  EXPECT_EQ(HostMappings(), 2);
  bystander.Kill();
  bystander.Wait();
  EXPECT_TRUE(MappingsBecome(0)) << HostMappings() << " mappings left";
  EXPECT_TRUE(WaitUntil([&] { return CountFdsOf(host_.pid()) == hostFds; }, std::chrono::seconds(10)))
      << CountFdsOf(host_.pid()) << " descriptors, " << hostFds << " before";
  EXPECT_TRUE(host_.Running());
}

}  // namespace
}  // namespace test
}  // namespace krel
