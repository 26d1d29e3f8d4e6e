// The server tensor utility over real memfd regions and the real buffer
// library: what it rebuilds, which descriptions it refuses and how it says
// so, and that a refusal leaves no buffer, no mapping and every descriptor as
// it was.
#include "krelengineserver/tensor_util/server/engine_server_tensor_util.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <functional>
#include <iterator>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "krel/client/tensor_description.h"
#include "krel/test/log_capture.h"
#include "krel/test/os_probe.h"

namespace krel {
namespace {

using test::CountMappings;
using test::CountOpenFds;
using test::IsFdOpen;
using test::LogCapture;
using test::MemfdRegion;

using Tensors = std::vector<std::shared_ptr<SharedMemoryTensor>>;

// A memfd created under the name "ashmem" appears in /proc/self/maps with this text, so counting
// it finds mappings of the regions below and no others of the process. The name passed to
// MemfdRegion has to match.
const char kMapName[] = "memfd:ashmem";

// Hand-assembled description: "tensorNum" with `count`, "tensorInfo" with
// `records`, then the tail. For descriptions no well-behaved client writes.
std::string Description(uint32_t count, const std::string& records) {
  // Each of the two items is preceded by its length in bytes. Bytes 0 to 3 hold the count's
  // length, 4; bytes 4 to 7 the count; bytes 8 to 11 the length of the records; the records start
  // at byte 12 and four tail bytes close the string. The fixed positions 0, 8 and 12 used by the
  // cases further down come from this layout.
  auto field = [](uint32_t value) { return std::string(reinterpret_cast<const char*>(&value), sizeof(value)); };
  return field(4) + field(count) + field(static_cast<uint32_t>(records.size())) + records + field(123456);
}

// The records' memory as it is, one behind the other without separators, so two records give
// exactly twice the size of one.
template <typename Record>
std::string RecordBytes(const std::vector<Record>& records) {
  return std::string(reinterpret_cast<const char*>(records.data()), records.size() * sizeof(Record));
}

// Seed 1 gives 31, 38, 45 and so on, modulo 256. Regions with different seeds differ at each
// index, because 31 times the difference of two seeds is never a multiple of 256; buffers returned
// in the wrong order are therefore noticed.
std::vector<uint8_t> Pattern(size_t count, uint8_t seed) {
  std::vector<uint8_t> bytes(count);
  for (size_t i = 0; i < count; ++i) bytes[i] = static_cast<uint8_t>(seed * 31 + i * 7);
  return bytes;
}

// One client region with its record: the region is sized exactly to what the
// record describes and filled with a pattern of its own.
struct ImageRegion {
  ImageRegion(ImageBufferSerializeInfo r, uint8_t seed)
      : record(r), bytes(Pattern(RequiredBytes(r), seed)), region(bytes.size(), "ashmem") {
    region.Write(bytes);
  }
  // Example: stride 10 and height 6 in NV21 make a plane of 60 bytes, and the half-size chroma
  // part brings it to 90. Stride 16, height 3 and offset 8 in RGB888 make 8 + 48 = 56.
  static size_t RequiredBytes(const ImageBufferSerializeInfo& r) {
    // Widened before the multiplication, so the product is not computed in 32 bits.
    size_t plane = static_cast<size_t>(r.stride) * r.height;
    bool yuv =
        r.format == static_cast<int32_t>(PixelFormat::NV12) || r.format == static_cast<int32_t>(PixelFormat::NV21);
    return r.offset + (yuv ? plane * 3 / 2 : plane);
  }
  // The region goes on owning the descriptor and closes it in its destructor, so it has to outlive
  // the use of the tensor.
  std::shared_ptr<SharedMemoryTensor> Tensor() const {
    return std::make_shared<SharedMemoryTensor>(region.fd(), static_cast<int32_t>(region.size()));
  }

  // The order of the members matters: region is sized from bytes in the initialiser list, so bytes
  // has to be declared before it.
  ImageBufferSerializeInfo record;
  std::vector<uint8_t> bytes;
  MemfdRegion region;
};

// The counterpart of ImageRegion for neural network records. The element size is passed in by the
// caller and has to fit the record's element type.
struct TensorRegion {
  // elementSize comes first in the product, which makes the whole multiplication run in size_t.
  // Four-byte elements of shape {1, 3, 4, 5} give 240 bytes.
  TensorRegion(NeuralNetworBufferSerializeInfo r, size_t elementSize, uint8_t seed)
      : record(r),
        bytes(Pattern(elementSize * r.shape[0] * r.shape[1] * r.shape[2] * r.shape[3], seed)),
        region(bytes.size(), "ashmem") {
    region.Write(bytes);
  }
  std::shared_ptr<SharedMemoryTensor> Tensor() const {
    return std::make_shared<SharedMemoryTensor>(region.fd(), static_cast<int32_t>(region.size()));
  }

