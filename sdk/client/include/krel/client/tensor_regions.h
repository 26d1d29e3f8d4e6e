// Image and tensor regions for process requests: a SharedRegion of the right
// size together with the record and the description string that tell an
// engine how to read it.
//
// Convention of this SDK for engines that take one image in and may write one
// image out (the FaceDetect engine follows it): the process parameters carry
// the description of the input tensor under kInputDescriptionKey and, when an
// output tensor is passed, its description under kOutputDescriptionKey. The
// value is the raw bytes of the description string (an item buffer, see
// krel/client/tensor_description.h); engines hand it to the server tensor
// utility together with the memory tensors. Engines with several inputs of
// one kind can take one description that holds a record per tensor
// (BuildImageTensorDescription with several records).
//
// Layout rules, as the buffer library reads regions (krel/buffer/*.h):
//   image:  width, height > 0 (even for NV12/NV21), stride >= width * bytes
//           per pixel (0 asks for tightly packed rows), first pixel at offset
//           0; the region holds stride * height bytes (x 3/2 for NV12/NV21)
//   tensor: four dimensions, each > 0, dense row-major elements from offset 0
//
// Ownership: each tensor object owns its region (see shared_region.h);
// everything else in it is a plain value. Not synchronised; the functions
// are stateless and thread-safe.
#ifndef KREL_CLIENT_TENSOR_REGIONS_H_
#define KREL_CLIENT_TENSOR_REGIONS_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "krel/buffer/image_buffer.h"
#include "krel/buffer/neural_network_buffer.h"
#include "krel/client/client_export.h"
#include "krel/client/client_result.h"
#include "krel/client/shared_region.h"
#include "krel/tensor_util.h"

namespace krel {
namespace client {

inline constexpr const char* kInputDescriptionKey = "inputDescription";
inline constexpr const char* kOutputDescriptionKey = "outputDescription";

struct ImageTensor {
  SharedRegion region;
  ImageBufferSerializeInfo record{};
  std::string description;  // the description of this one image

  // Row `y` (0 <= y < height) of the first plane.
  uint8_t* Row(int32_t y) const { return region.Data() + static_cast<size_t>(record.stride) * static_cast<size_t>(y); }
};

struct NeuralNetworkTensor {
  SharedRegion region;
  NeuralNetworBufferSerializeInfo record{};
  std::string description;  // the description of this one tensor
};

// Bytes an image of this geometry needs (see the layout rules), or
// kInvalidArgument when the geometry breaks them or needs more than a region
// can hold. `stride` 0 means tightly packed.
KREL_CLIENT_EXPORT StatusOr<size_t> ImageByteSize(int32_t width, int32_t height, PixelFormat format,
                                                  int32_t stride = 0);
// Bytes of one element: 4, 2, 1, 1 or 4; 0 for an unknown type.
KREL_CLIENT_EXPORT size_t ElementByteSize(ElementType type);
// Bytes a tensor of this shape needs, or kInvalidArgument.
KREL_CLIENT_EXPORT StatusOr<size_t> TensorByteSize(ElementType type, const std::array<int32_t, 4>& shape);

// The description of several tensors of one kind, one record per tensor in
// tensor order (the records of ImageTensor::record or
// NeuralNetworkTensor::record). kInvalidArgument when they do not fit in one
// description.
KREL_CLIENT_EXPORT StatusOr<std::string> BuildImageDescription(const std::vector<ImageBufferSerializeInfo>& records);
KREL_CLIENT_EXPORT StatusOr<std::string> BuildTensorDescription(
    const std::vector<NeuralNetworBufferSerializeInfo>& records);

// A zero-filled region for one image and its description. Errors:
// kInvalidArgument (geometry), kSystem (the region could not be made).
KREL_CLIENT_EXPORT StatusOr<ImageTensor> AllocateImage(int32_t width, int32_t height, PixelFormat format,
                                                       int32_t stride = 0);
// A zero-filled region for one tensor and its description.
KREL_CLIENT_EXPORT StatusOr<NeuralNetworkTensor> AllocateTensor(ElementType type, const std::array<int32_t, 4>& shape);

}  // namespace client
}  // namespace krel

#endif  // KREL_CLIENT_TENSOR_REGIONS_H_
