// The client's description strings, byte for byte.
#include "krel/client/tensor_description.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace krel {
namespace {

using client::BuildImageTensorDescription;
using client::BuildNeuralNetworkTensorDescription;
using client::MakeImageRecord;
using client::MakeNeuralNetworkRecord;

// Each value is narrowed to one byte, so a list spells out memory exactly; 224 keeps its bit
// pattern even where char is signed.
std::string Bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out.push_back(static_cast<char>(v));
  return out;
}

// Copies the object's memory as it stands, so T has to be a plain record without pointers or owned
// data.
template <typename T>
std::string Raw(const T& value) {
  return std::string(reinterpret_cast<const char*>(&value), sizeof(value));
}

// These four bytes are expected after the last item, even when the list is empty.
const std::string kTail = Bytes({0x40, 0xE2, 0x01, 0x00});

TEST(TensorDescriptionTest, EmptyListIsCountZeroAndAnEmptyItem) {
  // Starting from old text shows that the builder replaces the string instead of appending to it.
  std::string info = "old";
  ASSERT_EQ(BuildImageTensorDescription({}, info), 0);
  EXPECT_EQ(info, Bytes({4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}) + kTail);
  ASSERT_EQ(BuildNeuralNetworkTensorDescription({}, info), 0);
  EXPECT_EQ(info, Bytes({4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}) + kTail);
}

TEST(TensorDescriptionTest, ImageRecordsFollowTheCountBackToBack) {
  const ImageBufferSerializeInfo first = MakeImageRecord(640, 480, PixelFormat::RGB888);
  const ImageBufferSerializeInfo second = MakeImageRecord(64, 32, PixelFormat::NV12, 80, 16);
  EXPECT_EQ(first.stride, 1920);
  EXPECT_EQ(first.format, static_cast<int32_t>(PixelFormat::RGB888));
  EXPECT_EQ(first.offset, 0);
  EXPECT_EQ(first.reserved, 0);
  EXPECT_EQ(second.stride, 80);
  EXPECT_EQ(second.offset, 16);

  std::string info;
  ASSERT_EQ(BuildImageTensorDescription({first, second}, info), 0);
  // The header is the count's size (4), the count (2) and the records' total size: 48, or two
  // records of 24 bytes.
  EXPECT_EQ(info, Bytes({4, 0, 0, 0, 2, 0, 0, 0, 48, 0, 0, 0}) + Raw(first) + Raw(second) + kTail);
  // The first record's width, read where a reader finds it.
  int32_t width = 0;
  // The records start at 12, after three 4-byte integers.
  std::memcpy(&width, info.data() + 12, sizeof(width));
  EXPECT_EQ(width, 640);
}

TEST(TensorDescriptionTest, NeuralNetworkRecordsAreTwentyBytes) {
  const NeuralNetworBufferSerializeInfo record = MakeNeuralNetworkRecord(ElementType::INT8, {1, 3, 224, 224});
  std::string info;
  ASSERT_EQ(BuildNeuralNetworkTensorDescription({record}, info), 0);
  // Twenty bytes are five 4-byte integers: the element type, then the four dimensions.
  EXPECT_EQ(info, Bytes({4, 0, 0, 0, 1, 0, 0, 0, 20,  0, 0, 0, 3,   0, 0, 0,
                         1, 0, 0, 0, 3, 0, 0, 0, 224, 0, 0, 0, 224, 0, 0, 0}) +
                      kTail);
}

TEST(TensorDescriptionTest, PackedStrideThatDoesNotFitIsLeftInvalid) {
  // Four bytes per pixel times INT32_MAX overflows an int32_t, which is reported as -1; an unknown
  // format gives 0.
  EXPECT_EQ(MakeImageRecord(INT32_MAX, 1, PixelFormat::RGBA8888).stride, -1);
  EXPECT_EQ(MakeImageRecord(7, 1, static_cast<PixelFormat>(0)).stride, 0);
}

}  // namespace
}  // namespace krel
