// Tensor description strings, client side: the bytes an engine hands to the
// server tensor utility (RecoverImageBuffers / RecoverNeuralNetworkBuffers)
// together with the memory tensors of a process request.
//
// A description is an item buffer of two items:
//   "tensorNum"   4 bytes: uint32 count of records, host (little-endian) order
//   "tensorInfo"  count records back to back, no padding: 24-byte
//                 ImageBufferSerializeInfo or 20-byte
//                 NeuralNetworBufferSerializeInfo (krel/tensor_util.h), one
//                 per tensor, in tensor order
// i.e. 04 00 00 00 | count | L | records | 40 E2 01 00, where L = count x the
// record size. The record integers are documented in krel/buffer/image_buffer.h
// and krel/buffer/neural_network_buffer.h.
//
// Stateless and thread-safe; nothing here owns a descriptor or a mapping.
#ifndef KREL_CLIENT_TENSOR_DESCRIPTION_H_
#define KREL_CLIENT_TENSOR_DESCRIPTION_H_

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "krel/buffer/image_buffer.h"
#include "krel/buffer/neural_network_buffer.h"
#include "krel/tensor_util.h"

namespace krel {
namespace client {

// An image record; `stride` 0 means tightly packed rows (width x bytes per
// pixel of `format`).
ImageBufferSerializeInfo MakeImageRecord(int32_t width, int32_t height, PixelFormat format, int32_t stride = 0,
                                         int32_t offset = 0);

// A neural-network record.
NeuralNetworBufferSerializeInfo MakeNeuralNetworkRecord(ElementType type, const std::array<int32_t, 4>& shape);

// Writes the description of `records` into `info`: 0 success, 1 when the
// records do not fit in one description (more than 4 GiB); `info` is then
// left as it was. The records are copied bit for bit; checking them is the
// buffer library's work on the server.
int BuildImageTensorDescription(const std::vector<ImageBufferSerializeInfo>& records, std::string& info);
int BuildNeuralNetworkTensorDescription(const std::vector<NeuralNetworBufferSerializeInfo>& records, std::string& info);

}  // namespace client
}  // namespace krel

#endif  // KREL_CLIENT_TENSOR_DESCRIPTION_H_
