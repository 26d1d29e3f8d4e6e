// End to end: a client shrinks its unsealed input region while the engine
// (the scripted test engine, inside a real krel-host) reads it through the
// server's tensor utility on a worker thread. The host must live, the call
// must fail with result 1 and a log line naming the client, another client's
// service must keep working and the host's descriptors must come back to
// where they were.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "host_fixture.h"
#include "krel/client/request_builder.h"
#include "krel/client/tensor_description.h"

namespace krel {
namespace test {
namespace {

using client::kEngineHandlerName;
using client::Region;
using rpc::ReceivedHandle;
using rpc::RpcClient;

// A GRAY8 image of 4096 x 8192: a 32 MiB region.
constexpr int32_t kWidth = 4096;
constexpr int32_t kHeight = 8192;
constexpr size_t kRegionBytes = static_cast<size_t>(kWidth) * kHeight;

class HostTensorShrinkTest : public HostTest {
 protected:
  void SetUp() override {
    HostLaunch launch;
    launch.args = {"--socket", SocketPath(), "--workers", "4"};
    ASSERT_TRUE(host_.Start(launch, LogPath())) << host_.Log();
    ASSERT_TRUE(host_.LogHas("handler [engine_rpc_handle] created")) << host_.Log();
    ImageBufferSerializeInfo record{kWidth, kHeight, kWidth, static_cast<int32_t>(PixelFormat::GRAY8), 0, 0};
    ASSERT_EQ(client::BuildImageTensorDescription({record}, description_), 0);
  }

  uint64_t InitService(RpcClient& rpc) {
    Region init = client::BuildInitRequest(0, "HostE2E", E2E_ENGINE_PATH, Context{});
    StatusOr<rpc::RpcReply> reply = rpc.Call(kEngineHandlerName, client::kEngineCommandInit, {init.handle()});
    uint64_t id = 0;
    EXPECT_TRUE(rpc::Succeeded(reply)) << host_.Log();
    if (reply.ok() && reply->handles.size() == 1) client::ReadServiceIdReply(reply->handles[0].View(), id);
    EXPECT_NE(id, 0u);
    return id;
  }

  // One process call that reads `input` slowly; when `shrinkAfter` is set,
  // another thread cuts the region to nothing that long after the engine has
  // mapped it. The answer code, and the engine's parameters when it answered
  // (the failure's reason in reason_ when it did not).
  int32_t SlowRead(RpcClient& rpc, uint64_t id, int input, const std::chrono::milliseconds* shrinkAfter,
                   Context& outPara) {
    const std::string mapped = dir_.File("mapped-" + std::to_string(++calls_));
    Context inPara;
    inPara.paramMap["slowRead"] = description_;
    inPara.paramMap["slowReadMs"] = "1000";  // the last shrink comes 350 ms in: room for a loaded machine
    inPara.paramMap["mapped"] = mapped;
    Region request = client::BuildProcessRequest(id, 1, 0, inPara);
    std::thread shrinker;
    if (shrinkAfter != nullptr) {
      const std::chrono::milliseconds delay = *shrinkAfter;
      shrinker = std::thread([input, mapped, delay] {
        WaitUntil([&] { return access(mapped.c_str(), F_OK) == 0; });
        std::this_thread::sleep_for(delay);
        EXPECT_EQ(ftruncate(input, 0), 0);
      });
    }
    StatusOr<rpc::RpcReply> reply =
        rpc.Call(kEngineHandlerName, client::kEngineCommandProcess,
                 {request.handle(), rpc::RpcHandle{input, static_cast<uint32_t>(kRegionBytes)}});
    if (shrinker.joinable()) shrinker.join();
    EXPECT_TRUE(reply.ok()) << host_.Log();
    if (!reply.ok()) return -100;
    outPara = Context{};
    reason_.clear();
    if (reply->handles.size() == 1 && reply->code == 0) client::ReadContextReply(reply->handles[0].View(), outPara);
    if (reply->handles.size() == 1 && reply->code != 0) client::ReadFailureReply(reply->handles[0].View(), reason_);
    return reply->code;
  }

