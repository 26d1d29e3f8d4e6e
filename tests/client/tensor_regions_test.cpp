// The image and tensor helpers: sizes, refusals, and descriptions that the
// server's own tensor utility turns back into buffers over the same bytes.
#include "krel/client/tensor_regions.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "krel/tensor.h"
#include "krel/tensor_util.h"

namespace krel {
namespace client {
namespace {

// Wraps each region's descriptor and size in the tensor type that the server utility takes. The
// order is kept, because description records and tensors are matched by position.
std::vector<std::shared_ptr<SharedMemoryTensor>> AsMemoryTensors(const std::vector<const SharedRegion*>& regions) {
  std::vector<std::shared_ptr<SharedMemoryTensor>> tensors;
  for (const SharedRegion* region : regions) {
    tensors.push_back(std::make_shared<SharedMemoryTensor>(region->Fd(), static_cast<int32_t>(region->Size())));
  }
  return tensors;
}

TEST(ImageByteSizeTest, CountsRowsStridesAndTheChromaPlane) {
  struct Case {
    int32_t width, height;
    PixelFormat format;
    int32_t stride;
    size_t bytes;
  };
  // Stride 0 means tightly packed rows. A 7x3 BGR888 image takes 7 * 3 * 3 = 63 bytes packed, but
  // 32 * 3 = 96 with a 32-byte stride. NV12 and NV21 add a chroma plane of half the rows: 4x2
  // gives 8 + 4 = 12.
  const Case cases[] = {
      {1, 1, PixelFormat::GRAY8, 0, 1},
      {640, 480, PixelFormat::RGB888, 0, 640 * 480 * 3},
      {7, 3, PixelFormat::BGR888, 0, 63},
      {7, 3, PixelFormat::BGR888, 32, 96},
      {5, 2, PixelFormat::RGBA8888, 0, 40},
      {4, 2, PixelFormat::NV12, 0, 12},
      {640, 480, PixelFormat::NV21, 704, 704 * 480 * 3 / 2},
  };
  for (const Case& c : cases) {
    StatusOr<size_t> bytes = ImageByteSize(c.width, c.height, c.format, c.stride);
    ASSERT_TRUE(bytes.ok()) << c.width << "x" << c.height << ": " << bytes.status().ToString();
    EXPECT_EQ(bytes.value(), c.bytes) << c.width << "x" << c.height;
  }
}

TEST(ImageByteSizeTest, RefusesGeometriesTheBufferLibraryWouldRefuse) {
  struct Case {
    const char* what;
    int32_t width, height;
    PixelFormat format;
    int32_t stride;
  };
  // Each row breaks one rule. Ten RGB888 pixels need 30 bytes, so stride 29 is one short. The last
  // two separate the row limit from the total: 0x7FFFFFFF * 4 does not fit int32, while 65536 * 4
  // = 262144 does, and only the product with 65536 rows, 16 GiB, is too large.
  const Case cases[] = {
      {"zero width", 0, 4, PixelFormat::GRAY8, 0},
      {"negative height", 4, -1, PixelFormat::GRAY8, 0},
      {"odd NV12 width", 3, 4, PixelFormat::NV12, 0},
      {"odd NV21 height", 4, 3, PixelFormat::NV21, 0},
      {"stride shorter than a row", 10, 2, PixelFormat::RGB888, 29},
      {"unknown format", 4, 4, static_cast<PixelFormat>(99), 0},
      {"row longer than int32", 0x7FFFFFFF, 1, PixelFormat::RGBA8888, 0},
      {"more than a region holds", 65536, 65536, PixelFormat::RGBA8888, 0},
  };
  for (const Case& c : cases) {
    StatusOr<size_t> bytes = ImageByteSize(c.width, c.height, c.format, c.stride);
    ASSERT_FALSE(bytes.ok()) << c.what;
    EXPECT_EQ(bytes.status().code(), StatusCode::kInvalidArgument) << c.what;
    // The allocator has to refuse the same geometries as the size function, or a caller could get
    // a region that no valid image fits.
    StatusOr<ImageTensor> image = AllocateImage(c.width, c.height, c.format, c.stride);
    EXPECT_FALSE(image.ok()) << c.what;
  }
}

TEST(TensorByteSizeTest, MultipliesTheShapeByTheElementSizeAndRefusesBadShapes) {
  // 1 * 3 * 224 * 224 is 150528 elements, at 4 bytes each 602112.
  EXPECT_EQ(TensorByteSize(ElementType::FLOAT32, {1, 3, 224, 224}).value(), 4u * 3 * 224 * 224);
  EXPECT_EQ(TensorByteSize(ElementType::FLOAT16, {1, 1, 1, 7}).value(), 14u);
  EXPECT_EQ(TensorByteSize(ElementType::UINT8, {2, 2, 2, 2}).value(), 16u);
  // One zero or negative dimension is enough to refuse the shape, wherever it stands.
  EXPECT_FALSE(TensorByteSize(ElementType::INT8, {1, 0, 1, 1}).ok());
  EXPECT_FALSE(TensorByteSize(ElementType::INT32, {-1, 1, 1, 1}).ok());
  EXPECT_FALSE(TensorByteSize(static_cast<ElementType>(0), {1, 1, 1, 1}).ok());
  // Four large factors overflow 64 bits unless each step is checked.
  EXPECT_FALSE(TensorByteSize(ElementType::FLOAT32, {0x7FFFFFFF, 0x7FFFFFFF, 0x7FFFFFFF, 0x7FFFFFFF}).ok());
}

// The description string is all the server side learns about the geometry, so matching fields show
// that client and server agree on the format.
TEST(TensorRegionsTest, ImageDescriptionsRoundTripThroughTheServerTensorUtility) {
  struct Case {
    int32_t width, height;
    PixelFormat format;
    int32_t stride;
  };
  // The cases cover packed rows, padded rows (33 pixels in a 40-byte stride, 40 * 17 = 680 bytes),
  // a format with a chroma plane, and odd dimensions where the format allows them.
  const Case cases[] = {{512, 512, PixelFormat::BGR888, 0},
                        {33, 17, PixelFormat::GRAY8, 40},
                        {64, 48, PixelFormat::NV12, 0},
                        {9, 9, PixelFormat::RGBA8888, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.format));
    StatusOr<ImageTensor> created = AllocateImage(c.width, c.height, c.format, c.stride);
    ASSERT_TRUE(created.ok()) << created.status().ToString();
    const ImageTensor& image = created.value();
    EXPECT_EQ(image.region.Size(), ImageByteSize(c.width, c.height, c.format, c.stride).value());

    std::vector<std::shared_ptr<IImageBuffer>> buffers =
        GetTensorUtilForServer()->RecoverImageBuffers(image.description, AsMemoryTensors({&image.region}));
    ASSERT_EQ(buffers.size(), 1u);
    const IImageBuffer& buffer = *buffers[0];
    EXPECT_EQ(buffer.Width(), c.width);
    EXPECT_EQ(buffer.Height(), c.height);
    EXPECT_EQ(buffer.Format(), c.format);
    // Compared with the record and not with c.stride, which is 0 for packed rows, while the record
    // holds the actual row length.
    EXPECT_EQ(buffer.Stride(), image.record.stride);
    EXPECT_EQ(buffer.ByteSize(), image.region.Size());
    // The server's buffer is the client's memory: a write on one side is
    // seen on the other, with no copy in between.
    buffer.Data()[buffer.ByteSize() - 1] = 0xA5;
    // The server wrote the last byte and the client now writes the first, so sharing is checked in
    // both directions and at both ends of the region.
    image.Row(0)[0] = 0x5A;
    EXPECT_EQ(image.region.Data()[image.region.Size() - 1], 0xA5);
    EXPECT_EQ(buffer.Data()[0], 0x5A);
  }
}

// Starts with one tensor, then describes two in one string, and does the same for images. The
// paired items differ in type or shape, so a swapped or repeated record would show.
TEST(TensorRegionsTest, TensorAndMultiRecordDescriptionsRoundTripThroughTheServerTensorUtility) {
  StatusOr<NeuralNetworkTensor> a = AllocateTensor(ElementType::FLOAT32, {1, 3, 8, 8});
  StatusOr<NeuralNetworkTensor> b = AllocateTensor(ElementType::INT8, {1, 1, 1, 10});
  ASSERT_TRUE(a.ok() && b.ok());
  std::vector<std::shared_ptr<INeuralNetworkBuffer>> single = GetTensorUtilForServer()->RecoverNeuralNetworkBuffers(
      a.value().description, AsMemoryTensors({&a.value().region}));
  ASSERT_EQ(single.size(), 1u);
  EXPECT_EQ(single[0]->Type(), ElementType::FLOAT32);
  EXPECT_EQ(single[0]->Shape(), (std::array<int32_t, 4>{1, 3, 8, 8}));
  EXPECT_EQ(single[0]->ByteSize(), a.value().region.Size());

  // Records and regions must be listed in the same order: the first pair is 768 bytes of FLOAT32,
  // the second 10 bytes of INT8.
  StatusOr<std::string> both = BuildTensorDescription({a.value().record, b.value().record});
  ASSERT_TRUE(both.ok());
  std::vector<std::shared_ptr<INeuralNetworkBuffer>> buffers = GetTensorUtilForServer()->RecoverNeuralNetworkBuffers(
      both.value(), AsMemoryTensors({&a.value().region, &b.value().region}));
  ASSERT_EQ(buffers.size(), 2u);
  EXPECT_EQ(buffers[1]->Type(), ElementType::INT8);
  // The shape 1 * 1 * 1 * 10 gives 10 elements; the first tensor would have given 192.
  EXPECT_EQ(buffers[1]->ElementCount(), 10u);

  // The images need 8 * 8 = 64 and 16 * 4 * 3 = 192 bytes, so neither record suits the other's
  // region.
  StatusOr<ImageTensor> left = AllocateImage(8, 8, PixelFormat::GRAY8);
  StatusOr<ImageTensor> right = AllocateImage(16, 4, PixelFormat::RGB888);
  ASSERT_TRUE(left.ok() && right.ok());
  StatusOr<std::string> images = BuildImageDescription({left.value().record, right.value().record});
  ASSERT_TRUE(images.ok());
  std::vector<std::shared_ptr<IImageBuffer>> imageBuffers = GetTensorUtilForServer()->RecoverImageBuffers(
      images.value(), AsMemoryTensors({&left.value().region, &right.value().region}));
  ASSERT_EQ(imageBuffers.size(), 2u);
  // Width 16 belongs to the right image; 8 would mean the first record was used twice.
  EXPECT_EQ(imageBuffers[1]->Width(), 16);
  // One description per tensor: a one-record description does not fit two tensors.
  EXPECT_TRUE(GetTensorUtilForServer()
                  ->RecoverImageBuffers(left.value().description,
                                        AsMemoryTensors({&left.value().region, &right.value().region}))
                  .empty());
}

}  // namespace
}  // namespace client
}  // namespace krel