  // As in ImageRegion, bytes has to stand before region, which takes its size from it.
  NeuralNetworBufferSerializeInfo record;
  std::vector<uint8_t> bytes;
  MemfdRegion region;
};

// A memory tensor that notes how many client mappings exist when the utility
// asks for its handle, i.e. just before its buffer is made.
class ProbingTensor : public SharedMemoryTensor {
 public:
  ProbingTensor(int32_t fd, int32_t size) : SharedMemoryTensor(fd, size) {}
  int GetHandle(NativeHandle& handle) const override {
    // Counted before the call is passed on, so the buffer for this very tensor is not included.
    mappingsSeen_ = CountMappings(kMapName);
    return SharedMemoryTensor::GetHandle(handle);
  }
  int MappingsSeen() const { return mappingsSeen_; }

 private:
  // Stays -1 when the handle was never asked for, which shows that the utility stopped before this
  // tensor. Mutable because GetHandle is const.
  mutable int mappingsSeen_ = -1;
};

// A tensor whose handle cannot be had.
class NoHandleTensor : public SharedMemoryTensor {
 public:
  // The descriptor and size given here do not matter, as the override fails before either could be
  // handed out.
  NoHandleTensor() : SharedMemoryTensor(0, 0) {}
  int GetHandle(NativeHandle&) const override { return 1; }
};

// One log line the utility has to write: the full text and the name of the function that logs it.
struct Expected {
  std::string text;
  std::string function;
};

// The number and the order of the lines have to match exactly. Lines with the tag skipTag are left
// out first; tests pass "BUFFER" to ignore what the buffer library logs on its own. With the
// default, only lines without a tag are dropped.
void ExpectLines(const LogCapture& logs, const std::vector<Expected>& expected, const std::string& skipTag = "") {
  std::vector<test::LogLine> lines;
  for (const test::LogLine& line : logs.Lines()) {
    if (line.tag != skipTag) lines.push_back(line);
  }
  // Stops the helper when the counts differ, so the loop below cannot index past the shorter list.
  // The dump shows what was logged instead.
  ASSERT_EQ(lines.size(), expected.size()) << logs.Dump();
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(lines[i].text, expected[i].text) << "line " << i;
    // Compared on the raw line: the parsed function field stops at the first
    // parenthesis, which cuts "operator()" short.
    const std::string origin = "engine_server_tensor_util.cpp " + expected[i].function + "(";
    // Tests whether the raw line begins with origin. The opening parenthesis at the end of origin
    // keeps a longer function name from passing for a shorter one.
    EXPECT_EQ(lines[i].raw.compare(0, origin.size(), origin), 0) << lines[i].raw;
    EXPECT_EQ(lines[i].tag, "ENGINE");
    EXPECT_EQ(lines[i].level, 3);
  }
}

// Gives each test an instance of the utility of its own.
class TensorUtilTest : public ::testing::Test {
 protected:
  EngineServerTensorUtil util_;
};

TEST_F(TensorUtilTest, OneImageIsReadInPlace) {
  // Stride 16 times height 3 makes 48 bytes of image behind an offset of 8. The stride is wider
  // than the 15 bytes that 5 RGB pixels need, so a reader that ignored it would give a different
  // size.
  ImageRegion image(client::MakeImageRecord(5, 3, PixelFormat::RGB888, 16, 8), 1);
  std::string info;
  ASSERT_EQ(client::BuildImageTensorDescription({image.record}, info), 0);
  // Created after the setup, so only messages from the recovery are recorded.
  LogCapture logs;

  std::vector<std::shared_ptr<IImageBuffer>> buffers = util_.RecoverImageBuffers(info, {image.Tensor()});
  ASSERT_EQ(buffers.size(), 1u) << logs.Dump();
  const IImageBuffer& buffer = *buffers[0];
  EXPECT_EQ(buffer.Width(), 5);
  EXPECT_EQ(buffer.Height(), 3);
  EXPECT_EQ(buffer.Stride(), 16);
  EXPECT_EQ(buffer.Format(), PixelFormat::RGB888);
  EXPECT_EQ(buffer.ByteSize(), 48u);
  // The comparison skips the first 8 pattern bytes, so a buffer that ignored the offset would
  // start with the wrong byte.
  EXPECT_EQ(std::vector<uint8_t>(buffer.Data(), buffer.Data() + 48),
            std::vector<uint8_t>(image.bytes.begin() + 8, image.bytes.end()));
  EXPECT_TRUE(logs.Lines().empty()) << logs.Dump();

  // An engine writing a result into its buffer writes into the client's region.
  buffer.Data()[0] = 0x5A;
  // Read through the descriptor and not through the mapping, so it sees the new byte only if the
  // buffer shares the client's memory instead of holding a copy.
  EXPECT_EQ(image.region.Read(1, 8)[0], 0x5A);
}

// The three images differ in size, format and pattern, so a mixed-up order shows in each
// comparison.
TEST_F(TensorUtilTest, SeveralImagesComeBackInTensorOrder) {
  std::vector<ImageRegion> images;
  images.reserve(3);
  images.emplace_back(client::MakeImageRecord(4, 4, PixelFormat::GRAY8), 1);
  images.emplace_back(client::MakeImageRecord(8, 6, PixelFormat::NV21, 10), 2);
  images.emplace_back(client::MakeImageRecord(3, 2, PixelFormat::RGBA8888, 0, 4), 3);
  Tensors tensors;
  std::vector<ImageBufferSerializeInfo> records;
  // Tensors and records are paired by position alone, so both lists are filled in the same pass.
  for (const ImageRegion& image : images) {
    tensors.push_back(image.Tensor());
    records.push_back(image.record);
  }
  std::string info;
  ASSERT_EQ(client::BuildImageTensorDescription(records, info), 0);
  const int mapsBefore = CountMappings(kMapName);

  std::vector<std::shared_ptr<IImageBuffer>> buffers = util_.RecoverImageBuffers(info, tensors);
  ASSERT_EQ(buffers.size(), 3u);
  // One more mapping for each buffer; how many there were before does not matter, since only the
  // difference is checked.
  EXPECT_EQ(CountMappings(kMapName), mapsBefore + 3);
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    const ImageRegion& image = images[i];
    EXPECT_EQ(buffers[i]->Width(), image.record.width);
    EXPECT_EQ(static_cast<int32_t>(buffers[i]->Format()), image.record.format);
    // ByteSize covers the image without its offset. The NV21 image has 10 * 6 * 3 / 2 = 90 bytes.
    ASSERT_EQ(buffers[i]->ByteSize(), image.bytes.size() - image.record.offset);
    EXPECT_EQ(std::vector<uint8_t>(buffers[i]->Data(), buffers[i]->Data() + buffers[i]->ByteSize()),
              std::vector<uint8_t>(image.bytes.begin() + image.record.offset, image.bytes.end()));
  }
  // Dropping the last references has to unmap the regions, although the tensors and their
  // descriptors are still there.
  buffers.clear();
  EXPECT_EQ(CountMappings(kMapName), mapsBefore);
}