  std::string description_;
  int calls_ = 0;
  std::string reason_;
};

TEST_F(HostTensorShrinkTest, ShrinkDuringProcessFailsTheCallAndTheHostLives) {
  // Another client's service, made before anything goes wrong.
  ChildClient other;
  ASSERT_TRUE(other.Start());
  ASSERT_EQ(other.Command("connect " + SocketPath()), "ok");
  const std::string otherInit = other.Command(std::string("engine-init ") + E2E_ENGINE_PATH);
  ASSERT_EQ(otherInit.rfind("0 ", 0), 0u) << otherInit << host_.Log();
  const std::string otherId = otherInit.substr(2);

  RpcClient rpc;
  Connect(rpc);
  const uint64_t id = InitService(rpc);
  ASSERT_NE(id, 0u);

  // Unshrunk, the same call succeeds and the engine reads every byte.
  {
    UniqueFd input = MakeRegion(std::string(64, 'x'), kRegionBytes);
    ASSERT_TRUE(input.valid());
    Context outPara;
    ASSERT_EQ(SlowRead(rpc, id, input.get(), nullptr, outPara), 0) << host_.Log();
    EXPECT_EQ(outPara.paramMap["read"], std::to_string(kRegionBytes / 64));
    EXPECT_EQ(outPara.paramMap["zeros"], std::to_string(kRegionBytes / 64 - 1));
  }
  // The reply region of that call is closed just after its answer left, which
  // may be after we have it: the baseline is a count that has settled.
  int hostFds = CountFdsOf(host_.pid());
  WaitUntil([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const int now = CountFdsOf(host_.pid());
    const bool settled = now == hostFds;
    hostFds = now;
    return settled;
  });

  const std::string line = "Process failed, pid[" + std::to_string(getpid()) + "], serviceId[" + std::to_string(id) +
                           "]: input tensor[0] shrank during the call";
  for (int delayMs : {0, 40, 150, 350}) {
    SCOPED_TRACE("shrink " + std::to_string(delayMs) + " ms after the mapping");
    UniqueFd input = MakeRegion(std::string(kRegionBytes / 2, 'y'), kRegionBytes);
    ASSERT_TRUE(input.valid());
    const std::chrono::milliseconds delay(delayMs);
    Context outPara;
    EXPECT_EQ(SlowRead(rpc, id, input.get(), &delay, outPara), 1) << host_.Log();
    EXPECT_TRUE(outPara.paramMap.empty());  // no answer from a call that read zeros, only why
    EXPECT_EQ(reason_, "input tensor[0] shrank during the call; what the engine read of it was zeros");
    struct stat info {};
    ASSERT_EQ(fstat(input.get(), &info), 0);
    EXPECT_EQ(info.st_size, 0);  // the client's own doing, left as it is
    ASSERT_TRUE(host_.Running()) << host_.Log();
  }
  EXPECT_TRUE(host_.LogHas(line, std::chrono::seconds(10))) << host_.Log();
  size_t lines = 0;
  const std::string log = host_.Log();
  for (size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++lines;
  EXPECT_EQ(lines, 4u);  // one line per failed call

  // The host serves on: the other client's service, and this client's.
  EXPECT_EQ(other.Command("engine-process " + otherId + " still-here"), "0 still-here");
  {
    UniqueFd input = MakeRegion("z", kRegionBytes);
    Context outPara;
    EXPECT_EQ(SlowRead(rpc, id, input.get(), nullptr, outPara), 0) << host_.Log();
  }
  EXPECT_TRUE(WaitUntil([&] { return CountFdsOf(host_.pid()) == hostFds; }, std::chrono::seconds(10)))
      << CountFdsOf(host_.pid()) << " descriptors, " << hostFds << " before";
  EXPECT_TRUE(host_.Running());
}

// A region sealed as the SDK seals them cannot shrink: the same read
// succeeds and nothing is said about shrinking.
TEST_F(HostTensorShrinkTest, SealedRegionCannotBeShrunkAndTheCallSucceeds) {
  RpcClient rpc;
  Connect(rpc);
  const uint64_t id = InitService(rpc);
  ASSERT_NE(id, 0u);
  UniqueFd input(memfd_create("sealed-input", MFD_CLOEXEC | MFD_ALLOW_SEALING));
  ASSERT_TRUE(input.valid());
  ASSERT_EQ(ftruncate(input.get(), static_cast<off_t>(kRegionBytes)), 0);
  ASSERT_EQ(fcntl(input.get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW), 0);
  Context outPara;
  ASSERT_EQ(SlowRead(rpc, id, input.get(), nullptr, outPara), 0) << host_.Log();
  EXPECT_NE(ftruncate(input.get(), 0), 0);
  EXPECT_EQ(outPara.paramMap["zeros"], outPara.paramMap["read"]);
  EXPECT_FALSE(host_.LogHas("shrank during the call"));
}

}  // namespace
}  // namespace test
}  // namespace krel
