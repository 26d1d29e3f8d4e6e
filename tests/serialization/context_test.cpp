// The Context encoding: exact sizes, key order, empty keys and values,
// duplicates, and what a truncated or lying buffer leaves in the Context.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "krel/protocol/dedicated_serializer.h"
#include "test_bytes.h"

namespace krel {
namespace {

using test::Bytes;
using test::Cat;
using test::Le32;
using test::Text;
using Map = std::map<std::string, std::string>;

// Reads `bytes` from an exact-size heap copy, so that any read past `size`
// is caught by the address sanitizer.
int ReadExact(const Bytes& bytes, Context& context) {
  std::vector<char> exact(bytes.begin(), bytes.end());
  return DedicatedSerializer::ReadContextFromBuffer(exact.data(), static_cast<unsigned int>(exact.size()), context);
}

Bytes Encode(const Context& context) {
  // The size is asked for first because the writer accepts no other. The 0xEE fill makes a byte
  // the writer skipped show up when a test compares the result. The check is an EXPECT because
  // GoogleTest's ASSERT macros need a function returning void.
  const unsigned int size = DedicatedSerializer::GetContextItemSize(context);
  Bytes out(size, 0xEE);
  EXPECT_EQ(DedicatedSerializer::WriteContextToBuffer(context, reinterpret_cast<char*>(out.data()), size), 0);
  return out;
}

// One entry as it lies in the buffer: key length, key, value length, value. Pair("fps", "30")
// takes 4 + 3 + 4 + 2 = 13 bytes.
Bytes Pair(const std::string& key, const std::string& value) {
  return Cat(
      {Le32(static_cast<uint32_t>(key.size())), Text(key), Le32(static_cast<uint32_t>(value.size())), Text(value)});
}

TEST(ContextEncoding, EmptyContextIsFourZeroBytes) {
  Context empty;
  EXPECT_EQ(DedicatedSerializer::GetContextItemSize(empty), 4u);
  EXPECT_EQ(Encode(empty), Bytes(4, 0x00));

  // Reading adds to the map without clearing it, so an encoding with count zero must leave an
  // existing entry alone.
  Context target;
  target.paramMap["kept"] = "yes";
  EXPECT_EQ(ReadExact(Bytes(4, 0x00), target), 0);
  EXPECT_EQ(target.paramMap, (Map{{"kept", "yes"}}));
}

TEST(ContextEncoding, WriterRefusesEverySizeButTheExactOne) {
  Context context;
  // The exact size is 4 for the count plus 13 for each of the two pairs, 30 in total. The sizes
  // below miss it by one on both sides; 31 would fit the 32-byte buffer and is refused all the
  // same.
  context.paramMap = {{"fps", "30"}, {"mode", "1"}};
  for (unsigned int size : {0u, 4u, 29u, 31u, 0xFFFFFFFFu}) {
    Bytes buffer(32, 0xEE);
    EXPECT_EQ(DedicatedSerializer::WriteContextToBuffer(context, reinterpret_cast<char*>(buffer.data()), size), -1)
        << size;
    EXPECT_EQ(buffer, Bytes(32, 0xEE)) << "nothing is written for size " << size;
  }
}

TEST(ContextEncoding, EmptyKeysAndValuesRoundTrip) {
  Context context;
  context.paramMap = {{"", ""}, {"a", ""}, {"b", "v"}, {"z", ""}};  // empty value in the last entry
  const Bytes encoded = Encode(context);
  // The last value is empty, so the buffer ends right behind its length field, and the reader has
  // to accept a value of no bytes that starts at the very end.
  EXPECT_EQ(encoded, Cat({Le32(4), Pair("", ""), Pair("a", ""), Pair("b", "v"), Pair("z", "")}));
  Context back;
  EXPECT_EQ(ReadExact(encoded, back), 0);
  EXPECT_EQ(back.paramMap, context.paramMap);
}

TEST(ContextEncoding, ArbitraryBytesRoundTrip) {
  Context context;
  // The explicit length keeps the zero bytes, where a plain literal would end at the first one.
  // The entry below has lengths above 255 and 65535, so higher bytes of the length fields carry
  // values too.
  context.paramMap[std::string("k\0ey", 4)] = std::string("\0\0\xff", 3);
  context.paramMap[std::string(300, '\x7f')] = std::string(70000, '\x01');
  Context back;
  EXPECT_EQ(ReadExact(Encode(context), back), 0);
  EXPECT_EQ(back.paramMap, context.paramMap);
}

TEST(ContextEncoding, KeysAreWrittenInUnsignedByteOrder) {
  Context context;
  // The map sorts these keys, and std::string compares chars as unsigned, so "\x80" comes after
  // "b" even where char is signed. The order of insertion has no influence.
  for (const char* key : {"\xff", "\x80", "ab", "a", "", "A", "b"}) context.paramMap[key] = "v";
  const Bytes encoded = Encode(context);

  // Walk the encoding by hand and collect the keys in the order written.
  std::vector<std::string> order;
  size_t offset = 4;
  auto field = [&](size_t at) {
    return static_cast<uint32_t>(encoded[at] | encoded[at + 1] << 8 | encoded[at + 2] << 16 | encoded[at + 3] << 24);
  };
  ASSERT_EQ(field(0), 7u);
  for (int i = 0; i < 7; ++i) {
    const uint32_t keyLength = field(offset);
    order.emplace_back(encoded.begin() + static_cast<long>(offset) + 4,
                       encoded.begin() + static_cast<long>(offset) + 4 + keyLength);
    // Moves to the value's length field, which the next line reads at the new offset. For the
    // first key, "" at offset 4, this gives 8, and its one-byte value then takes the offset to 13.
    offset += 4 + keyLength;
    offset += 4 + field(offset);
  }
  EXPECT_EQ(offset, encoded.size());
  EXPECT_EQ(order, (std::vector<std::string>{"", "A", "a", "ab", "b", "\x80", "\xff"}));
}

TEST(ContextDecoding, BuffersBelowFourBytesAreRefused) {
  // Four zero bytes are a valid empty Context, so it is the size passed in that makes these calls
  // fail.
  const Bytes zeros(4, 0x00);
  for (unsigned int size = 0; size < 4; ++size) {
    Context context;
    EXPECT_EQ(DedicatedSerializer::ReadContextFromBuffer(reinterpret_cast<const char*>(zeros.data()), size, context),
              -1);
    EXPECT_TRUE(context.paramMap.empty());
  }
}

TEST(ContextDecoding, CountZeroIgnoresWhateverFollows) {
  Context context;
  EXPECT_EQ(ReadExact(Cat({Le32(0), Le32(0xFFFFFFFFu), Text("garbage")}), context), 0);
  EXPECT_TRUE(context.paramMap.empty());
}

TEST(ContextDecoding, LaterDuplicateWinsAndEarlierEntriesSurvive) {
  Context context;
  // "k" is replaced twice, from "old" to "1" and then to "2", while "a" does not occur in the
  // buffer and keeps its value.
  context.paramMap = {{"a", "before"}, {"k", "old"}};
  EXPECT_EQ(ReadExact(Cat({Le32(3), Pair("k", "1"), Pair("m", "x"), Pair("k", "2")}), context), 0);
  EXPECT_EQ(context.paramMap, (Map{{"a", "before"}, {"k", "2"}, {"m", "x"}}));
}

TEST(ContextDecoding, PairsInAnyOrderAreAccepted) {
  Context context;
  context.paramMap = {{"c", "before"}};
  EXPECT_EQ(ReadExact(Cat({Le32(5), Pair("z", "1"), Pair("b", "2"), Pair("m", "3"), Pair("", "4"), Pair("zz", "5")}),
                      context),
            0);
  EXPECT_EQ(context.paramMap, (Map{{"", "4"}, {"b", "2"}, {"c", "before"}, {"m", "3"}, {"z", "1"}, {"zz", "5"}}));
}

TEST(ContextDecoding, BytesAfterTheLastPairAreIgnored) {
  Context context;
  EXPECT_EQ(ReadExact(Cat({test::ExampleContext(), Text("trailing")}), context), 0);
  EXPECT_EQ(context.paramMap, (Map{{"fps", "30"}, {"mode", "1"}}));
}

// Every prefix of the 30-byte example: the first pair ends at offset 17, so
// shorter prefixes keep nothing, and until the whole 30 bytes only "fps" is
// kept. A key whose value is cut off ("mode" at 21..29) is never inserted.
TEST(ContextDecoding, EveryTruncationKeepsExactlyTheCompletedPairs) {
  const Bytes full = test::ExampleContext();
  for (size_t cut = 0; cut <= full.size(); ++cut) {
    Context context;
    const Bytes prefix(full.begin(), full.begin() + static_cast<long>(cut));
    // An empty vector may return a null data(), so the zero-length prefix is passed as a literal
    // with a real address.
    const int result =
        prefix.empty() ? DedicatedSerializer::ReadContextFromBuffer("", 0, context) : ReadExact(prefix, context);
    if (cut == full.size()) {
      EXPECT_EQ(result, 0);
      EXPECT_EQ(context.paramMap, (Map{{"fps", "30"}, {"mode", "1"}}));
    } else if (cut >= 17) {
      EXPECT_EQ(result, -1) << cut;
      EXPECT_EQ(context.paramMap, (Map{{"fps", "30"}})) << cut;
    } else {
      EXPECT_EQ(result, -1) << cut;
      EXPECT_TRUE(context.paramMap.empty()) << cut;
    }
  }
}

TEST(ContextDecoding, CountLargerThanTheBufferFailsWhenBytesRunOut) {
  for (uint32_t count : {3u, 1000u, 0xFFFFFFFFu}) {
    Context context;
    // With a count of 3, both pairs are read and stored before the third key length finds no
    // bytes. They stay in the map although the call fails.
    EXPECT_EQ(ReadExact(Cat({Le32(count), Pair("fps", "30"), Pair("mode", "1")}), context), -1) << count;
    EXPECT_EQ(context.paramMap, (Map{{"fps", "30"}, {"mode", "1"}})) << count;
  }
}

TEST(ContextDecoding, LengthsNearTwoToTheThirtyTwoDoNotWrap) {
  // 8 + L wraps to a small offset in 32 bits for the last two.
  for (uint32_t length : {0xFFFFFFFFu, 0xFFFFFFFCu, 0xFFFFFFF9u}) {
    Context asKey;
    EXPECT_EQ(ReadExact(Cat({Le32(1), Le32(length), Text("key"), Le32(1), Text("v")}), asKey), -1) << length;
    EXPECT_TRUE(asKey.paramMap.empty());
    Context asValue;
    // The value's bytes start at 4 + 4 + 3 + 4 = 15. Adding 0xFFFFFFF9 in 32 bits gives 8, which
    // lies inside the 20-byte buffer, so a wrapped sum would pass a bounds check. The key is
    // complete here but must not be inserted without its value.
    EXPECT_EQ(ReadExact(Cat({Le32(1), Le32(3), Text("key"), Le32(length), Text("value")}), asValue), -1) << length;
    EXPECT_TRUE(asValue.paramMap.empty());
  }
}

}  // namespace
}  // namespace krel