TEST_F(TensorUtilTest, NeuralNetworkBuffersComeBackInTensorOrder) {
  std::vector<TensorRegion> regions;
  regions.reserve(2);
  // 60 elements of 4 bytes make 240 bytes; the second tensor has 2 * 1 * 1 * 7 = 14 elements of
  // one byte. The differing types and shapes show whether each record was applied to its own
  // tensor.
  regions.emplace_back(client::MakeNeuralNetworkRecord(ElementType::FLOAT32, {1, 3, 4, 5}), 4, 1);
  regions.emplace_back(client::MakeNeuralNetworkRecord(ElementType::UINT8, {2, 1, 1, 7}), 1, 2);
  std::string info;
  ASSERT_EQ(client::BuildNeuralNetworkTensorDescription({regions[0].record, regions[1].record}, info), 0);
  LogCapture logs;

  std::vector<std::shared_ptr<INeuralNetworkBuffer>> buffers =
      util_.RecoverNeuralNetworkBuffers(info, {regions[0].Tensor(), regions[1].Tensor()});
  ASSERT_EQ(buffers.size(), 2u) << logs.Dump();
  EXPECT_EQ(buffers[0]->Type(), ElementType::FLOAT32);
  EXPECT_EQ(buffers[0]->Shape(), (std::array<int32_t, 4>{1, 3, 4, 5}));
  EXPECT_EQ(buffers[1]->Type(), ElementType::UINT8);
  EXPECT_EQ(buffers[1]->ElementCount(), 14u);
  for (size_t i = 0; i < 2; ++i) {
    const uint8_t* data = static_cast<const uint8_t*>(buffers[i]->Data());
    // Compares the complete content, so both the length and the start of each mapping are covered.
    EXPECT_EQ(std::vector<uint8_t>(data, data + buffers[i]->ByteSize()), regions[i].bytes);
  }
  EXPECT_TRUE(logs.Lines().empty()) << logs.Dump();
}

TEST_F(TensorUtilTest, NoTensorsAndACountOfZeroIsAnEmptySuccess) {
  std::string info;
  // With no records in it, the description does not depend on the kind, so the same one serves
  // both calls.
  ASSERT_EQ(client::BuildImageTensorDescription({}, info), 0);
  LogCapture logs;
  EXPECT_TRUE(util_.RecoverImageBuffers(info, {}).empty());
  EXPECT_TRUE(util_.RecoverNeuralNetworkBuffers(info, {}).empty());
  // Success and refusal both return an empty vector here; the missing log lines are what tells
  // them apart.
  EXPECT_TRUE(logs.Lines().empty()) << logs.Dump();
}

// Every description fault, for both kinds, against two valid tensors.
enum class Kind { kImage, kTensor };

// One way to spoil a description that would suit two tensors, with the log lines that have to
// follow.
struct DescriptionCase {
  // Also the last part of the test's name, so it may hold only letters, digits and underscores and
  // has to be unique. A name starting with "Tail" switches on an additional check in the test
  // body.
  const char* what;
  // From the valid records of the two tensors and one record's size to the
  // description handed in.
  std::function<std::string(const std::string& records, size_t recordSize)> makeInfo;
  std::vector<Expected> lines;  // "Recover" stands for the operation's name
};

