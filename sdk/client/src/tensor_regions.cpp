/*
 * Computes the byte size of images and tensors and allocates them as a shared region together with
 * the record and description string that go with it. Both Allocate functions call the matching
 * size function first, so records and regions are made from arguments already checked. Sizes are
 * worked out in 64 bits and limited to SharedRegion::kMaxSize.
 */
#include "krel/client/tensor_regions.h"

#include <string>
#include <utility>
#include <vector>

#include "krel/client/tensor_description.h"

namespace krel {
namespace client {

namespace {

Status Invalid(std::string message) { return Status(StatusCode::kInvalidArgument, std::move(message)); }

// A format counts as known when it has a nonzero number of bytes per pixel.
bool IsKnownFormat(PixelFormat format) { return PixelFormatBytesPerPixel(format) != 0; }

}  // namespace

StatusOr<size_t> ImageByteSize(int32_t width, int32_t height, PixelFormat format, int32_t stride) {
  if (!IsKnownFormat(format)) return Invalid("unknown pixel format " + std::to_string(static_cast<int>(format)));
  if (width <= 0 || height <= 0) {
    return Invalid("image size " + std::to_string(width) + "x" + std::to_string(height) + " is not positive");
  }
  // These formats store one chroma pair per 2x2 block of pixels, so an odd edge would cut a block
  // in half.
  if (IsSemiPlanar(format) && (width % 2 != 0 || height % 2 != 0)) {
    return Invalid("NV12/NV21 images need an even width and height");
  }
  // The packed row length comes from the description builder, so that the
  // client and the records it writes agree on bytes per pixel.
  const int32_t packed = MakeImageRecord(width, height, format).stride;
  if (packed <= 0) return Invalid("a row of " + std::to_string(width) + " pixels is too long");
  // Zero selects packed rows. A negative stride fails the next test, because `packed` is positive
  // by now.
  if (stride == 0) stride = packed;
  if (stride < packed) {
    return Invalid("stride " + std::to_string(stride) + " is shorter than a row (" + std::to_string(packed) + ")");
  }
  // Widened before multiplying: two positive int32 values give less than 2^62, which leaves room
  // for the factor 3 below.
  uint64_t bytes = static_cast<uint64_t>(stride) * static_cast<uint64_t>(height);
  // The chroma plane adds half the luma plane again: stride 640 and height 480 give 307200, then
  // 460800 bytes. The even height keeps the division exact.
  if (IsSemiPlanar(format)) bytes = bytes * 3 / 2;
  if (bytes > SharedRegion::kMaxSize) return Invalid("the image needs " + std::to_string(bytes) + " bytes");
  return static_cast<size_t>(bytes);
}

size_t ElementByteSize(ElementType type) { return static_cast<size_t>(ElementTypeSize(type)); }

StatusOr<size_t> TensorByteSize(ElementType type, const std::array<int32_t, 4>& shape) {
  const size_t elementBytes = ElementByteSize(type);
  if (elementBytes == 0) return Invalid("unknown element type " + std::to_string(static_cast<int>(type)));
  uint64_t bytes = elementBytes;
  // With 4-byte elements and shape 1, 3, 224, 224 the running size is 4, 12, 2688 and 602112
  // bytes.
  for (int32_t dimension : shape) {
    if (dimension <= 0) return Invalid("tensor dimension " + std::to_string(dimension) + " is not positive");
    bytes *= static_cast<uint64_t>(dimension);
    // Checked at every step: four int32 factors could overflow 64 bits.
    if (bytes > SharedRegion::kMaxSize) return Invalid("the tensor needs more than a region can hold");
  }
  return static_cast<size_t>(bytes);
}

// Puts several images into one description. The records must follow the order of the tensors they
// describe.
StatusOr<std::string> BuildImageDescription(const std::vector<ImageBufferSerializeInfo>& records) {
  std::string description;
  if (BuildImageTensorDescription(records, description) != 0) return Invalid("too many records for one description");
  return description;
}

StatusOr<std::string> BuildTensorDescription(const std::vector<NeuralNetworBufferSerializeInfo>& records) {
  std::string description;
  if (BuildNeuralNetworkTensorDescription(records, description) != 0) {
    return Invalid("too many records for one description");
  }
  return description;
}

// The region is created last, so a bad argument or a failed description leaves no memfd to clean
// up.
StatusOr<ImageTensor> AllocateImage(int32_t width, int32_t height, PixelFormat format, int32_t stride) {
  StatusOr<size_t> bytes = ImageByteSize(width, height, format, stride);
  if (!bytes.ok()) return bytes.status();
  ImageTensor image;
  // The caller's stride is passed on unchanged; 0 means packed rows here just as in ImageByteSize,
  // so record and region size agree.
  image.record = MakeImageRecord(width, height, format, stride);
  if (BuildImageTensorDescription({image.record}, image.description) != 0) {
    return Invalid("the image description could not be built");
  }
  StatusOr<SharedRegion> region = SharedRegion::Create(*bytes, "krel-image");
  if (!region.ok()) return region.status();
  image.region = std::move(region).value();
  return image;
}

// Follows the steps of AllocateImage. TensorByteSize has turned away unknown types and dimensions
// below 1 before the record is made.
StatusOr<NeuralNetworkTensor> AllocateTensor(ElementType type, const std::array<int32_t, 4>& shape) {
  StatusOr<size_t> bytes = TensorByteSize(type, shape);
  if (!bytes.ok()) return bytes.status();
  NeuralNetworkTensor tensor;
  tensor.record = MakeNeuralNetworkRecord(type, shape);
  if (BuildNeuralNetworkTensorDescription({tensor.record}, tensor.description) != 0) {
    return Invalid("the tensor description could not be built");
  }
  StatusOr<SharedRegion> region = SharedRegion::Create(*bytes, "krel-tensor");
  if (!region.ok()) return region.status();
  tensor.region = std::move(region).value();
  return tensor;
}

}  // namespace client
}  // namespace krel
