// A fresh server hands out 100 first, whichever command creates the service.
// Its own executable, so that no other test has created a service before it.
#include "engine_host.h"

namespace krel {
namespace test {
namespace {

using FirstIdTest = CommandTest;

TEST_F(FirstIdTest, IdsStartAtOneHundred) {
  Reply first = host_.Init(pid_, 0);
  ASSERT_EQ(first.result(), 0) << logs_.Dump();
  ASSERT_EQ(first.outputs().size(), 1u);
  EXPECT_EQ(first.ServiceId(), 100u);
  // The reply region: length 8, the id in host order, the tail.
  const std::vector<uint8_t> expected = {8, 0, 0, 0, 100, 0, 0, 0, 0, 0, 0, 0, 0x40, 0xE2, 0x01, 0x00};
  EXPECT_EQ(ReadWholeFd(first.outputs()[0].fd), expected);

  Reply second = host_.RegisterListener(pid_, 0);
  ASSERT_EQ(second.result(), 0) << logs_.Dump();
  EXPECT_EQ(second.ServiceId(), 101u);
  EXPECT_TRUE(logs_.Has(Fmt("Init success, pid[%d], serviceId[100]", pid_), 1));
}

}  // namespace
}  // namespace test
}  // namespace krel
