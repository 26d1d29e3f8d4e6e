// The server-side tensor utility that engines use to turn the memory tensors
// of a process request back into image or neural-network buffers.
//
// A description string ("info") is an item buffer with two items, "tensorNum"
// (uint32 count) and "tensorInfo" (count records back to back), one record per
// tensor, in tensor order. The records are below.
//
// GetTensorUtilForServer() returns the process's single instance. It is
// never null, never destroyed and must not be deleted; any number of threads
// may call it at once. The buffers it returns map the client's region and
// belong to the caller; they never close the descriptor.
#ifndef KREL_TENSOR_UTIL_H_
#define KREL_TENSOR_UTIL_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "krel/buffer/image_buffer.h"
#include "krel/buffer/neural_network_buffer.h"
#include "krel/export.h"
#include "krel/tensor.h"

namespace krel {

// One image tensor: the six integer arguments of
// KREL_CreateImageBufferFromHandle, in order (see krel/buffer/image_buffer.h).
struct ImageBufferSerializeInfo {
  int32_t width;
  int32_t height;
  int32_t stride;
  int32_t format;
  int32_t offset;
  int32_t reserved;
};
static_assert(sizeof(ImageBufferSerializeInfo) == 24, "image record is 24 bytes");

// One neural-network tensor: element type, then a four-dimension shape.
struct NeuralNetworBufferSerializeInfo {
  int32_t elementType;
  int32_t shape[4];
};
static_assert(sizeof(NeuralNetworBufferSerializeInfo) == 20, "neural-network record is 20 bytes");

class ITensorUtil {
 public:
  virtual ~ITensorUtil() {}
  virtual std::vector<std::shared_ptr<SharedMemoryTensor>> ConvertImageBuffers(
      const std::vector<std::shared_ptr<IImageBuffer>>& buffers, std::string& info) = 0;
  // One buffer per tensor, in tensor order, or an empty vector on any failure.
  virtual std::vector<std::shared_ptr<IImageBuffer>> RecoverImageBuffers(
      const std::string& info, const std::vector<std::shared_ptr<SharedMemoryTensor>>& tensors) = 0;
  virtual std::vector<std::shared_ptr<SharedMemoryTensor>> ConvertNeuralNetworkBuffers(
      const std::vector<std::shared_ptr<INeuralNetworkBuffer>>& buffers, std::string& info) = 0;
  virtual std::vector<std::shared_ptr<INeuralNetworkBuffer>> RecoverNeuralNetworkBuffers(
      const std::string& info, const std::vector<std::shared_ptr<SharedMemoryTensor>>& tensors) = 0;
};

}  // namespace krel

extern "C" KREL_EXPORT krel::ITensorUtil* GetTensorUtilForServer();

#endif  // KREL_TENSOR_UTIL_H_
