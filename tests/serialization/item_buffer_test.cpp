// The item buffer writer and reader: every error text from crafted buffers,
// the boundaries of the 23-byte example, lengths near 2^32, and what is left
// in buffers and destinations after a failure.
#include <cstdint>
#include <cstring>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "krel/protocol/serialize_util.h"
#include "test_bytes.h"

namespace krel {
namespace {

using test::Bytes;
using test::Cat;
using test::Le32;
using test::Le64;

const Bytes kTail = {0x40, 0xE2, 0x01, 0x00};

// Two overloads, so that a const buffer yields a pointer for the reader and a mutable one a
// pointer for the writer.
const char* AsChars(const Bytes& bytes) { return reinterpret_cast<const char*>(bytes.data()); }
char* AsChars(Bytes& bytes) { return reinterpret_cast<char*>(bytes.data()); }

// The reader list of the example: "serviceId" into a 64-bit variable (of the
// given expected size), "serviceType" through a setter into a string.
struct ExampleReader {
  // The start values tell an untouched destination from a filled one. The example's id is 101, and
  // a zero-length type leaves "" instead of "unset".
  uint64_t serviceId = 0xDEADBEEFu;
  std::string serviceType = "unset";
  int setterCalls = 0;
  // Captures this, so a copied ExampleReader would still write into the original.
  std::function<int(const char*, unsigned int)> readType = [this](const char* source, unsigned int size) {
    ++setterCalls;
    serviceType.assign(source, size);
    return 0;
  };