// A description without records is 4 + 4 + 4 + 4 = 16 bytes long; what remains from byte 12 on is
// the tail.
std::string Tail() { return Description(0, "").substr(12); }

// The records string passed in always holds two records. The log lines show how far the reader
// came: a wrong length is reported by the reader alone, while a count that disagrees with the two
// tensors is first reported by the callback, as "operator()", and then by the reader. In the count
// cases the records themselves stay complete, so the count is the only fault. A new row becomes a
// test for both kinds without further changes.
const DescriptionCase kDescriptionCases[] = {
    {"EmptyString",
     [](const std::string&, size_t) { return std::string(); },
     {{"DeserializeFromBuffer failed, invalid bufferSize, too small to hold overhead", "Recover"}}},
    {"InfoLengthOneRecordShort",
     [](const std::string& r, size_t size) { return Description(2, r.substr(0, r.size() - size)); },
     {{"DeserializeFromBuffer failed, tensorInfo:item size not match", "Recover"}}},
    {"InfoLengthOneRecordLong",
     [](const std::string& r, size_t size) { return Description(2, r + r.substr(0, size)); },
     {{"DeserializeFromBuffer failed, tensorInfo:item size not match", "Recover"}}},
    {"InfoLengthOneByteLong",
     [](const std::string& r, size_t) { return Description(2, r + "x"); },
     {{"DeserializeFromBuffer failed, tensorInfo:item size not match", "Recover"}}},
    {"CountBelowTensors",
     [](const std::string& r, size_t) { return Description(1, r); },
     {{"tensor info num not match", "operator()"},
      {"DeserializeFromBuffer failed, tensorInfo:setDestFunc failed", "Recover"}}},
    {"CountAboveTensors",
     [](const std::string& r, size_t) { return Description(3, r); },
     {{"tensor info num not match", "operator()"},
      {"DeserializeFromBuffer failed, tensorInfo:setDestFunc failed", "Recover"}}},
    {"HugeCount",
     [](const std::string& r, size_t) { return Description(UINT32_MAX, r); },
     {{"tensor info num not match", "operator()"},
      {"DeserializeFromBuffer failed, tensorInfo:setDestFunc failed", "Recover"}}},
    {"CountItemOfEightBytes",
     [](const std::string& r, size_t) {
       std::string info = Description(2, r);
       // Byte 0 is the low byte of the first length on a little-endian machine, so the count item
       // claims 8 bytes while its real size stays 4.
       info[0] = 8;
       return info;
     },
     {{"DeserializeFromBuffer failed, tensorNum:item size not match", "Recover"}}},
    {"RecordsCutShort",
     [](const std::string& r, size_t) { return Description(2, r).substr(0, 12 + r.size() - 1); },
     {{"DeserializeFromBuffer failed, tensorInfo:sizeSum is larger than bufferSize line72", "Recover"}}},
    {"OnlyTheCount",
     [](const std::string& r, size_t) { return Description(2, r).substr(0, 8); },
     {{"DeserializeFromBuffer failed, tensorInfo:sizeSum is larger than bufferSize line63", "Recover"}}},
    // The two cases below fail in the reader's final checks, after every
    // buffer was made: they must be released all the same.
    {"TailMagicWrong",
     [](const std::string& r, size_t) {
       std::string info = Description(2, r);
       // Changes just the last of the four tail bytes; lengths, count and records remain valid, so
       // the reader gets as far as the tail.
       info.back() = 0x7F;
       return info;
     },
     {{"DeserializeFromBuffer failed, tail magic number error", "Recover"}}},
    {"TailMissing",
     [](const std::string& r, size_t) {
       std::string info = Description(2, r);
       // Cuts off the four tail bytes, so the string ends right behind the last record.
       return info.substr(0, info.size() - Tail().size());
     },
     {{"DeserializeFromBuffer failed, tail check:sizeSum is larger than bufferSize line90", "Recover"}}},
};

// The parameters are the kind of buffer and an index into kDescriptionCases.
class DescriptionFailureTest : public ::testing::TestWithParam<std::tuple<Kind, size_t>> {};

