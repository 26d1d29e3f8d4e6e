// The buffer library over real memfd regions: what it maps, what it refuses,
// and that it leaves no mapping and no descriptor change behind.
#include "krel/buffer/buffer_factory.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cctype>
#include <climits>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "krel/test/log_capture.h"
#include "krel/platform/unique_fd.h"
#include "krel/test/os_probe.h"
#include "krel/test/temp_dir.h"

namespace krel {
namespace {

using test::CountMappings;
using test::CountOpenFds;
using test::IsFdOpen;
using test::LogCapture;
using test::MemfdRegion;

// Linux lists a mapped memfd as "memfd:" plus the name it was created with. The regions here are
// all named "ashmem", so this string picks out their mappings and leaves the rest of the process
// out of the count.
const char kMapName[] = "memfd:ashmem";

// Describes the whole region from byte 0. The descriptor is only lent: the region still owns it
// and must outlive the use of the handle.
NativeHandle HandleOf(const MemfdRegion& region) {
  return NativeHandle{region.fd(), static_cast<int32_t>(region.size()), 0};
}

// Byte i is seed + 7 * i modulo 256, so seed 3 gives 3, 10, 17 and so on. As 7 is odd, no value
// returns within 256 bytes, and data read from a slightly wrong offset cannot match by accident.
std::vector<uint8_t> Pattern(size_t count, uint8_t seed) {
  std::vector<uint8_t> bytes(count);
  for (size_t i = 0; i < count; ++i) bytes[i] = static_cast<uint8_t>(seed + i * 7);
  return bytes;
}

TEST(ImageBufferTest, MapsPixelsInPlaceWithStrideAndOffset) {
  // 5x3 RGB888 with rows padded to 16 bytes, first pixel 32 bytes in.
  constexpr int32_t kWidth = 5, kHeight = 3, kStride = 16, kOffset = 32;
  // 32 + 16 * 3 = 80 bytes, just enough for the offset and three padded rows.
  MemfdRegion region(kOffset + kStride * kHeight, "ashmem");
  const std::vector<uint8_t> pixels = Pattern(kStride * kHeight, 3);
  region.Write(pixels, kOffset);
  NativeHandle handle = HandleOf(region);

  std::shared_ptr<IImageBuffer> buffer;
  ASSERT_EQ(KREL_CreateImageBufferFromHandle(handle, kWidth, kHeight, kStride,
                                             static_cast<int32_t>(PixelFormat::RGB888), kOffset, 0, buffer),
            BUFFER_OK);
  ASSERT_TRUE(buffer);
  EXPECT_EQ(buffer->Width(), kWidth);
  EXPECT_EQ(buffer->Height(), kHeight);
  EXPECT_EQ(buffer->Stride(), kStride);
  EXPECT_EQ(buffer->Format(), PixelFormat::RGB888);
  // 48 bytes: the padding at the end of each row counts, the offset before the first pixel does
  // not.
  EXPECT_EQ(buffer->ByteSize(), static_cast<size_t>(kStride * kHeight));
  for (int y = 0; y < kHeight; ++y) {
    // A row holds 5 * 3 = 15 pixel bytes; the 16th is padding and is not compared.
    for (int x = 0; x < kWidth * 3; ++x) {
      ASSERT_EQ(buffer->Data()[y * kStride + x], pixels[y * kStride + x]) << "row " << y << " byte " << x;
    }
  }

  // The mapping is shared: a write through the buffer is in the region at once.
  buffer->Data()[kStride + 1] = 0xAB;
  // Row 1, byte 1 of the image is byte 32 + 16 + 1 = 49 of the region.
  EXPECT_EQ(region.Read(1, kOffset + kStride + 1)[0], 0xAB);
}

TEST(ImageBufferTest, EveryFormatHasItsSize) {
  struct Case {
    PixelFormat format;
    int32_t bytesPerPixel;
    size_t byteSize;  // of an 8x4 image with stride 40
  };
  // The packed formats and GRAY8 take 40 * 4 = 160 bytes whatever their pixel size, since the
  // stride is in bytes. NV12 and NV21 add a UV plane of half the height, 40 * 2 = 80 bytes, which
  // makes 240; their 1 byte per pixel is that of the Y plane.
  const Case cases[] = {
      {PixelFormat::GRAY8, 1, 160},    {PixelFormat::RGB888, 3, 160}, {PixelFormat::BGR888, 3, 160},
      {PixelFormat::RGBA8888, 4, 160}, {PixelFormat::NV12, 1, 240},   {PixelFormat::NV21, 1, 240},
  };
  // Sized for the largest case, so one region serves all the formats.
  MemfdRegion region(240, "ashmem");
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.format));
    EXPECT_EQ(PixelFormatBytesPerPixel(c.format), c.bytesPerPixel);
    NativeHandle handle = HandleOf(region);
    std::shared_ptr<IImageBuffer> buffer;
    ASSERT_EQ(KREL_CreateImageBufferFromHandle(handle, 8, 4, 40, static_cast<int32_t>(c.format), 0, 0, buffer),
              BUFFER_OK);
    EXPECT_EQ(buffer->ByteSize(), c.byteSize);
    EXPECT_EQ(buffer->Format(), c.format);
  }
  // A value that is no format yields 0, which callers can tell from a real pixel size.
  EXPECT_EQ(PixelFormatBytesPerPixel(static_cast<PixelFormat>(0)), 0);
}