  // idSize is the size the reader expects for serviceId, not the one in the buffer. A difference
  // is reported before the length is checked against the buffer, so a stated length of 0xFFFFFFFF
  // gives "item size not match" and not a bounds error. An empty result means success.
  std::string Read(const Bytes& bytes, uint32_t bufferSize, uint32_t idSize = 8) {
    const std::vector<DeserializeItem> items = {{"serviceId", idSize, &serviceId, nullptr},
                                                {"serviceType", ANY_ITEM_SIZE, nullptr, &readType}};
    return SerializeUtil::DeserializeFromBuffer(items, AsChars(bytes), bufferSize);
  }
};

// bufferSize is the length told to the reader and may be less than bytes holds. idFilled and
// typeSet record how far reading got: an item that was read stays filled even when a later one or
// the tail fails.
struct ReadCase {
  const char* label;
  Bytes bytes;
  uint32_t bufferSize;
  uint32_t idSize;
  std::string expected;
  bool idFilled;  // serviceId holds 101 afterwards
  bool typeSet;   // the setter ran
};

void PrintTo(const ReadCase& c, std::ostream* out) { *out << c.label; }

Bytes Example() { return test::ExampleItemBuffer(); }
// Changes just the length stated for the type; the three bytes "abc" and the tail stay in place.
// With a length of 2 the reader looks for the tail at offset 18, finds the "c" there and reports a
// tail error, after the setter has run.
Bytes ExampleWithTypeLength(uint32_t length) {
  return Cat({Le32(8), Le64(101), Le32(length), test::Text("abc"), kTail});
}

Bytes ExampleWithBadTail() {
  Bytes bytes = Example();
  bytes.back() = 0x01;
  return bytes;
}

class ReaderTable : public ::testing::TestWithParam<ReadCase> {};

TEST_P(ReaderTable, ReturnsTextAndFillsOnlyEarlierItems) {
  const ReadCase& c = GetParam();
  ASSERT_LE(c.bufferSize, c.bytes.size()) << "the case must not read past its own bytes";
  // An exact-size copy, so that a read past bufferSize is a heap overflow
  // under the address sanitizer rather than a silent read of spare bytes.
  Bytes exact(c.bytes.begin(), c.bytes.begin() + c.bufferSize);
  ExampleReader reader;
  // An empty vector may return a null data(), which the reader would report as "null buffer". For
  // size 0 the full bytes are passed instead, so that the size check is the one tested.
  EXPECT_EQ(reader.Read(exact.empty() ? c.bytes : exact, c.bufferSize, c.idSize), c.expected);
  EXPECT_EQ(reader.serviceId == 101u, c.idFilled);
  // The setter runs once if its item was reached and found to fit, and not at all otherwise.
  EXPECT_EQ(reader.setterCalls, c.typeSet ? 1 : 0);
  if (!c.idFilled) {
    EXPECT_EQ(reader.serviceId, 0xDEADBEEFu) << "a refused item copies nothing";
  }
}

// The numbers are part of the expected text and tell the three bounds checks apart: 63 when an
// item's length field does not fit, 72 when its content does not fit, 90 when the tail does not
// fit.
const char kLine63[] = ":sizeSum is larger than bufferSize line63";
const char kLine72[] = ":sizeSum is larger than bufferSize line72";
const char kLine90[] = "tail check:sizeSum is larger than bufferSize line90";

INSTANTIATE_TEST_SUITE_P(
    Crafted, ReaderTable,
    ::testing::Values(
        ReadCase{"whole", Example(), 23, 8, "", true, true},
        ReadCase{"size22_tail", Example(), 22, 8, kLine90, true, true},
        ReadCase{"size19_tail", Example(), 19, 8, kLine90, true, true},
        ReadCase{"size18_typeBytes", Example(), 18, 8, std::string("serviceType") + kLine72, true, false},
        ReadCase{"size16_typeBytes", Example(), 16, 8, std::string("serviceType") + kLine72, true, false},
        ReadCase{"size15_typeLength", Example(), 15, 8, std::string("serviceType") + kLine63, true, false},
        ReadCase{"size12_typeLength", Example(), 12, 8, std::string("serviceType") + kLine63, true, false},
        ReadCase{"size11_idBytes", Example(), 11, 8, std::string("serviceId") + kLine72, false, false},
        ReadCase{"size4_idBytes", Example(), 4, 8, std::string("serviceId") + kLine72, false, false},
        ReadCase{"size3", Example(), 3, 8, "invalid bufferSize, too small to hold overhead", false, false},
        ReadCase{"size0", Example(), 0, 8, "invalid bufferSize, too small to hold overhead", false, false},
        ReadCase{"longerThanContent", Cat({Example(), Bytes(9, 0xAB)}), 32, 8, "", true, true},
        ReadCase{"badTail", ExampleWithBadTail(), 23, 8, "tail magic number error", true, true},
        ReadCase{"idExpectedFour", Example(), 23, 4, "serviceId:item size not match", false, false},
        ReadCase{"idLengthMax", Cat({Le32(0xFFFFFFFFu), Le64(101), Le32(3), test::Text("abc"), kTail}), 23, 8,
                 "serviceId:item size not match", false, false},
        ReadCase{"typeLengthMax", ExampleWithTypeLength(0xFFFFFFFFu), 23, 8, std::string("serviceType") + kLine72, true,
                 false},
        // 12 + 4 + L wraps to 12 in 32 bits, inside the buffer.
        ReadCase{"typeLengthWrapsToTwelve", ExampleWithTypeLength(0xFFFFFFFCu), 23, 8,
                 std::string("serviceType") + kLine72, true, false},
        ReadCase{"typeLengthWrapsToTail", ExampleWithTypeLength(0xFFFFFFF7u), 23, 8,
                 std::string("serviceType") + kLine72, true, false},
        ReadCase{"typeLengthShort", ExampleWithTypeLength(2), 23, 8, "tail magic number error", true, true},
        ReadCase{"typeLengthZero", Cat({Le32(8), Le64(101), Le32(0), kTail}), 20, 8, "", true, true}),
    [](const ::testing::TestParamInfo<ReadCase>& param) { return std::string(param.param.label); });

TEST(ItemBufferReader, NullBufferIsReportedBeforeItsSize) {
  ExampleReader reader;
  EXPECT_EQ(SerializeUtil::DeserializeFromBuffer({}, nullptr, 0), "null buffer");
  // Here the size alone would be acceptable, and above it alone would be an error; the null
  // pointer decides in both calls.
  EXPECT_EQ(SerializeUtil::DeserializeFromBuffer({}, nullptr, 23), "null buffer");
}

TEST(ItemBufferReader, EmptyListNeedsOnlyTheTail) {
  EXPECT_EQ(SerializeUtil::DeserializeFromBuffer({}, AsChars(kTail), 4), "");
  const Bytes wrong = {0x40, 0xE2, 0x01, 0x01};
  EXPECT_EQ(SerializeUtil::DeserializeFromBuffer({}, AsChars(wrong), 4), "tail magic number error");
}

TEST(ItemBufferReader, ExampleValuesAndZeroLengthSetterCall) {
  ExampleReader reader;
  // 4 + 8 + 4 + 0 + 4 = 20 bytes. The setter is called for the empty item too, which is how
  // "unset" becomes "".
  EXPECT_EQ(reader.Read(Cat({Le32(8), Le64(101), Le32(0), kTail}), 20), "");
  EXPECT_EQ(reader.serviceType, "");
  EXPECT_EQ(reader.setterCalls, 1);
}

TEST(ItemBufferReader, ItemWithoutDestinationFailsAfterEarlierItems) {
  const Bytes buffer = Example();
  uint64_t serviceId = 0;
  const std::vector<DeserializeItem> items = {{"serviceId", 8, &serviceId, nullptr},
                                              {"serviceType", ANY_ITEM_SIZE, nullptr, nullptr}};
  EXPECT_EQ(SerializeUtil::DeserializeFromBuffer(items, AsChars(buffer), 23),
            "serviceType:deserialze has no data destination");
  // There is no rollback: what was read before the failing item stays in its destination.
  EXPECT_EQ(serviceId, 101u);
}

TEST(ItemBufferReader, SetterFailureIsNamed) {
  const Bytes buffer = Example();
  uint64_t serviceId = 0;
  // A positive result counts as a failure as well; zero alone means success.
  std::function<int(const char*, unsigned int)> refuse = [](const char*, unsigned int) { return 7; };
  const std::vector<DeserializeItem> items = {{"serviceId", 8, &serviceId, nullptr},
                                              {"serviceType", ANY_ITEM_SIZE, nullptr, &refuse}};
  EXPECT_EQ(SerializeUtil::DeserializeFromBuffer(items, AsChars(buffer), 23), "serviceType:setDestFunc failed");
}

TEST(ItemBufferReader, AnySizeWithPlainDestinationIsACopyFailureThatTouchesNothing) {
  const Bytes buffer = Example();
  uint64_t serviceId = 0;
  // Were the copy attempted with ANY_ITEM_SIZE as its bound, memcpy_s would
  // copy three bytes here without a real bound, or zero 4 GiB on failure.
  char sentinel[8] = {'s', 'e', 'n', 't', 'i', 'n', 'e', 'l'};
  // ANY_ITEM_SIZE gives no limit for a plain destination, so it can be used only together with a
  // setter.
  const std::vector<DeserializeItem> items = {{"serviceId", 8, &serviceId, nullptr},
                                              {"serviceType", ANY_ITEM_SIZE, sentinel, nullptr}};
  EXPECT_EQ(SerializeUtil::DeserializeFromBuffer(items, AsChars(buffer), 23), "DeserializeFromBuffer::memcpy_s failed");
  EXPECT_EQ(serviceId, 101u);
  EXPECT_EQ(std::string(sentinel, 8), "sentinel");
}

TEST(ItemBufferReader, CopyOntoTheBufferItselfIsACopyFailure) {
  // The id's bytes lie at 4 to 11 of this buffer and the destination covers 2 to 9, so the two
  // ranges share 4 to 9.
  Bytes buffer = Example();
  // The destination overlaps the source bytes: memcpy_s refuses.
  const std::vector<DeserializeItem> items = {{"serviceId", 8, buffer.data() + 2, nullptr}};
  EXPECT_EQ(SerializeUtil::DeserializeFromBuffer(items, AsChars(buffer), 23), "DeserializeFromBuffer::memcpy_s failed");
}

TEST(ItemBufferReader, DataWinsOverSetter) {
  const Bytes buffer = Example();
  uint64_t serviceId = 0;
  int calls = 0;
  std::function<int(const char*, unsigned int)> count = [&](const char*, unsigned int) { return ++calls, 0; };
  std::string type;
  std::function<int(const char*, unsigned int)> readType = [&](const char* s, unsigned int n) {
    return type.assign(s, n), 0;
  };
  // serviceId has both a destination and a setter. The destination is filled and the setter is not
  // called.
  const std::vector<DeserializeItem> items = {{"serviceId", 8, &serviceId, &count},
                                              {"serviceType", ANY_ITEM_SIZE, nullptr, &readType}};
  EXPECT_EQ(SerializeUtil::DeserializeFromBuffer(items, AsChars(buffer), 23), "");
  EXPECT_EQ(serviceId, 101u);
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(type, "abc");
}

TEST(ItemBufferWriter, EmptyListIsTheTailAlone) {
  EXPECT_EQ(SerializeUtil::CalcSerializeDataSize({}), 4u);
  Bytes buffer(4, 0xEE);
  EXPECT_EQ(SerializeUtil::SerializeToBuffer({}, AsChars(buffer), 4), "");
  EXPECT_EQ(buffer, kTail);
  // One byte short of the tail. The refusal has to come before the first write, which the
  // unchanged 0xEE bytes confirm.
  Bytes small(3, 0xEE);
  EXPECT_EQ(SerializeUtil::SerializeToBuffer({}, AsChars(small), 3), "buffer too small, data size 4 > buffer size 3");
  EXPECT_EQ(small, Bytes(3, 0xEE));
}

struct ExampleWriter {
  uint64_t serviceId = 101;
  int getterResult = 0;
  int getterCalls = 0;
  // Writes its bytes before returning getterResult, so a test that sets a failure result still
  // finds "abc" in the buffer. The literal has four bytes with its terminator, so the item size
  // must not exceed 4.
  std::function<int(char*, unsigned int)> writeType = [this](char* destination, unsigned int size) {
    ++getterCalls;
    std::memcpy(destination, "abc", size);
    return getterResult;
  };
  std::vector<SerializeItem> Items() {
    return {{"serviceId", 8, &serviceId, nullptr}, {"serviceType", 3, nullptr, &writeType}};
  }
};

TEST(ItemBufferWriter, TooSmallBufferIsRefusedBeforeAnyByteIsWritten) {
  ExampleWriter writer;
  Bytes buffer(20, 0xEE);
  EXPECT_EQ(SerializeUtil::SerializeToBuffer(writer.Items(), AsChars(buffer), 20),
            "buffer too small, data size 23 > buffer size 20");
  EXPECT_EQ(buffer, Bytes(20, 0xEE));
  // The total of 23 is compared with the buffer before the items are processed, so the getter is
  // not called although its item would have fitted into 20 bytes.
  EXPECT_EQ(writer.getterCalls, 0);
}

TEST(ItemBufferWriter, LargerBufferKeepsItsExtraBytes) {
  ExampleWriter writer;
  Bytes buffer(30, 0xEE);
  EXPECT_EQ(SerializeUtil::SerializeToBuffer(writer.Items(), AsChars(buffer), 30), "");
  // The tail follows the last item directly and is not moved to the end of a larger buffer.
  EXPECT_EQ(buffer, Cat({Example(), Bytes(7, 0xEE)}));
}

TEST(ItemBufferWriter, FailuresLeaveEarlierItemsAndNoTail) {
  // What a failing second item leaves: the first item, the second's length,
  // and the rest as it was.
  const Bytes expectedPrefix = Cat({Le32(8), Le64(101), Le32(3)});
  {
    ExampleWriter writer;
    writer.getterResult = -1;
    Bytes buffer(23, 0xEE);
    EXPECT_EQ(SerializeUtil::SerializeToBuffer(writer.Items(), AsChars(buffer), 23), "serviceType:getSrcFunc failed");
    EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + 16), expectedPrefix);
    // Bytes 16 to 18 are left out of the comparison because the getter wrote "abc" there before it
    // reported failure. The tail's place at 19 to 22 is untouched.
    EXPECT_EQ(Bytes(buffer.begin() + 19, buffer.end()), Bytes(4, 0xEE));
  }
  {
    uint64_t serviceId = 101;
    Bytes buffer(23, 0xEE);
    const std::vector<SerializeItem> items = {{"serviceId", 8, &serviceId, nullptr},
                                              {"serviceType", 3, nullptr, nullptr}};
    EXPECT_EQ(SerializeUtil::SerializeToBuffer(items, AsChars(buffer), 23), "serviceType:null data source");
    EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + 16), expectedPrefix);
    // With no source nothing is written after the length field, so the type's three bytes are
    // unchanged along with the tail's four.
    EXPECT_EQ(Bytes(buffer.begin() + 16, buffer.end()), Bytes(7, 0xEE));
  }
}