TEST_P(DescriptionFailureTest, YieldsNothingAndLeavesNoMapping) {
  const Kind kind = std::get<0>(GetParam());
  const DescriptionCase& c = kDescriptionCases[std::get<1>(GetParam())];
  EngineServerTensorUtil util;

  // The regions of both kinds are made in every run, whichever kind is under test. They are in
  // place before the counts are taken and so do not disturb them.
  ImageRegion image0(client::MakeImageRecord(4, 4, PixelFormat::GRAY8), 1);
  ImageRegion image1(client::MakeImageRecord(2, 2, PixelFormat::BGR888), 2);
  TensorRegion tensor0(client::MakeNeuralNetworkRecord(ElementType::INT32, {1, 1, 2, 2}), 4, 3);
  TensorRegion tensor1(client::MakeNeuralNetworkRecord(ElementType::INT8, {1, 1, 1, 9}), 1, 4);
  const bool isImage = kind == Kind::kImage;
  // Two records of the chosen kind, in the order in which the tensors are passed below.
  const std::string records =
      isImage ? RecordBytes(std::vector<ImageBufferSerializeInfo>{image0.record, image1.record})
              : RecordBytes(std::vector<NeuralNetworBufferSerializeInfo>{tensor0.record, tensor1.record});
  const size_t recordSize = isImage ? sizeof(ImageBufferSerializeInfo) : sizeof(NeuralNetworBufferSerializeInfo);
  const std::string info = c.makeInfo(records, recordSize);
  // An independent copy, to show afterwards that the reader did not write into the description it
  // was given.
  const std::string infoBefore = info;
  // Probing tensors note the number of mappings at the moment their handle is requested, which
  // reveals whether earlier buffers existed at that time.
  auto first =
      std::make_shared<ProbingTensor>(isImage ? image0.region.fd() : tensor0.region.fd(),
                                      static_cast<int32_t>(isImage ? image0.region.size() : tensor0.region.size()));
  auto second =
      std::make_shared<ProbingTensor>(isImage ? image1.region.fd() : tensor1.region.fd(),
                                      static_cast<int32_t>(isImage ? image1.region.size() : tensor1.region.size()));
  const Tensors tensors = {first, second};
  // Both counts are taken after the regions exist and right before the call, so a difference
  // afterwards comes from the recovery.
  const int fdsBefore = CountOpenFds();
  const int mapsBefore = CountMappings(kMapName);
  LogCapture logs;

  // The returned vector is a temporary that is gone at the end of this statement. A mapping still
  // counted below would therefore be one that the utility itself left behind.
  const size_t made =
      isImage ? util.RecoverImageBuffers(info, tensors).size() : util.RecoverNeuralNetworkBuffers(info, tensors).size();
  EXPECT_EQ(made, 0u);
  EXPECT_EQ(CountMappings(kMapName), mapsBefore);
  EXPECT_EQ(CountOpenFds(), fdsBefore);
  EXPECT_EQ(info, infoBefore);
  std::vector<Expected> expected = c.lines;
  // Puts in the name of the operation that ran, so one table serves both kinds.
  for (Expected& line : expected) {
    if (line.function == "Recover") line.function = isImage ? "RecoverImageBuffers" : "RecoverNeuralNetworkBuffers";
  }
  ExpectLines(logs, expected);
  // True for names that begin with "Tail". In these cases the first tensor was asked with no new
  // mapping in place and the second with one, which proves that the first buffer had been made and
  // was released again afterwards.
  if (std::string(c.what).rfind("Tail", 0) == 0) {
    // Both buffers were made before the reader looked at the tail.
    EXPECT_EQ(first->MappingsSeen(), mapsBefore);
    EXPECT_EQ(second->MappingsSeen(), mapsBefore + 1);
  }
}

// Two kinds times twelve rows make 24 tests. The range takes its end from the size of the table.
INSTANTIATE_TEST_SUITE_P(Cases, DescriptionFailureTest,
                         ::testing::Combine(::testing::Values(Kind::kImage, Kind::kTensor),
                                            ::testing::Range<size_t>(0, std::size(kDescriptionCases))),
                         [](const ::testing::TestParamInfo<std::tuple<Kind, size_t>>& param) {
                           // Gives names such as Image_EmptyString and Tensor_TailMissing.
                           return std::string(std::get<0>(param.param) == Kind::kImage ? "Image_" : "Tensor_") +
                                  kDescriptionCases[std::get<1>(param.param)].what;
                         });

// Buffers are made in tensor order and the first failure stops the work. The probes record how far
// it came, and the mapping count shows that what had been made is released.
TEST_F(TensorUtilTest, ThirdOfFiveFailingReleasesTheTwoMade) {
  std::vector<ImageRegion> images;
  images.reserve(5);
  for (uint8_t i = 0; i < 5; ++i) images.emplace_back(client::MakeImageRecord(8, 8, PixelFormat::GRAY8), i);
  std::vector<std::shared_ptr<ProbingTensor>> probes;
  Tensors tensors;
  std::vector<ImageBufferSerializeInfo> records;
  for (size_t i = 0; i < 5; ++i) {
    // The third claims one byte more than its region holds.
    int32_t size = static_cast<int32_t>(images[i].region.size()) + (i == 2 ? 1 : 0);
    // Kept twice: as probes to read the counts later, and in tensors as the base type that the
    // utility takes.
    probes.push_back(std::make_shared<ProbingTensor>(images[i].region.fd(), size));
    tensors.push_back(probes.back());
    records.push_back(images[i].record);
  }
  std::string info;
  ASSERT_EQ(client::BuildImageTensorDescription(records, info), 0);
  const int mapsBefore = CountMappings(kMapName);
  LogCapture logs;

  EXPECT_TRUE(util_.RecoverImageBuffers(info, tensors).empty());
  EXPECT_EQ(probes[2]->MappingsSeen(), mapsBefore + 2);  // the first two existed
  EXPECT_EQ(probes[3]->MappingsSeen(), -1);              // the last two were never tried
  EXPECT_EQ(CountMappings(kMapName), mapsBefore);        // and the two are gone
  // Leaves out the buffer library's own message, which is looked at separately below.
  ExpectLines(logs,
              {{"CreateImageBufferFromMemoryTensor is nullptr.", "operator()"},
               {"DeserializeFromBuffer failed, tensorInfo:setDestFunc failed", "RecoverImageBuffers"}},
              "BUFFER");
  // One line from the buffer library and two from the utility. The library's comes first, since it
  // reports the cause before the callback and the reader report the consequence.
  ASSERT_EQ(logs.Lines().size(), 3u);
  EXPECT_EQ(logs.Lines()[0].tag, "BUFFER");
  // The message has to name the descriptor of the third region, so that the log shows which tensor
  // was refused.
  EXPECT_NE(logs.Lines()[0].raw.find("descriptor " + std::to_string(images[2].region.fd())), std::string::npos)
      << logs.Dump();
  // The descriptors belong to the client's regions; neither the failure nor the release of the two
  // buffers may close them.
  for (const ImageRegion& image : images) EXPECT_TRUE(IsFdOpen(image.region.fd()));
}