// The image starts at byte 100 and takes 12 * 6 = 72 bytes, so it ends at 172, the size of the
// region. A bounds check that refused equality would fail here.
TEST(ImageBufferTest, ImageEndingExactlyAtTheHandleSizeIsAccepted) {
  MemfdRegion region(100 + 12 * 6, "ashmem");
  NativeHandle handle = HandleOf(region);
  std::shared_ptr<IImageBuffer> buffer;
  EXPECT_EQ(
      KREL_CreateImageBufferFromHandle(handle, 12, 6, 12, static_cast<int32_t>(PixelFormat::GRAY8), 100, 0, buffer),
      BUFFER_OK);
  EXPECT_TRUE(buffer);
}

// A handle whose offset is not page-aligned: the buffer starts at that byte.
TEST(ImageBufferTest, HandleOffsetSelectsTheRegionWithinTheFile) {
  // mmap itself takes only page-aligned file offsets, so 100 bytes past a page boundary forces the
  // library to map from an earlier byte and still hand out a pointer to the requested one.
  const int32_t kHandleOffset = static_cast<int32_t>(sysconf(_SC_PAGESIZE)) + 100;
  MemfdRegion region(kHandleOffset + 64, "ashmem");
  region.Write(Pattern(64, 9), kHandleOffset);
  NativeHandle handle{region.fd(), 64, kHandleOffset};
  std::shared_ptr<IImageBuffer> buffer;
  ASSERT_EQ(KREL_CreateImageBufferFromHandle(handle, 8, 8, 8, static_cast<int32_t>(PixelFormat::GRAY8), 0, 0, buffer),
            BUFFER_OK);
  EXPECT_EQ(std::vector<uint8_t>(buffer->Data(), buffer->Data() + 64), Pattern(64, 9));

  // One byte more than the file has behind the offset. The 8x8 image would still fit, so it is the
  // handle's own claim that gets refused.
  NativeHandle beyond{region.fd(), 65, kHandleOffset};
  EXPECT_EQ(KREL_CreateImageBufferFromHandle(beyond, 8, 8, 8, static_cast<int32_t>(PixelFormat::GRAY8), 0, 0, buffer),
            BUFFER_REGION_TOO_SMALL);
  // The variable still held the buffer from the successful call above, so a refusal has to clear
  // the output and not merely leave it alone.
  EXPECT_FALSE(buffer);
}

// One call that must be refused. The real size of the region is kept apart from the size and
// offset the handle claims, so that a case can make them disagree.
struct ImageCase {
  const char* what;
  int32_t regionSize;  // of the real memfd region
  int32_t handleSize;
  int32_t handleOffset;
  // Raw integers, as the factory takes them, so that negative sizes and unknown formats can be
  // expressed.
  int32_t width, height, stride, format, offset, reserved;
  int expected;
};
// Names the case in test listings instead of dumping its bytes.
void PrintTo(const ImageCase& c, std::ostream* os) { *os << c.what; }

class ImageRefusalTest : public ::testing::TestWithParam<ImageCase> {};

