// Descriptors and mappings: thousands of mixed commands, failures included,
// with every reply handed back to DestroyFd as the host does, leave the
// process with exactly the descriptors and memfd mappings it had.
#include "engine_host.h"

namespace krel {
namespace test {
namespace {

using LeakTest = CommandTest;

TEST_F(LeakTest, MixedCommandsLeaveNoDescriptorOrMapping) {
  // The first creation opens the engine library; do that before counting.
  ASSERT_EQ(host_.Destroy(pid_, host_.Create(pid_)).result(), 0) << logs_.Dump();
  auto listener = std::make_shared<RecordingListener>();
  MemfdRegion in(64), out(64);
  Region badTail = client::BuildItemRegion({std::string(8, '\0')});
  const int fds = CountOpenFds();
  const int mappings = CountMappings("memfd:ashmem");
  const int live = LiveAdapters();

  int commands = 0;
  for (int round = 0; round < 300; ++round) {
    logs_.Clear();
    EXPECT_EQ(host_.handler()->SetListener(pid_, {}, listener), 0);
    const uint64_t id = host_.Create(pid_);
    ASSERT_NE(id, 0u) << logs_.Dump();
    EXPECT_EQ(host_.Init(pid_, id).result(), 0);
    EXPECT_EQ(host_.Process(pid_, id, Ctx({{"op", "increment"}}), {&in}, {&out}).result(), 0);
    EXPECT_EQ(host_.Process(pid_, id, Ctx({{"fail", "process"}})).result(), 1);
    EXPECT_EQ(host_.Process(pid_, id, {}, {&in, &in}, {}).result(), 0);
    EXPECT_EQ(host_.Execute(pid_, client::kEngineCommandProcess, client::BuildProcessRequest(id, 2, 2, {})).result(),
              1);
    const uint64_t viaListener = host_.RegisterListener(pid_, 0).ServiceId();
    EXPECT_NE(viaListener, 0u);
    EXPECT_EQ(host_.Process(pid_, viaListener, Ctx({{"event", "9"}})).Out("eventResult"), "0");
    EXPECT_EQ(host_.Init(pid_, 0, Ctx({{"fail", "init"}})).result(), 1);
    EXPECT_EQ(host_.Init(pid_, 0, {}, "NullImpl").result(), 1);
    EXPECT_EQ(host_.Execute(pid_, 1005, client::BuildServiceIdRequest(id)).result(), 1);
    EXPECT_EQ(host_.Execute(pid_, client::kEngineCommandDeinit, {RpcHandle{badTail.fd(), badTail.size() - 4}}).result(),
              1);
    EXPECT_EQ(host_.Deinit(pid_, id).result(), 0);
    EXPECT_EQ(host_.Destroy(pid_, id).result(), 0);
    EXPECT_EQ(host_.Destroy(pid_, id).result(), 1);
    EXPECT_EQ(host_.Process(pid_, id).result(), 1);
    commands += 17;
    // Every few rounds the client dies instead of destroying what is left.
    if (round % 10 == 9) {
      host_.handler()->OnClientDie(pid_);
    } else {
      EXPECT_EQ(host_.Destroy(pid_, viaListener).result(), 0);
    }
    ++commands;
  }
  host_.handler()->OnClientDie(pid_);
  EXPECT_GE(commands, 5000);
  EXPECT_EQ(CountOpenFds(), fds);
  EXPECT_EQ(CountMappings("memfd:ashmem"), mappings);
  EXPECT_EQ(LiveAdapters(), live);
  EXPECT_EQ(listener->Codes().size(), 300u);
}

}  // namespace
}  // namespace test
}  // namespace krel
