// What a careless or hostile client does with its own requests, through a
// real krel-host running the engine server: a tensor handle that claims more
// than its region, a tensor that is no memfd (a regular file, a pipe, an
// O_PATH descriptor), a claim of 2 GiB or more on a sparse region that holds
// it, tensors past the bound of one call, a second library for a type that is
// already loaded, a library with a symbol nobody defines, and a huge sparse
// request region.
// Each case runs in a fresh host next to a bystander client process whose
// service was created first: the attacker's call fails (or is served by its
// own library), the bystander's service keeps working, the host lives, and
// once the attacker has gone the host holds the descriptors it held before.
// The harness fails every case on a sanitizer report in the host's log.
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <ostream>
#include <string>

#include "host_fixture.h"
#include "krel/client/request_builder.h"
#include "krel/test/temp_dir.h"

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

// Lines of the host's log that hold `first` and, after it, `then`.
size_t LinesWith(const std::string& log, const std::string& first, const std::string& then) {
  size_t count = 0;
  for (size_t start = 0; start < log.size();) {
    size_t end = log.find('\n', start);
    if (end == std::string::npos) end = log.size();
    const std::string line = log.substr(start, end - start);
    const size_t at = line.find(first);
    if (at != std::string::npos && line.find(then, at + first.size()) != std::string::npos) ++count;
    start = end + 1;
  }
  return count;
}

// One process call of the service `id` with `inputs`; its answer code, and
// the engine's outPara in `out` when it answered 0.
int Process(RpcClient& rpc, uint64_t id, const std::vector<rpc::RpcHandle>& inputs, Context* out = nullptr) {
  Region request = client::BuildProcessRequest(id, static_cast<uint32_t>(inputs.size()), 0, Context{});
  std::vector<rpc::RpcHandle> handles{request.handle()};
  handles.insert(handles.end(), inputs.begin(), inputs.end());
  std::vector<ReceivedHandle> replies;
  const int code = Command(rpc, client::kEngineCommandProcess, handles, &replies);
  if (code == 0 && out != nullptr && (replies.size() != 1 || client::ReadContextReply(replies[0].View(), *out) != 0)) {
    return -101;
  }
  return code;
}

struct Case {
  const char* what;
  // Does the hostile thing on `rpc` and checks its own outcome.
  std::function<void(RpcClient& rpc, HostProcess& host)> attack;
  std::vector<std::string> hostFlags = {};  // besides the socket and the workers
};

// A descriptor for a tensor of 4096 bytes that is no memfd; `dir` may hold a
// file for it.
using NotAMemfd = std::function<UniqueFd(const test::TempDir& dir)>;

// The attack of a tensor that is no memfd: the call fails with one line that
// says what the descriptor is, and the client's next call, with a memfd, is
// served.
Case RefusedTensor(const char* what, NotAMemfd make, const std::string& kind) {
  return {what, [make, kind](RpcClient& rpc, HostProcess& host) {
            const uint64_t id = Init(rpc, "HostE2E", E2E_ENGINE_PATH);
            ASSERT_NE(id, 0u) << host.Log();
            test::TempDir dir;
            UniqueFd tensor = make(dir);
            ASSERT_TRUE(tensor.valid());
            EXPECT_EQ(Process(rpc, id, {rpc::RpcHandle{tensor.get(), 4096}}), 1);
            const std::string prefix = "input tensor[0] refused, claims 4096 bytes, descriptor ";
            EXPECT_TRUE(WaitUntil([&] { return LinesWith(host.Log(), prefix, kind) > 0; }, std::chrono::seconds(5)))
                << host.Log();
            EXPECT_EQ(LinesWith(host.Log(), prefix, kind), 1u) << host.Log();
            UniqueFd memfd = MakeRegion(std::string(), 4096);
            Context out;
            EXPECT_EQ(Process(rpc, id, {rpc::RpcHandle{memfd.get(), 4096}}, &out), 0) << host.Log();
            EXPECT_EQ(out.paramMap["inputSize.0"], "4096");
          }};
}

void PrintTo(const Case& c, std::ostream* out) { *out << c.what; }

class HostHostileClientTest : public HostTest, public ::testing::WithParamInterface<Case> {};

TEST_P(HostHostileClientTest, FailsOnlyItsOwnCallAndTheHostServesOn) {
  HostLaunch launch;
  launch.args = {"--socket", SocketPath(), "--workers", "4"};
  launch.args.insert(launch.args.end(), GetParam().hostFlags.begin(), GetParam().hostFlags.end());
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
    RefusedTensor(
        "TensorIsARegularFile",
        [](const test::TempDir& dir) {
          // Refused wherever the directory lives: on tmpfs it has seals, but also a name.
          UniqueFd file(open(dir.File("tensor").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
          if (file.valid() && ftruncate(file.get(), 4096) != 0) file.reset();
          return file;
        },
        "is a regular file, not a memfd"),
    RefusedTensor(
        "TensorIsAPipe",
        [](const test::TempDir&) {
          int fds[2];
          if (pipe2(fds, O_CLOEXEC) != 0) return UniqueFd();
          close(fds[1]);
          return UniqueFd(fds[0]);
        },
        "is a fifo, not a memfd"),
    RefusedTensor(
        "TensorIsAnOPathDescriptorOfAMemfd",
        [](const test::TempDir&) {
          UniqueFd memfd = MakeRegion(std::string(), 4096);
          return UniqueFd(open(("/proc/self/fd/" + std::to_string(memfd.get())).c_str(), O_PATH | O_CLOEXEC));
        },
        "is an O_PATH descriptor, not a memfd"),
    {"TensorClaimsTwoGiBOfASparseRegion",
     [](RpcClient& rpc, HostProcess& host) {
       // 4 GiB that are never touched: the claim the wire carries past what
       // an engine's handle can is refused; the largest one it can reaches
       // the engine as it is.
       const uint64_t id = Init(rpc, "HostE2E", E2E_ENGINE_PATH);
       ASSERT_NE(id, 0u) << host.Log();
       UniqueFd sparse = MakeRegion(std::string(), size_t{4} << 30);
       ASSERT_TRUE(sparse.valid());
       EXPECT_EQ(Process(rpc, id, {rpc::RpcHandle{sparse.get(), 0x80000000u}}), 1);
       EXPECT_TRUE(host.LogHas("input tensor[0] refused, claims 2147483648 bytes, more than the 2147483647 a tensor "
                               "can carry",
                               std::chrono::seconds(5)))
           << host.Log();
       Context out;
       EXPECT_EQ(Process(rpc, id, {rpc::RpcHandle{sparse.get(), 0x7FFFFFFFu}}, &out), 0) << host.Log();
       EXPECT_EQ(out.paramMap["inputSize.0"], "2147483647");
     }},
    {"TensorsPastTheBoundOfACall",
     [](RpcClient& rpc, HostProcess& host) {
       const uint64_t id = Init(rpc, "HostE2E", E2E_ENGINE_PATH);
       ASSERT_NE(id, 0u) << host.Log();
       UniqueFd region = MakeRegion(std::string(), 4096);
       const rpc::RpcHandle tensor{region.get(), 4096};
       EXPECT_EQ(Process(rpc, id, {tensor, tensor, tensor}), 1);
       EXPECT_TRUE(host.LogHas("its 3 tensors claim 12288 bytes, more than the 8192 a call may claim",
                               std::chrono::seconds(5)))
           << host.Log();
       EXPECT_EQ(Process(rpc, id, {tensor, tensor}), 0) << host.Log();  // at the bound
     },
     {"--max-call-bytes", "8192"}},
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