// Here the record is at fault and not the size claimed by the tensor, as in the image test.
TEST_F(TensorUtilTest, ThirdOfFiveNeuralNetworkBuffersFailing) {
  std::vector<TensorRegion> regions;
  regions.reserve(5);
  Tensors tensors;
  std::vector<NeuralNetworBufferSerializeInfo> records;
  for (uint8_t i = 0; i < 5; ++i) {
    regions.emplace_back(client::MakeNeuralNetworkRecord(ElementType::FLOAT16, {1, 1, 4, 4}), 2, i);
    tensors.push_back(regions.back().Tensor());
    records.push_back(regions.back().record);
  }
  // The region was sized from the unchanged record: 2 * 4 * 4 = 32 bytes. With 5 in the last
  // dimension the record asks for 2 * 4 * 5 = 40. Only the copy in records changes.
  records[2].shape[3] = 5;  // one row more than the region holds
  std::string info;
  ASSERT_EQ(client::BuildNeuralNetworkTensorDescription(records, info), 0);
  const int mapsBefore = CountMappings(kMapName);
  LogCapture logs;

  EXPECT_TRUE(util_.RecoverNeuralNetworkBuffers(info, tensors).empty());
  EXPECT_EQ(CountMappings(kMapName), mapsBefore);
  ExpectLines(logs,
              {{"CreateNeuralNetworkBufferFromMemoryTensor is nullptr.", "operator()"},
               {"DeserializeFromBuffer failed, tensorInfo:setDestFunc failed", "RecoverNeuralNetworkBuffers"}},
              "BUFFER");
}

// The null pointer stands second for images and first for neural network buffers: in one call a
// finished buffer has to be released, in the other nothing has been made yet.
TEST_F(TensorUtilTest, AnEmptyTensorPointerIsRefused) {
  ImageRegion image(client::MakeImageRecord(4, 4, PixelFormat::GRAY8), 1);
  TensorRegion tensor(client::MakeNeuralNetworkRecord(ElementType::UINT8, {1, 1, 4, 4}), 1, 1);
  std::string imageInfo, tensorInfo;
  ASSERT_EQ(client::BuildImageTensorDescription({image.record, image.record}, imageInfo), 0);
  ASSERT_EQ(client::BuildNeuralNetworkTensorDescription({tensor.record, tensor.record}, tensorInfo), 0);
  const int mapsBefore = CountMappings(kMapName);
  LogCapture logs;

  EXPECT_TRUE(util_.RecoverImageBuffers(imageInfo, {image.Tensor(), nullptr}).empty());
  // The failure is reported on three levels: by the creating function, by the callback that called
  // it and by the reader.
  ExpectLines(
      logs, {{"CreateImageBufferFromMemoryTensor info or memoryTensor is nullptr", "CreateImageBufferFromMemoryTensor"},
             {"CreateImageBufferFromMemoryTensor is nullptr.", "operator()"},
             {"DeserializeFromBuffer failed, tensorInfo:setDestFunc failed", "RecoverImageBuffers"}});
  // ExpectLines compares the whole capture, so the lines of the first call have to go before the
  // second.
  logs.Clear();
  EXPECT_TRUE(util_.RecoverNeuralNetworkBuffers(tensorInfo, {nullptr, tensor.Tensor()}).empty());
  ExpectLines(logs, {{"CreateNeuralNetworkBufferFromMemoryTensor info or memoryTensor is nullptr",
                      "CreateNeuralNetworkBufferFromMemoryTensor"},
                     {"CreateNeuralNetworkBufferFromMemoryTensor is nullptr.", "operator()"},
                     {"DeserializeFromBuffer failed, tensorInfo:setDestFunc failed", "RecoverNeuralNetworkBuffers"}});
  // Covers both calls, including the image buffer made before the null pointer was reached.
  EXPECT_EQ(CountMappings(kMapName), mapsBefore);
}

