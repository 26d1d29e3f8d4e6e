// What a careless or hostile client does with its own requests, through a
// real krel-host running the engine server: a tensor handle that claims more
// than its region, a second library for a type that is already loaded, a
// library with a symbol nobody defines, and a huge sparse request region.
// Each case runs in a fresh host next to a bystander client process whose
// service was created first: the attacker's call fails (or is served by its
// own library), the bystander's service keeps working, the host lives, and
// once the attacker has gone the host holds the descriptors it held before.
// The harness fails every case on a sanitizer report in the host's log.
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <ostream>
#include <string>

#include "host_fixture.h"
#include "krel/client/request_builder.h"

namespace krel {
namespace test {
namespace {

using client::kEngineHandlerName;
using client::Region;
using rpc::ReceivedHandle;
using rpc::RpcClient;

int Command(RpcClient& rpc, int command, const std::vector<rpc::RpcHandle>& handles,
            std::vector<ReceivedHandle>* replies = nullptr) {
  StatusOr<rpc::RpcReply> reply = rpc.Call(kEngineHandlerName, command, handles);
  if (!reply.ok()) return -100;
  if (replies != nullptr) *replies = std::move(reply->handles);
  return reply->code;
}

// A new service of `type` from `library` for this process: its id, 0 when
// the init failed.
uint64_t Init(RpcClient& rpc, const std::string& type, const std::string& library) {
  Region request = client::BuildInitRequest(0, type, library, {});
  std::vector<ReceivedHandle> replies;
  if (Command(rpc, client::kEngineCommandInit, {request.handle()}, &replies) != 0) return 0;
  uint64_t id = 0;
  if (replies.size() != 1 || client::ReadServiceIdReply(replies[0].View(), id) != 0) return 0;
  return id;
}

// The peak of the host's resident memory, in KiB (VmHWM).
long PeakResidentKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

struct Case {
  const char* what;
  // Does the hostile thing on `rpc` and checks its own outcome.
  std::function<void(RpcClient& rpc, HostProcess& host)> attack;
};

void PrintTo(const Case& c, std::ostream* out) { *out << c.what; }

class HostHostileClientTest : public HostTest, public ::testing::WithParamInterface<Case> {};

TEST_P(HostHostileClientTest, FailsOnlyItsOwnCallAndTheHostServesOn) {
  HostLaunch launch;
  launch.args = {"--socket", SocketPath(), "--workers", "4"};
  ASSERT_TRUE(host_.Start(launch, LogPath())) << host_.Log();

  ChildClient bystander;
  ASSERT_TRUE(bystander.Start());
  ASSERT_EQ(bystander.Command("connect " + SocketPath()), "ok");
  const std::string created = bystander.Command(std::string("engine-init ") + E2E_ENGINE_PATH);
  ASSERT_EQ(created.rfind("0 ", 0), 0u) << created << "\n" << host_.Log();
  const std::string bystanderId = created.substr(2);
  const int baseline = SettledFdCountOf(host_.pid());

  {
    RpcClient rpc;
    Connect(rpc);
    GetParam().attack(rpc, host_);
  }

  EXPECT_TRUE(host_.Running());
  EXPECT_EQ(bystander.Command("engine-process " + bystanderId + " still here"), "0 still here") << host_.Log();
  EXPECT_TRUE(WaitUntil([&] { return CountFdsOf(host_.pid()) == baseline; }, std::chrono::seconds(10)))
      << "host descriptors " << CountFdsOf(host_.pid()) << ", before the attack " << baseline;
}

const Case kCases[] = {
    {"TensorClaimsMoreThanItsRegion",
     [](RpcClient& rpc, HostProcess& host) {
       const uint64_t id = Init(rpc, "HostE2E", E2E_ENGINE_PATH);
       ASSERT_NE(id, 0u) << host.Log();
       Context inPara;
       inPara.paramMap["touch"] = "/nonexistent/the-engine-was-called";
       Region request = client::BuildProcessRequest(id, 1, 0, inPara);
       UniqueFd tensor = MakeRegion(std::string(16, 't'), 4096);
       EXPECT_EQ(Command(rpc, client::kEngineCommandProcess, {request.handle(), rpc::RpcHandle{tensor.get(), 1u << 20}}),
                 1);
       EXPECT_TRUE(host.LogHas("input tensor[0] refused, claims 1048576 bytes, its region holds 4096 bytes",
                               std::chrono::seconds(5)))
           << host.Log();
     }},
    {"SecondLibraryForALoadedType",
     [](RpcClient& rpc, HostProcess& host) {
       // Both libraries define the type Probe; each init gets a loader of
       // its own library (the line names the resolved path).
       char a[PATH_MAX], b[PATH_MAX];
       ASSERT_NE(realpath(REGISTRY_ENGINE_A, a), nullptr);
       ASSERT_NE(realpath(REGISTRY_ENGINE_B, b), nullptr);
       EXPECT_NE(Init(rpc, "Probe", a), 0u) << host.Log();
       EXPECT_NE(Init(rpc, "Probe", b), 0u) << host.Log();
       EXPECT_TRUE(host.LogHas(std::string("Create new CVEngineDllParser for lib[") + a, std::chrono::seconds(5)));
       EXPECT_TRUE(host.LogHas(std::string("Create new CVEngineDllParser for lib[") + b, std::chrono::seconds(5)))
           << host.Log();
     }},
    {"LibraryWithASymbolNobodyDefines",
     [](RpcClient& rpc, HostProcess& host) {
       EXPECT_EQ(Init(rpc, "Unbound", UNBOUND_ENGINE), 0u);
       EXPECT_TRUE(host.LogHas("KrelLoaderTestFunctionDefinedNowhere", std::chrono::seconds(5))) << host.Log();
     }},
    {"HugeSparseRequestRegion",
     [](RpcClient& rpc, HostProcess& host) {
       // A valid init request at the start of a 1 GiB region that holds two
       // pages of real memory: refused by its size, never read.
       Region init = client::BuildInitRequest(0, "HostE2E", E2E_ENGINE_PATH, {});
       std::string bytes(init.size(), '\0');
       ASSERT_EQ(pread(init.fd(), &bytes[0], bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
       UniqueFd region = MakeRegion(bytes, size_t{1} << 30);
       ASSERT_TRUE(region.valid());
       EXPECT_EQ(Command(rpc, client::kEngineCommandInit, {rpc::RpcHandle{region.get(), 1u << 30}}), 1);
       EXPECT_TRUE(host.LogHas("request region of 1073741824 bytes refused, larger than the bound of 67108864 bytes",
                               std::chrono::seconds(5)))
           << host.Log();
       const long peak = PeakResidentKiB(host.pid());
       EXPECT_GT(peak, 0);
       EXPECT_LT(peak, 512 * 1024) << "the host's peak resident memory, KiB";
     }},
};

INSTANTIATE_TEST_SUITE_P(Rows, HostHostileClientTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& row) { return std::string(row.param.what); });

}  // namespace
}  // namespace test
}  // namespace krel