TEST(ItemBufferWriter, CopyFromTheBufferItselfIsACopyFailure) {
  Bytes buffer(23, 0xEE);
  // The source overlaps the destination, which memcpy_s refuses.
  const std::vector<SerializeItem> items = {{"serviceId", 8, buffer.data() + 2, nullptr}};
  // The source covers bytes 2 to 9 of the buffer and the destination 4 to 11. The refusal text
  // carries no item name, unlike the other item errors.
  EXPECT_EQ(SerializeUtil::SerializeToBuffer(items, AsChars(buffer), 23), "SerializeToBuffer::memcpy_s failed");
}

TEST(ItemBufferWriter, ZeroSizeItemStillCallsItsFunction) {
  std::vector<unsigned int> sizes;
  std::function<int(char*, unsigned int)> record = [&](char*, unsigned int size) {
    sizes.push_back(size);
    return 0;
  };
  // An item of size 0 still has its length field, so the total is 4 + 0 + 4 = 8. The function is
  // called with size 0 and returns a result that counts.
  const std::vector<SerializeItem> items = {{"empty", 0, nullptr, &record}};
  ASSERT_EQ(SerializeUtil::CalcSerializeDataSize(items), 8u);
  Bytes buffer(8, 0xEE);
  EXPECT_EQ(SerializeUtil::SerializeToBuffer(items, AsChars(buffer), 8), "");
  EXPECT_EQ(buffer, Cat({Le32(0), kTail}));
  EXPECT_EQ(sizes, std::vector<unsigned int>{0u});
}