// Runs one bad call and checks its result code, then that it left no trace: an empty output, the
// same number of mappings and descriptors, the caller's descriptor still open, and exactly one log
// line.
TEST_P(ImageRefusalTest, RefusedWithoutMappingOrTouchingTheDescriptor) {
  const ImageCase& c = GetParam();
  MemfdRegion region(c.regionSize, "ashmem");
  // The baselines come after the region is created, so its own descriptor is in both counts and
  // only what the call leaves behind can change them.
  const int fdsBefore = CountOpenFds();
  const int mapsBefore = CountMappings(kMapName);
  LogCapture logs;

  NativeHandle handle{region.fd(), c.handleSize, c.handleOffset};
  std::shared_ptr<IImageBuffer> buffer;
  EXPECT_EQ(
      KREL_CreateImageBufferFromHandle(handle, c.width, c.height, c.stride, c.format, c.offset, c.reserved, buffer),
      c.expected);
  EXPECT_FALSE(buffer);
  EXPECT_EQ(CountMappings(kMapName), mapsBefore);
  EXPECT_EQ(CountOpenFds(), fdsBefore);
  EXPECT_TRUE(IsFdOpen(region.fd()));
  // ASSERT rather than EXPECT, because the next lines index the first entry and must not run on an
  // empty list.
  ASSERT_EQ(logs.Lines().size(), 1u) << logs.Dump();
  EXPECT_EQ(logs.Lines()[0].tag, "BUFFER");
  EXPECT_EQ(logs.Lines()[0].level, 3);
}

// The factory takes the format as a plain int32_t, so the enum values are converted once here for
// the tables and calls below.
constexpr int32_t kGray = static_cast<int32_t>(PixelFormat::GRAY8);
constexpr int32_t kRgba = static_cast<int32_t>(PixelFormat::RGBA8888);
constexpr int32_t kNv12 = static_cast<int32_t>(PixelFormat::NV12);

// Each group probes one check. For bounds, 64 * 65 = 4160 exceeds 4096, an offset of 1 ends the
// image at 4097, and 64x64 NV12 needs 4096 + 2048 = 6144. A stride of 31 is one short of 8 RGBA
// pixels at 4 bytes. A row of INT32_MAX RGBA pixels is 2^33 - 4 bytes, which wraps to -4 in 32
// bits and would then pass as shorter than the stride. That case also exceeds the handle, so its
// expected code requires the description to be judged before the bounds.
INSTANTIATE_TEST_SUITE_P(
    Cases, ImageRefusalTest,
    ::testing::Values(
        ImageCase{"claimed size over the real one", 4096, 4097, 0, 8, 8, 8, kGray, 0, 0, BUFFER_REGION_TOO_SMALL},
        ImageCase{"claimed size far over the real one", 64, INT32_MAX, 0, 8, 8, 8, kGray, 0, 0,
                  BUFFER_REGION_TOO_SMALL},
        ImageCase{"handle offset pushes the end over", 4096, 4096, 1, 8, 8, 8, kGray, 0, 0, BUFFER_REGION_TOO_SMALL},
        ImageCase{"zero handle size", 4096, 0, 0, 8, 8, 8, kGray, 0, 0, BUFFER_BAD_HANDLE},
        ImageCase{"negative handle size", 4096, -4096, 0, 8, 8, 8, kGray, 0, 0, BUFFER_BAD_HANDLE},
        ImageCase{"negative handle offset", 4096, 4096, -1, 8, 8, 8, kGray, 0, 0, BUFFER_BAD_HANDLE},
        ImageCase{"stride x height over the size", 4096, 4096, 0, 64, 65, 64, kGray, 0, 0, BUFFER_OUT_OF_BOUNDS},
        ImageCase{"offset pushes the last row over", 4096, 4096, 0, 64, 64, 64, kGray, 1, 0, BUFFER_OUT_OF_BOUNDS},
        ImageCase{"UV plane over the size", 4096, 4096, 0, 64, 64, 64, kNv12, 0, 0, BUFFER_OUT_OF_BOUNDS},
        ImageCase{"stride x height overflows 32 bits", 4096, 4096, 0, 8, INT32_MAX, INT32_MAX, kGray, 0, 0,
                  BUFFER_OUT_OF_BOUNDS},
        // 65536 * 65537 = 2^32 + 65536: wraps to 65536 in 32 bits, which would fit.
        ImageCase{"stride x height wraps to a small number", 65536, 65536, 0, 1, 65537, 65536, kGray, 0, 0,
                  BUFFER_OUT_OF_BOUNDS},
        ImageCase{"NV12 image of 2^62 bytes", 4096, 4096, 0, 2, 2147483646, INT32_MAX, kNv12, 0, 0,
                  BUFFER_OUT_OF_BOUNDS},
        ImageCase{"offset near INT32_MAX", 4096, 4096, 0, 8, 8, 8, kGray, INT32_MAX, 0, BUFFER_OUT_OF_BOUNDS},
        ImageCase{"stride below a row", 4096, 4096, 0, 8, 8, 31, kRgba, 0, 0, BUFFER_BAD_DESCRIPTION},
        ImageCase{"row of INT32_MAX RGBA pixels", 4096, 4096, 0, INT32_MAX, 1, INT32_MAX, kRgba, 0, 0,
                  BUFFER_BAD_DESCRIPTION},
        ImageCase{"zero width", 4096, 4096, 0, 0, 8, 8, kGray, 0, 0, BUFFER_BAD_DESCRIPTION},
        ImageCase{"negative height", 4096, 4096, 0, 8, -8, 8, kGray, 0, 0, BUFFER_BAD_DESCRIPTION},
        ImageCase{"negative stride", 4096, 4096, 0, 8, 8, -8, kGray, 0, 0, BUFFER_BAD_DESCRIPTION},
        ImageCase{"negative offset", 4096, 4096, 0, 8, 8, 8, kGray, -1, 0, BUFFER_BAD_DESCRIPTION},
        ImageCase{"reserved not zero", 4096, 4096, 0, 8, 8, 8, kGray, 0, 1, BUFFER_BAD_DESCRIPTION},
        ImageCase{"format 0", 4096, 4096, 0, 8, 8, 8, 0, 0, 0, BUFFER_BAD_DESCRIPTION},
        ImageCase{"format 7", 4096, 4096, 0, 8, 8, 8, 7, 0, 0, BUFFER_BAD_DESCRIPTION},
        ImageCase{"NV12 with odd height", 4096, 4096, 0, 8, 7, 8, kNv12, 0, 0, BUFFER_BAD_DESCRIPTION},
        ImageCase{"NV12 with odd width", 4096, 4096, 0, 7, 8, 8, kNv12, 0, 0, BUFFER_BAD_DESCRIPTION}),
    [](const ::testing::TestParamInfo<ImageCase>& param) {
      // GoogleTest accepts only letters, digits and underscores in a parameter name and requires
      // the names to be unique. "format 0" becomes "format_0", so two descriptions must not differ
      // in punctuation alone.
      std::string name;
      for (const char* p = param.param.what; *p != '\0'; ++p) name += std::isalnum(*p) ? *p : '_';
      return name;
    });

