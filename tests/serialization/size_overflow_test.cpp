// Totals that do not fit in 32 bits. Added up in 32 bits they would wrap to a
// small size, the region or buffer would be made that small, and the items
// would then be written far past its end. They are refused instead: the sizes
// report 0, the writers refuse, and SerializeToHandle fails without leaving a
// region behind.
//
// Item sizes are only numbers, so item lists past 4 GiB cost nothing. The
// Context cases need real strings of that length; their pages are never
// touched (untouched_string.h), so they cost address space, not memory.
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "gtest/gtest.h"
#include "krel/protocol/dedicated_serializer.h"
#include "krel/protocol/serialize_util.h"
#include "krel/test/log_capture.h"
#include "krel/test/os_probe.h"
#include "untouched_string.h"

namespace krel {
namespace {

// Never read: every list below is refused before its data is touched.
const char kNeverRead = 0;

std::vector<SerializeItem> ItemsOfSizes(std::initializer_list<uint32_t> sizes) {
  std::vector<SerializeItem> items;
  for (uint32_t size : sizes) items.push_back({"item" + std::to_string(items.size()), size, &kNeverRead, nullptr});
  return items;
}

TEST(SizeOverflow, ItemTotalsUpToTheLimitAreExactAndBeyondAreZero) {
  EXPECT_EQ(SerializeUtil::CalcSerializeDataSize(ItemsOfSizes({0xFFFFFFF7u})), 0xFFFFFFFFu);
  EXPECT_EQ(SerializeUtil::CalcSerializeDataSize(ItemsOfSizes({0xFFFFFFF8u})), 0u);
  EXPECT_EQ(SerializeUtil::CalcSerializeDataSize(ItemsOfSizes({0xFFFFFFFFu})), 0u);
  EXPECT_EQ(SerializeUtil::CalcSerializeDataSize(ItemsOfSizes({0x80000000u, 0x80000000u})), 0u);
  // 32-bit addition would give 28 here.
  EXPECT_EQ(SerializeUtil::CalcSerializeDataSize(ItemsOfSizes({0xFFFFFFF0u, 0x20u})), 0u);
  // Many small items add up past the limit too.
  std::vector<SerializeItem> many(5, SerializeItem{"part", 0x40000000u, &kNeverRead, nullptr});
  EXPECT_EQ(SerializeUtil::CalcSerializeDataSize(many), 0u);
}

TEST(SizeOverflow, WriterRefusesAWrappedTotalWithTheTrueOne) {
  int getterCalls = 0;
  std::function<int(char*, unsigned int)> getter = [&](char*, unsigned int) { return ++getterCalls, 0; };
  std::vector<SerializeItem> items = ItemsOfSizes({0xFFFFFFF0u});
  items.push_back({"tail", 0x20u, nullptr, &getter});
  std::vector<char> buffer(28, '\x5a');  // the 32-bit wrap of the total
  EXPECT_EQ(SerializeUtil::SerializeToBuffer(items, buffer.data(), 28),
            "buffer too small, data size 4294967324 > buffer size 28");
  EXPECT_EQ(std::string(buffer.begin(), buffer.end()), std::string(28, '\x5a'));
  EXPECT_EQ(getterCalls, 0);
  EXPECT_EQ(SerializeUtil::SerializeToBuffer(items, buffer.data(), 0xFFFFFFFFu),
            "buffer too small, data size 4294967324 > buffer size 4294967295");
}

TEST(SizeOverflow, SerializeToHandleCreatesNoRegionForAnOversizedList) {
  test::LogCapture logs;
  rpc::RpcHandle handle;
  handle.fd = 77;
  handle.size = 99;
  const int fdsBefore = test::CountOpenFds();
  const int mappingsBefore = test::CountMappings("memfd:ashmem");
  EXPECT_EQ(DedicatedSerializer::SerializeToHandle(ItemsOfSizes({0xFFFFFFF0u, 0x20u}), handle), -1);
  EXPECT_EQ(handle.fd, -1);
  EXPECT_EQ(handle.size, 99u);
  EXPECT_EQ(test::CountOpenFds(), fdsBefore);
  EXPECT_EQ(test::CountMappings("memfd:ashmem"), mappingsBefore);
  ASSERT_EQ(logs.Lines().size(), 1u) << logs.Dump();
  EXPECT_EQ(logs.Lines()[0].text,
            "serialize to buffer failed, buffer too small, data size 4294967324 > buffer size 4294967295");
  EXPECT_EQ(logs.Lines()[0].function, "SerializeToHandle");
  EXPECT_EQ(logs.Lines()[0].level, 3);
}

TEST(SizeOverflow, ContextAtTheLimitIsExactAndOneByteMoreIsZero) {
  // 4 + (4 + 1) + (4 + V) = 0xFFFFFFFF.
  Context context;
  context.paramMap["k"] = test::MakeUntouchedString(0xFFFFFFF2u);
  EXPECT_EQ(DedicatedSerializer::GetContextItemSize(context), 0xFFFFFFFFu);
  // One byte more in the key; the node is re-keyed so the value is not copied.
  auto node = context.paramMap.extract("k");
  node.key() = "kk";
  context.paramMap.insert(std::move(node));
  EXPECT_EQ(DedicatedSerializer::GetContextItemSize(context), 0u);
  std::vector<char> buffer(16, '\x5a');
  EXPECT_EQ(DedicatedSerializer::WriteContextToBuffer(context, buffer.data(), 0xFFFFFFFFu), -1);
  EXPECT_EQ(std::string(buffer.begin(), buffer.end()), std::string(16, '\x5a'));
}

class OversizedContext : public ::testing::Test {
 protected:
  void SetUp() override {
    // 4 + 4 * (8 + 1 + 2^30) = 2^32 + 40: wraps to 40 in 32 bits.
    for (const char* key : {"a", "b", "c", "d"}) context_.paramMap[key] = test::MakeUntouchedString(1u << 30);
  }
  Context context_;
};

TEST_F(OversizedContext, SizeIsZeroAndTheWriterRefusesEverySize) {
  EXPECT_EQ(DedicatedSerializer::GetContextItemSize(context_), 0u);
  for (unsigned int size : {40u, 0u, 4u, 0xFFFFFFFFu}) {
    std::vector<char> buffer(40, '\x5a');
    EXPECT_EQ(DedicatedSerializer::WriteContextToBuffer(context_, buffer.data(), size), -1) << size;
    EXPECT_EQ(std::string(buffer.begin(), buffer.end()), std::string(40, '\x5a')) << size;
  }
}

TEST_F(OversizedContext, ReplyItemFailsWithoutLeavingARegion) {
  test::LogCapture logs;
  std::function<int(char*, unsigned int)> write = [this](char* destination, unsigned int size) {
    return DedicatedSerializer::WriteContextToBuffer(context_, destination, size);
  };
  const std::vector<SerializeItem> items = {
      {"outPara", DedicatedSerializer::GetContextItemSize(context_), nullptr, &write}};
  rpc::RpcHandle handle;
  const int fdsBefore = test::CountOpenFds();
  EXPECT_EQ(DedicatedSerializer::SerializeToHandle(items, handle), -1);
  EXPECT_EQ(handle.fd, -1);
  EXPECT_EQ(test::CountOpenFds(), fdsBefore);
  EXPECT_EQ(test::CountMappings("memfd:ashmem"), 0);
  ASSERT_EQ(logs.Lines().size(), 1u) << logs.Dump();
  EXPECT_EQ(logs.Lines()[0].text, "serialize to buffer failed, outPara:getSrcFunc failed");
}

}  // namespace
}  // namespace krel