TEST(ItemBufferWriter, DataWinsOverFunction) {
  ExampleWriter writer;
  uint64_t serviceId = 101;
  // serviceId has both data and a function. The data is copied and the function, which would have
  // counted its call, is not used.
  const std::vector<SerializeItem> items = {{"serviceId", 8, &serviceId, &writer.writeType},
                                            {"serviceType", 3, "abc", nullptr}};
  Bytes buffer(23);
  EXPECT_EQ(SerializeUtil::SerializeToBuffer(items, AsChars(buffer), 23), "");
  EXPECT_EQ(buffer, Example());
  EXPECT_EQ(writer.getterCalls, 0);
}

TEST(ItemBuffer, RoundTripAtOddOffsets) {
  // Lengths that put every later length field at an unaligned offset.
  std::vector<std::string> values = {"x", "", "abcde", std::string(1000, 'q'), std::string("\0\xff\x01", 3), "zz"};
  // The length fields fall at 0, 5, 9, 18, 1022 and 1029, and the tail at 1035. An implementation
  // that reads them through a uint32_t pointer would make misaligned accesses.
  std::vector<SerializeItem> writeItems;
  for (size_t i = 0; i < values.size(); ++i) {
    // The item points at the string's own storage, so values must not change until the buffer has
    // been written.
    writeItems.push_back(
        {"item" + std::to_string(i), static_cast<uint32_t>(values[i].size()), values[i].data(), nullptr});
  }
  const unsigned int size = SerializeUtil::CalcSerializeDataSize(writeItems);
  // The tail, six length fields and the contents: 4 + 24 + 1011 = 1039 bytes.
  ASSERT_EQ(size, 4u + 6u * 4u + 1u + 0u + 5u + 1000u + 3u + 2u);
  Bytes buffer(size);
  ASSERT_EQ(SerializeUtil::SerializeToBuffer(writeItems, AsChars(buffer), size), "");

  std::vector<std::string> back(values.size());
  std::vector<std::function<int(const char*, unsigned int)>> setters;
  setters.reserve(values.size());  // the items point into this vector
  std::vector<DeserializeItem> readItems;
  for (size_t i = 0; i < values.size(); ++i) {
    // i is captured by value so that each setter keeps its own index after the loop moves on. back
    // already has its final size, so its elements stay where they are.
    setters.emplace_back([&back, i](const char* s, unsigned int n) { return back[i].assign(s, n), 0; });
    readItems.push_back({"item" + std::to_string(i), ANY_ITEM_SIZE, nullptr, &setters.back()});
  }
  EXPECT_EQ(SerializeUtil::DeserializeFromBuffer(readItems, AsChars(buffer), size), "");
  EXPECT_EQ(back, values);
}

}  // namespace
}  // namespace krel
