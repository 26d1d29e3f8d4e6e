#include "krel/client/tensor_description.h"

#include <cstdint>
#include <functional>
#include <limits>

#include "krel/protocol/engine_command_items.h"
#include "krel/protocol/serialize_util.h"

namespace krel {
namespace client {

namespace {

template <typename Record>
int BuildDescription(const std::vector<Record>& records, std::string& info) {
  // The count, the item length and the whole buffer must each fit in 32 bits.
  constexpr uint64_t kFixedBytes = 4 + (4 + 4) + 4;  // tail, "tensorNum", "tensorInfo" length
  const uint64_t recordBytes = static_cast<uint64_t>(records.size()) * sizeof(Record);
  if (recordBytes + kFixedBytes > std::numeric_limits<uint32_t>::max()) return 1;

  const uint32_t count = static_cast<uint32_t>(records.size());
  // An empty vector may have no storage; that item gets a source that writes
  // its zero bytes instead.
  const ItemSource writeNothing = [](char*, unsigned int) { return 0; };
  const std::vector<SerializeItem> list = TensorDescriptionWriteItems(&count, static_cast<uint32_t>(recordBytes),
                                                                      records.empty() ? nullptr : records.data(),
                                                                      records.empty() ? &writeNothing : nullptr);
  std::string out(SerializeUtil::CalcSerializeDataSize(list), '\0');
  if (!SerializeUtil::SerializeToBuffer(list, &out[0], static_cast<unsigned int>(out.size())).empty()) return 1;
  info.swap(out);
  return 0;
}

}  // namespace

ImageBufferSerializeInfo MakeImageRecord(int32_t width, int32_t height, PixelFormat format, int32_t stride,
                                         int32_t offset) {
  if (stride == 0) {
    // A row too long for int32 gets a stride the server refuses.
    int64_t packed = static_cast<int64_t>(width) * PixelFormatBytesPerPixel(format);
    stride = packed > std::numeric_limits<int32_t>::max() ? -1 : static_cast<int32_t>(packed);
  }
  return ImageBufferSerializeInfo{width, height, stride, static_cast<int32_t>(format), offset, 0};
}

NeuralNetworBufferSerializeInfo MakeNeuralNetworkRecord(ElementType type, const std::array<int32_t, 4>& shape) {
  return NeuralNetworBufferSerializeInfo{static_cast<int32_t>(type), {shape[0], shape[1], shape[2], shape[3]}};
}

int BuildImageTensorDescription(const std::vector<ImageBufferSerializeInfo>& records, std::string& info) {
  return BuildDescription(records, info);
}

int BuildNeuralNetworkTensorDescription(const std::vector<NeuralNetworBufferSerializeInfo>& records,
                                        std::string& info) {
  return BuildDescription(records, info);
}

}  // namespace client
}  // namespace krel