// The creating functions are called directly, without reader or callback, so each refusal leaves a
// single line: five calls, five lines in the order of the calls.
TEST_F(TensorUtilTest, CreationFunctionsRefuseMissingArguments) {
  ImageRegion image(client::MakeImageRecord(4, 4, PixelFormat::GRAY8), 1);
  const NeuralNetworBufferSerializeInfo tensorRecord =
      client::MakeNeuralNetworkRecord(ElementType::UINT8, {1, 1, 1, 1});
  LogCapture logs;
  EXPECT_FALSE(util_.CreateImageBufferFromMemoryTensor(image.Tensor(), nullptr));
  // An image's tensor will do here, because the missing record is refused whatever memory the
  // tensor stands for.
  EXPECT_FALSE(util_.CreateNeuralNetworkBufferFromMemoryTensor(image.Tensor(), nullptr));
  EXPECT_FALSE(util_.CreateNeuralNetworkBufferFromMemoryTensor(nullptr, &tensorRecord));
  auto noHandle = std::make_shared<NoHandleTensor>();
  // Tensor and record are both present now, so the call gets past the null check and fails at the
  // handle.
  EXPECT_FALSE(util_.CreateImageBufferFromMemoryTensor(noHandle, &image.record));
  EXPECT_FALSE(util_.CreateNeuralNetworkBufferFromMemoryTensor(noHandle, &tensorRecord));
  ExpectLines(
      logs, {{"CreateImageBufferFromMemoryTensor info or memoryTensor is nullptr", "CreateImageBufferFromMemoryTensor"},
             {"CreateNeuralNetworkBufferFromMemoryTensor info or memoryTensor is nullptr",
              "CreateNeuralNetworkBufferFromMemoryTensor"},
             {"CreateNeuralNetworkBufferFromMemoryTensor info or memoryTensor is nullptr",
              "CreateNeuralNetworkBufferFromMemoryTensor"},
             {"CreateImageBufferFromMemoryTensor memoryTensor GetHandle failed", "CreateImageBufferFromMemoryTensor"},
             {"CreateNeuralNetworkBufferFromMemoryTensor memoryTensor GetHandle failed",
              "CreateNeuralNetworkBufferFromMemoryTensor"}});
}

TEST_F(TensorUtilTest, RecordAtAnyAlignmentIsRead) {
  ImageRegion image(client::MakeImageRecord(4, 2, PixelFormat::GRAY8), 5);
  // The array is aligned to 8 and the record begins one byte in, so it lies at an odd address. In
  // a description, records follow whatever comes before them and may lie at such addresses too.
  alignas(8) char storage[1 + sizeof(ImageBufferSerializeInfo)];
  std::memcpy(storage + 1, &image.record, sizeof(image.record));
  std::shared_ptr<IImageBuffer> buffer = util_.CreateImageBufferFromMemoryTensor(
      image.Tensor(), reinterpret_cast<const ImageBufferSerializeInfo*>(storage + 1));
  ASSERT_TRUE(buffer);
  EXPECT_EQ(buffer->Width(), 4);
  EXPECT_EQ(buffer->Data()[7], image.bytes[7]);
}

// Regions that do not hold what the handle or the record claims: refused by
// the buffer library, reported by the utility, nothing crashes.
TEST_F(TensorUtilTest, InvalidRegionsAreRefused) {
  // One real region of 4096 bytes serves all cases; only the claimed size and the record vary.
  MemfdRegion region(4096, "ashmem");
  struct Case {
    const char* what;
    // The size claimed by the tensor, which need not be the region's real size.
    int32_t tensorSize;
    ImageBufferSerializeInfo record;
  };
  // In the first two cases the record is harmless and the tensor's size is wrong; in the others
  // the size is right and the record asks for too much. 64 * 65 is 4160, which is 64 bytes over
  // the region. The overflowing record is written out field by field instead of coming from
  // MakeImageRecord.
  const Case cases[] = {
      {"claimed size over the real one", 8192, client::MakeImageRecord(8, 8, PixelFormat::GRAY8)},
      {"negative claimed size", -1, client::MakeImageRecord(8, 8, PixelFormat::GRAY8)},
      {"stride x height over the size", 4096, client::MakeImageRecord(64, 65, PixelFormat::GRAY8)},
      {"overflowing integers", 4096, {16, INT32_MAX, INT32_MAX, static_cast<int32_t>(PixelFormat::GRAY8), 0, 0}},
      {"offset beyond the region", 4096, client::MakeImageRecord(8, 8, PixelFormat::GRAY8, 8, INT32_MAX)},
  };
  const int fdsBefore = CountOpenFds();
  const int mapsBefore = CountMappings(kMapName);
  LogCapture logs;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string info;
    ASSERT_EQ(client::BuildImageTensorDescription({c.record}, info), 0);
    // One capture serves the whole loop, so each case starts with an empty one.
    logs.Clear();
    EXPECT_TRUE(
        util_.RecoverImageBuffers(info, {std::make_shared<SharedMemoryTensor>(region.fd(), c.tensorSize)}).empty());
    // The same two lines are expected for each fault: the utility reports that no buffer was made,
    // and the reason is left to the skipped "BUFFER" lines.
    ExpectLines(logs,
                {{"CreateImageBufferFromMemoryTensor is nullptr.", "operator()"},
                 {"DeserializeFromBuffer failed, tensorInfo:setDestFunc failed", "RecoverImageBuffers"}},
                "BUFFER");
  }

  std::string info;
  // Four dimensions of INT32_MAX and 4 bytes per element come to about 2^126 bytes, more than a
  // 64-bit size can hold, so a plain product would wrap around.
  ASSERT_EQ(
      client::BuildNeuralNetworkTensorDescription(
          {client::MakeNeuralNetworkRecord(ElementType::FLOAT32, {INT32_MAX, INT32_MAX, INT32_MAX, INT32_MAX})}, info),
      0);
  EXPECT_TRUE(
      util_.RecoverNeuralNetworkBuffers(info, {std::make_shared<SharedMemoryTensor>(region.fd(), 4096)}).empty());
  // Checked once for all the cases above: none of the refusals may leave a mapping or a descriptor
  // behind, nor close the caller's region.
  EXPECT_EQ(CountMappings(kMapName), mapsBefore);
  EXPECT_EQ(CountOpenFds(), fdsBefore);
  EXPECT_TRUE(IsFdOpen(region.fd()));
}

