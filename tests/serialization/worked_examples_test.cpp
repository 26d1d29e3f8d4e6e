// The three reference encodings, byte for byte, in both directions: the
// 23-byte item buffer, the 30-byte Context and the 38-byte reply region.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "krel/protocol/dedicated_serializer.h"
#include "krel/protocol/serialize_util.h"
#include "krel/test/log_capture.h"
#include "krel/test/os_probe.h"
#include "test_bytes.h"

namespace krel {
namespace {

using test::Bytes;

TEST(WorkedExample, ItemBufferWritesTwentyThreeBytes) {
  uint64_t serviceId = 101;
  const std::string serviceType = "abc";
  std::function<int(char*, unsigned int)> writeType = [&](char* destination, unsigned int size) {
    // The writer gets the size declared in its item, here 3, and reports failure with a nonzero
    // return if that differs from the text it is about to copy.
    if (size != serviceType.size()) return -1;
    std::memcpy(destination, serviceType.data(), size);
    return 0;
  };
  const std::vector<SerializeItem> items = {
      {"serviceId", sizeof(serviceId), &serviceId, nullptr},
      {"serviceType", static_cast<uint32_t>(serviceType.size()), nullptr, &writeType},
  };
  // Each item is a 4-byte length followed by its data, and four closing bytes end the buffer: (4 +
  // 8) + (4 + 3) + 4 = 23.
  ASSERT_EQ(SerializeUtil::CalcSerializeDataSize(items), 23u);

  // Prefilled with a byte the expected encoding does not contain, so a position left unwritten
  // fails the comparison.
  Bytes buffer(23, 0xEE);
  EXPECT_EQ(SerializeUtil::SerializeToBuffer(items, reinterpret_cast<char*>(buffer.data()), 23), "");
  EXPECT_EQ(buffer, test::ExampleItemBuffer());
}

TEST(WorkedExample, ItemBufferReadsBack) {
  // Starts from the handwritten bytes, not the writer's output, so a mistake shared by writer and
  // reader cannot cancel out.
  const Bytes buffer = test::ExampleItemBuffer();
  uint64_t serviceId = 0;
  std::string serviceType;
  std::function<int(const char*, unsigned int)> readType = [&](const char* source, unsigned int size) {
    serviceType.assign(source, size);
    return 0;
  };
  const std::vector<DeserializeItem> items = {
      {"serviceId", sizeof(serviceId), &serviceId, nullptr},
      {"serviceType", ANY_ITEM_SIZE, nullptr, &readType},
  };
  EXPECT_EQ(SerializeUtil::DeserializeFromBuffer(items, reinterpret_cast<const char*>(buffer.data()), 23), "");
  EXPECT_EQ(serviceId, 101u);
  EXPECT_EQ(serviceType, "abc");
}

TEST(WorkedExample, ContextEncodesInThirtyBytesKeysAscending) {
  Context context;
  // Inserted in reverse of the expected order, which shows that the encoding follows the keys.
  context.paramMap["mode"] = "1";
  context.paramMap["fps"] = "30";
  // A 4-byte count, then two length-prefixed strings per entry: 4 + (4 + 3 + 4 + 2) + (4 + 4 + 4 +
  // 1) = 30.
  ASSERT_EQ(DedicatedSerializer::GetContextItemSize(context), 30u);

  Bytes buffer(30, 0xEE);
  ASSERT_EQ(DedicatedSerializer::WriteContextToBuffer(context, reinterpret_cast<char*>(buffer.data()), 30), 0);
  EXPECT_EQ(buffer, test::ExampleContext());

  Context back;
  ASSERT_EQ(DedicatedSerializer::ReadContextFromBuffer(reinterpret_cast<const char*>(buffer.data()), 30, back), 0);
  EXPECT_EQ(back.paramMap, context.paramMap);
}

TEST(WorkedExample, ReplyRegionHoldsThirtyEightBytes) {
  test::LogCapture logs;
  Context context;
  context.paramMap["fps"] = "30";
  context.paramMap["mode"] = "1";
  std::function<int(char*, unsigned int)> writeContext = [&](char* destination, unsigned int size) {
    return DedicatedSerializer::WriteContextToBuffer(context, destination, size);
  };
  const std::vector<SerializeItem> items = {
      {"outPara", DedicatedSerializer::GetContextItemSize(context), nullptr, &writeContext}};

  rpc::RpcHandle handle;
  ASSERT_EQ(DedicatedSerializer::SerializeToHandle(items, handle), 0) << logs.Dump();
  EXPECT_GT(handle.fd, 0);
  // 4 for the length, 30 for the Context, 4 closing bytes.
  EXPECT_EQ(handle.size, 38u);
  EXPECT_EQ(test::ReadWholeFd(handle.fd), test::ExampleReplyRegion());

  Context back;
  std::function<int(const char*, unsigned int)> readContext = [&](const char* source, unsigned int size) {
    return DedicatedSerializer::ReadContextFromBuffer(source, size, back);
  };
  ASSERT_EQ(DedicatedSerializer::DeserializeFromHandle({{"outPara", ANY_ITEM_SIZE, nullptr, &readContext}}, handle), 0)
      << logs.Dump();
  EXPECT_EQ(back.paramMap, context.paramMap);
  EXPECT_TRUE(logs.Lines().empty()) << logs.Dump();

  // The vector holds a copy, so handle.fd still has the old number for the check after closing.
  std::vector<rpc::RpcHandle> handles = {handle};
  DedicatedSerializer::CloseRpcHandles(handles);
  EXPECT_FALSE(test::IsFdOpen(handle.fd));
}

}  // namespace
}  // namespace krel