// Only a memfd open for reading and writing is mapped; everything else is
// refused with one line saying what the descriptor is, maps nothing and
// leaves the descriptor open.
TEST(ImageBufferTest, DescriptorsThatAreNoRegionAreRefused) {
  int pipeFds[2];
  ASSERT_EQ(pipe2(pipeFds, O_CLOEXEC), 0);
  UniqueFd pipeRead(pipeFds[0]), pipeWrite(pipeFds[1]);
  // A regular file is refused wherever the directory lives (on tmpfs it has
  // seals, but also a name).
  test::TempDir dir;
  // The full path doubles as the string to look for among the mappings further down.
  const std::string fileName = dir.File("region");
  UniqueFd file(open(fileName.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  ASSERT_TRUE(file.valid());
  // Gives the file the 64 bytes the handle will claim, so its size cannot be the reason for the
  // refusal.
  ASSERT_EQ(ftruncate(file.get(), 64), 0);
  MemfdRegion region(64, "ashmem");
  // Opening the region through /proc creates a new open file description with an access mode of
  // its own. A dup would share the read-write mode of the original and could not produce the two
  // restricted descriptors below.
  const std::string self = "/proc/self/fd/" + std::to_string(region.fd());
  UniqueFd pathOnly(open(self.c_str(), O_PATH | O_CLOEXEC));
  UniqueFd readOnly(open(self.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(pathOnly.valid() && readOnly.valid());
  // A number that was a region's and is free now (nothing is opened after).
  int closedFd = -1;
  {
    MemfdRegion closed(64, "ashmem");
    // The number outlives the region, whose descriptor is closed at the end of this block.
    closedFd = closed.fd();
  }
  // If the number had been reused, the "closed" case would test some other open descriptor
  // instead.
  ASSERT_FALSE(IsFdOpen(closedFd));

  // The complete log text is compared, not just the result code, because several kinds of
  // descriptor share BUFFER_BAD_DESCRIPTOR and only the text tells them apart.
  struct Case {
    const char* what;
    int fd;
    int result;
    std::string line;
  };
  // Descriptor numbers differ from run to run, so the expected line is put together at run time.
  auto refused = [](int fd, const char* what) {
    return "image buffer refused: descriptor " + std::to_string(fd) + " " + what;
  };
  const Case cases[] = {
      {"minus one", -1, BUFFER_BAD_DESCRIPTOR, refused(-1, "is not open")},
      {"closed", closedFd, BUFFER_BAD_DESCRIPTOR, refused(closedFd, "is not open")},
      {"pipe", pipeRead.get(), BUFFER_BAD_DESCRIPTOR, refused(pipeRead.get(), "is a fifo, not a memfd")},
      {"regular file", file.get(), BUFFER_BAD_DESCRIPTOR, refused(file.get(), "is a regular file, not a memfd")},
      {"O_PATH of a memfd", pathOnly.get(), BUFFER_BAD_DESCRIPTOR,
       refused(pathOnly.get(), "is an O_PATH descriptor, not a memfd")},
      // A read-only descriptor of a real region cannot be mapped read-write.
      {"read-only memfd", readOnly.get(), BUFFER_MAP_FAILED, refused(readOnly.get(), "cannot be mapped")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh capture for each case, so the single line checked below belongs to this call.
    LogCapture logs;
    std::shared_ptr<IImageBuffer> buffer;
    const int mapsBefore = CountMappings(kMapName);
    // A regular file would be listed under its path and not under the memfd name, so it needs a
    // count of its own.
    const int fileMapsBefore = CountMappings(fileName);
    NativeHandle handle{c.fd, 64, 0};
    EXPECT_EQ(KREL_CreateImageBufferFromHandle(handle, 8, 8, 8, kGray, 0, 0, buffer), c.result);
    EXPECT_FALSE(buffer);
    EXPECT_EQ(CountMappings(kMapName), mapsBefore);
    EXPECT_EQ(CountMappings(fileName), fileMapsBefore);
    // The cases for -1 and the closed number have no open descriptor that could be left open.
    if (c.fd >= 0 && c.fd != closedFd) {
      EXPECT_TRUE(IsFdOpen(c.fd));
    }
    ASSERT_EQ(logs.Lines().size(), 1u) << logs.Dump();
    EXPECT_EQ(logs.Lines()[0].text, c.line);
  }
}

TEST(NeuralNetworkBufferTest, MapsElementsInPlace) {
  const std::vector<int32_t> shape = {1, 2, 3, 4};
  std::vector<float> values(24);
  // Multiples of 0.5 this small are exact in a float, so the comparison below can ask for
  // equality.
  for (size_t i = 0; i < values.size(); ++i) values[i] = 0.5f * static_cast<float>(i);
  MemfdRegion region(values.size() * sizeof(float), "ashmem");
  region.Write(values.data(), values.size() * sizeof(float));
  NativeHandle handle = HandleOf(region);

  std::shared_ptr<INeuralNetworkBuffer> buffer;
  ASSERT_EQ(KREL_CreateNeuralNetworkBufferFromHandle(handle, shape, static_cast<int32_t>(ElementType::FLOAT32), buffer),
            BUFFER_OK);
  ASSERT_TRUE(buffer);
  EXPECT_EQ(buffer->Type(), ElementType::FLOAT32);
  EXPECT_EQ(buffer->Shape(), (std::array<int32_t, 4>{1, 2, 3, 4}));
  EXPECT_EQ(buffer->ElementCount(), 24u);
  // 1 * 2 * 3 * 4 = 24 elements of 4 bytes each.
  EXPECT_EQ(buffer->ByteSize(), 96u);
  const float* data = static_cast<const float*>(buffer->Data());
  EXPECT_EQ(std::vector<float>(data, data + 24), values);

  static_cast<float*>(buffer->Data())[23] = -1.0f;
  float written = 0;
  // The last element lies at bytes 92 to 95. Reading it back from the region, not through the
  // buffer, shows that the write reached the shared memory.
  std::vector<uint8_t> back = region.Read(sizeof(float), 23 * sizeof(float));
  // Copied out because a byte vector may not be read as a float through a cast pointer.
  std::memcpy(&written, back.data(), sizeof(written));
  EXPECT_EQ(written, -1.0f);
}

TEST(NeuralNetworkBufferTest, ElementSizes) {
  EXPECT_EQ(ElementTypeSize(ElementType::FLOAT32), 4);
  EXPECT_EQ(ElementTypeSize(ElementType::FLOAT16), 2);
  EXPECT_EQ(ElementTypeSize(ElementType::INT8), 1);
  EXPECT_EQ(ElementTypeSize(ElementType::UINT8), 1);
  EXPECT_EQ(ElementTypeSize(ElementType::INT32), 4);
  // As with pixel formats, a value that is no element type has size 0.
  EXPECT_EQ(ElementTypeSize(static_cast<ElementType>(6)), 0);

  // The handle's size bounds the tensor, not the region's: 2x3 int16 fits 12.
  MemfdRegion region(4096, "ashmem");
  // Claims 12 of the 4096 bytes; 2 * 3 elements of 2 bytes use up exactly those.
  NativeHandle handle{region.fd(), 12, 0};
  std::shared_ptr<INeuralNetworkBuffer> buffer;
  EXPECT_EQ(KREL_CreateNeuralNetworkBufferFromHandle(handle, {1, 1, 2, 3}, static_cast<int32_t>(ElementType::FLOAT16),
                                                     buffer),
            BUFFER_OK);
  EXPECT_EQ(buffer->ByteSize(), 12u);
}

// One tensor call that must be refused. The region has a fixed size here, so a case can only
// contradict it through the handle size.
struct TensorCase {
  const char* what;
  int32_t handleSize;  // the region is 4096 bytes
  // A vector and not a fixed array, so that a case can have too few or too many dimensions.
  std::vector<int32_t> shape;
  int32_t elementType;
  int expected;
};
void PrintTo(const TensorCase& c, std::ostream* os) { *os << c.what; }

class TensorRefusalTest : public ::testing::TestWithParam<TensorCase> {};

// The tensor counterpart of the image refusals: the result code, an empty output, no new mapping,
// the descriptor still open and one log line.
TEST_P(TensorRefusalTest, RefusedWithoutMapping) {
  const TensorCase& c = GetParam();
  MemfdRegion region(4096, "ashmem");
  const int mapsBefore = CountMappings(kMapName);
  LogCapture logs;
  NativeHandle handle{region.fd(), c.handleSize, 0};
  std::shared_ptr<INeuralNetworkBuffer> buffer;
  EXPECT_EQ(KREL_CreateNeuralNetworkBufferFromHandle(handle, c.shape, c.elementType, buffer), c.expected);
  EXPECT_FALSE(buffer);
  EXPECT_EQ(CountMappings(kMapName), mapsBefore);
  EXPECT_TRUE(IsFdOpen(region.fd()));
  EXPECT_EQ(logs.Lines().size(), 1u) << logs.Dump();
}

constexpr int32_t kF32 = static_cast<int32_t>(ElementType::FLOAT32);

// The bounds cases climb through the places where a product can go wrong: 1025 floats are 4100
// bytes, four over the handle; INT32_MAX to the fourth power is about 2^124 elements; and 2^62
// elements times 4 bytes wrap to 0 in 64 bits, which would seem to fit. A zero dimension has to be
// refused by itself, since its byte count of 0 would pass a bounds check.
INSTANTIATE_TEST_SUITE_P(
    Cases, TensorRefusalTest,
    ::testing::Values(TensorCase{"elements over the size", 4096, {1, 1, 1, 1025}, kF32, BUFFER_OUT_OF_BOUNDS},
                      TensorCase{"claimed size over the real one", 4097, {1, 1, 1, 1}, kF32, BUFFER_REGION_TOO_SMALL},
                      // 65536 * 65536 * 4 = 2^34: wraps to 0 in 32 bits.
                      TensorCase{"byte count wraps 32 bits", 4096, {1, 1, 65536, 65536}, kF32, BUFFER_OUT_OF_BOUNDS},
                      TensorCase{"element count overflows 64 bits",
                                 4096,
                                 {INT32_MAX, INT32_MAX, INT32_MAX, INT32_MAX},
                                 kF32,
                                 BUFFER_OUT_OF_BOUNDS},
                      // 2^62 elements fit in 64 bits, their 2^64 bytes do not.
                      TensorCase{
                          "byte count overflows 64 bits", 4096, {1 << 30, 1 << 30, 4, 1}, kF32, BUFFER_OUT_OF_BOUNDS},
                      TensorCase{"zero dimension", 4096, {1, 0, 1, 1}, kF32, BUFFER_BAD_DESCRIPTION},
                      TensorCase{"negative dimension", 4096, {1, 1, -2, 2}, kF32, BUFFER_BAD_DESCRIPTION},
                      TensorCase{"three dimensions", 4096, {1, 1, 1}, kF32, BUFFER_BAD_DESCRIPTION},
                      TensorCase{"five dimensions", 4096, {1, 1, 1, 1, 1}, kF32, BUFFER_BAD_DESCRIPTION},
                      TensorCase{"no dimensions", 4096, {}, kF32, BUFFER_BAD_DESCRIPTION},
                      TensorCase{"element type 0", 4096, {1, 1, 1, 1}, 0, BUFFER_BAD_DESCRIPTION},
                      TensorCase{"element type 6", 4096, {1, 1, 1, 1}, 6, BUFFER_BAD_DESCRIPTION}),
    [](const ::testing::TestParamInfo<TensorCase>& param) {
      // The same naming rule as for the image cases: every character other than a letter or digit
      // turns into an underscore.
      std::string name;
      for (const char* p = param.param.what; *p != '\0'; ++p) name += std::isalnum(*p) ? *p : '_';
      return name;
    });

// Follows the mapping count through the life of two buffers: one mapping each on creation, no
// change while a second reference remains, and back to the baseline once the last ones are gone.
TEST(BufferLifetimeTest, EachBufferHoldsOneMappingUntilItsLastReferenceGoes) {
  MemfdRegion image(4096, "ashmem");
  MemfdRegion tensor(4096, "ashmem");
  // Taken with both regions already open, so the comparison at the end sees only what the buffers
  // did.
  const int fdsBefore = CountOpenFds();
  const int mapsBefore = CountMappings(kMapName);

  NativeHandle imageHandle = HandleOf(image);
  NativeHandle tensorHandle = HandleOf(tensor);
  std::shared_ptr<IImageBuffer> imageBuffer;
  std::shared_ptr<INeuralNetworkBuffer> tensorBuffer;
  // Both buffers fill their region exactly: 64 * 64 = 4096 one-byte pixels here, 32 * 32 floats of
  // 4 bytes in the tensor.
  ASSERT_EQ(KREL_CreateImageBufferFromHandle(imageHandle, 64, 64, 64, kGray, 0, 0, imageBuffer), BUFFER_OK);
  ASSERT_EQ(KREL_CreateNeuralNetworkBufferFromHandle(tensorHandle, {1, 1, 32, 32}, kF32, tensorBuffer), BUFFER_OK);
  EXPECT_EQ(CountMappings(kMapName), mapsBefore + 2);

  std::shared_ptr<IImageBuffer> secondReference = imageBuffer;
  imageBuffer.reset();
  // Dropping one of two shared references must not unmap the pixels the other still points to.
  EXPECT_EQ(CountMappings(kMapName), mapsBefore + 2);
  secondReference.reset();
  tensorBuffer.reset();
  EXPECT_EQ(CountMappings(kMapName), mapsBefore);

  // Descriptors are neither closed nor duplicated.
  EXPECT_EQ(CountOpenFds(), fdsBefore);
  EXPECT_TRUE(IsFdOpen(image.fd()));
  EXPECT_TRUE(IsFdOpen(tensor.fd()));
}

// A mapping keeps the memory of a memfd alive by itself, so the pixels must stay readable after
// the last descriptor has been closed.
TEST(BufferLifetimeTest, BufferOutlivesTheDescriptor) {
  MemfdRegion region(256, "ashmem");
  region.Write(Pattern(256, 1));
  const int mapsBefore = CountMappings(kMapName);
  NativeHandle handle = HandleOf(region);
  std::shared_ptr<IImageBuffer> buffer;
  ASSERT_EQ(KREL_CreateImageBufferFromHandle(handle, 16, 16, 16, kGray, 0, 0, buffer), BUFFER_OK);
  // Release hands the descriptor over, so it is closed here once and not again by the region's
  // destructor.
  close(region.Release());
  EXPECT_EQ(std::vector<uint8_t>(buffer->Data(), buffer->Data() + 256), Pattern(256, 1));
  // The mapping is still listed although its descriptor is gone, and only the reset below removes
  // it.
  EXPECT_EQ(CountMappings(kMapName), mapsBefore + 1);
  buffer.reset();
  EXPECT_EQ(CountMappings(kMapName), mapsBefore);
}

}  // namespace
}  // namespace krel