// Recovery is needed first to get a real buffer to convert, which shows that the refusal is not
// caused by bad input. The second call passes an empty list and is refused just the same.
TEST_F(TensorUtilTest, ConvertIsRefusedOnTheServer) {
  ImageRegion image(client::MakeImageRecord(4, 4, PixelFormat::GRAY8), 1);
  std::string info;
  ASSERT_EQ(client::BuildImageTensorDescription({image.record}, info), 0);
  std::vector<std::shared_ptr<IImageBuffer>> images = util_.RecoverImageBuffers(info, {image.Tensor()});
  ASSERT_EQ(images.size(), 1u);
  // Any content will do; it has to come back unchanged, since a refused conversion must not touch
  // its output.
  std::string kept = "kept";
  LogCapture logs;

  EXPECT_TRUE(util_.ConvertImageBuffers(images, kept).empty());
  EXPECT_TRUE(util_.ConvertNeuralNetworkBuffers({}, kept).empty());
  EXPECT_EQ(kept, "kept");
  EXPECT_EQ(images.size(), 1u);
  ExpectLines(logs,
              {{"ConvertImageBuffers failed, not supported in server side", "ConvertImageBuffers"},
               {"ConvertNeuralNetworkBuffers failed, not supported in server side", "ConvertNeuralNetworkBuffers"}});
}

TEST(GetTensorUtilForServerTest, OneInstanceFromEveryThread) {
  // Fetched before the threads start, so each thread's result is compared with an instance that
  // already exists.
  ITensorUtil* const first = GetTensorUtilForServer();
  ASSERT_NE(first, nullptr);
  EXPECT_NE(dynamic_cast<EngineServerTensorUtil*>(first), nullptr);
  std::vector<ITensorUtil*> seen(8, nullptr);
  std::vector<std::thread> threads;
  // Each thread writes to its own slot of a vector that was sized beforehand, so no lock is
  // needed; i is captured by value because the loop goes on changing it.
  for (size_t i = 0; i < seen.size(); ++i) threads.emplace_back([&seen, i] { seen[i] = GetTensorUtilForServer(); });
  // The slots may be read only after the join.
  for (std::thread& thread : threads) thread.join();
  for (ITensorUtil* util : seen) EXPECT_EQ(util, first);
}

// The instance is shared by every engine: concurrent calls on the same
// regions each get their own buffers.
TEST(GetTensorUtilForServerTest, ConcurrentRecoverCallsAreIndependent) {
  // 16 * 16 pixels of one byte put the last pixel at index 255, which is the byte the threads
  // check.
  ImageRegion image(client::MakeImageRecord(16, 16, PixelFormat::GRAY8), 7);
  std::string info;
  ASSERT_EQ(client::BuildImageTensorDescription({image.record}, info), 0);
  // All threads share these tensors and the description and only read them.
  const Tensors tensors = {image.Tensor()};
  const int mapsBefore = CountMappings(kMapName);
  // Separate ints, one per thread, so the counters need no lock. A vector<bool> would not do, as
  // its elements share bytes.
  std::vector<int> ok(8, 0);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < ok.size(); ++i) {
    threads.emplace_back([&, i] {
      for (int round = 0; round < 20; ++round) {
        // The buffers go at the end of each round, so mappings are made and released all the time
        // while other threads do the same.
        std::vector<std::shared_ptr<IImageBuffer>> buffers =
            GetTensorUtilForServer()->RecoverImageBuffers(info, tensors);
        if (buffers.size() == 1 && buffers[0]->Data()[255] == image.bytes[255]) ++ok[i];
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  // Each thread has to succeed in all of its 20 rounds; results are counted in the threads and
  // checked here.
  for (int count : ok) EXPECT_EQ(count, 20);
  // After 160 calls nothing may be left mapped; the count is meaningful only now that all threads
  // have ended.
  EXPECT_EQ(CountMappings(kMapName), mapsBefore);
}

}  // namespace
}  // namespace krel
