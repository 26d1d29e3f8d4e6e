#include "krelengineserver/tensor_util/server/engine_server_tensor_util.h"

#include <cstdint>
#include <cstring>
#include <functional>
#include <iterator>
#include <utility>

#include "krel/buffer/buffer_factory.h"
#include "krel/buffer/fault_guard.h"
#include "krel/protocol/engine_command_items.h"
#include "krel/protocol/serialize_util.h"
#include "krelengineserver/common/engine_log.h"

namespace krel {

namespace {

// Reads a description string ("tensorNum": uint32 count, then "tensorInfo":
// count records of sizeof(Record) bytes) and makes one buffer per tensor with
// `create`, appending to `buffers`. Returns the reader's error text, empty on
// success; on failure `buffers` may hold the buffers made so far, and the
// caller drops them.
//
// The reader refuses a "tensorInfo" length other than tensors.size() records
// before the receiving function runs; that function then insists that the
// count names exactly that many tensors, so every record it reads lies inside
// the item's bytes.
template <typename Record, typename Buffer, typename Create>
std::string ReadDescription(const std::string& info, const std::vector<std::shared_ptr<SharedMemoryTensor>>& tensors,
                            const char* creatorName, const Create& create,
                            std::vector<std::shared_ptr<Buffer>>& buffers) {
  uint32_t count = 0;
  const ItemSetter receive = [&](const char* source, unsigned int size) -> int {
    // The second test only matters if the item size below wrapped around for
    // a tensor list beyond 2^32 bytes of records; it keeps the loop inside
    // the bytes the reader vouched for.
    if (count != tensors.size() || static_cast<uint64_t>(count) * sizeof(Record) > size) {
      KREL_LOGE("tensor info num not match");
      return -1;
    }
    buffers.reserve(count);
    for (uint32_t i = 0; i < count; ++i) {
      const Record* record = reinterpret_cast<const Record*>(source + static_cast<size_t>(i) * sizeof(Record));
      std::shared_ptr<Buffer> buffer = create(tensors[i], record);
      if (!buffer) {
        KREL_LOGE("%s is nullptr.", creatorName);
        return -1;
      }
      buffers.push_back(std::move(buffer));
    }
    return 0;
  };
  const std::vector<DeserializeItem> items =
      TensorDescriptionReadItems(&count, static_cast<uint32_t>(tensors.size() * sizeof(Record)), &receive);
  return SerializeUtil::DeserializeFromBuffer(items, info.data(), static_cast<unsigned int>(info.size()));
}

}  // namespace

std::vector<std::shared_ptr<SharedMemoryTensor>> EngineServerTensorUtil::ConvertImageBuffers(
    const std::vector<std::shared_ptr<IImageBuffer>>& buffers, std::string& info) {
  KREL_LOGE("ConvertImageBuffers failed, not supported in server side");
  return {};
}

std::vector<std::shared_ptr<SharedMemoryTensor>> EngineServerTensorUtil::ConvertNeuralNetworkBuffers(
    const std::vector<std::shared_ptr<INeuralNetworkBuffer>>& buffers, std::string& info) {
  KREL_LOGE("ConvertNeuralNetworkBuffers failed, not supported in server side");
  return {};
}

std::vector<std::shared_ptr<IImageBuffer>> EngineServerTensorUtil::RecoverImageBuffers(
    const std::string& info, const std::vector<std::shared_ptr<SharedMemoryTensor>>& tensors) {
  std::vector<std::shared_ptr<IImageBuffer>> buffers;
  auto create = [this](const std::shared_ptr<SharedMemoryTensor>& tensor, const ImageBufferSerializeInfo* record) {
    return CreateImageBufferFromMemoryTensor(tensor, record);
  };
  std::string error =
      ReadDescription<ImageBufferSerializeInfo>(info, tensors, "CreateImageBufferFromMemoryTensor", create, buffers);
  if (!error.empty()) {
    KREL_LOGE("DeserializeFromBuffer failed, %s", error.c_str());
    buffers.clear();
  }
  return buffers;
}

std::vector<std::shared_ptr<INeuralNetworkBuffer>> EngineServerTensorUtil::RecoverNeuralNetworkBuffers(
    const std::string& info, const std::vector<std::shared_ptr<SharedMemoryTensor>>& tensors) {
  std::vector<std::shared_ptr<INeuralNetworkBuffer>> buffers;
  auto create = [this](const std::shared_ptr<SharedMemoryTensor>& tensor,
                       const NeuralNetworBufferSerializeInfo* record) {
    return CreateNeuralNetworkBufferFromMemoryTensor(tensor, record);
  };
  std::string error = ReadDescription<NeuralNetworBufferSerializeInfo>(
      info, tensors, "CreateNeuralNetworkBufferFromMemoryTensor", create, buffers);
  if (!error.empty()) {
    KREL_LOGE("DeserializeFromBuffer failed, %s", error.c_str());
    buffers.clear();
  }
  return buffers;
}

std::shared_ptr<IImageBuffer> EngineServerTensorUtil::CreateImageBufferFromMemoryTensor(
    const std::shared_ptr<SharedMemoryTensor>& memoryTensor, const ImageBufferSerializeInfo* info) {
  if (info == nullptr || !memoryTensor) {
    KREL_LOGE("CreateImageBufferFromMemoryTensor info or memoryTensor is nullptr");
    return nullptr;
  }
  NativeHandle handle{0, 0, 0};
  if (memoryTensor->GetHandle(handle) != 0) {
    KREL_LOGE("CreateImageBufferFromMemoryTensor memoryTensor GetHandle failed");
    return nullptr;
  }
  // Records sit inside the description string at whatever alignment the
  // client's layout gives them; copy instead of dereferencing in place.
  ImageBufferSerializeInfo record;
  std::memcpy(&record, info, sizeof(record));
  std::shared_ptr<IImageBuffer> buffer;
  (void)KREL_CreateImageBufferFromHandle(handle, record.width, record.height, record.stride, record.format,
                                         record.offset, record.reserved, buffer);
  return buffer;
}

std::shared_ptr<INeuralNetworkBuffer> EngineServerTensorUtil::CreateNeuralNetworkBufferFromMemoryTensor(
    const std::shared_ptr<SharedMemoryTensor>& memoryTensor, const NeuralNetworBufferSerializeInfo* info) {
  if (info == nullptr || !memoryTensor) {
    KREL_LOGE("CreateNeuralNetworkBufferFromMemoryTensor info or memoryTensor is nullptr");
    return nullptr;
  }
  NativeHandle handle{0, 0, 0};
  if (memoryTensor->GetHandle(handle) != 0) {
    KREL_LOGE("CreateNeuralNetworkBufferFromMemoryTensor memoryTensor GetHandle failed");
    return nullptr;
  }
  NeuralNetworBufferSerializeInfo record;
  std::memcpy(&record, info, sizeof(record));
  const std::vector<int32_t> shape(std::begin(record.shape), std::end(record.shape));
  std::shared_ptr<INeuralNetworkBuffer> buffer;
  (void)KREL_CreateNeuralNetworkBufferFromHandle(handle, shape, record.elementType, buffer);
  return buffer;
}

int FindShrunkTensor(const std::vector<std::shared_ptr<SharedMemoryTensor>>& tensors, uint64_t mark) {
  for (size_t i = 0; i < tensors.size(); ++i) {
    NativeHandle handle{0, 0, 0};
    if (tensors[i] && tensors[i]->GetHandle(handle) == 0 && KREL_RegionFaultedSince(handle.fd, mark) == 1) {
      return static_cast<int>(i);
    }
  }
  return -1;
}

}  // namespace krel

// The instance is never destroyed: engines may still hold the pointer while
// the process exits, and the utility has no state worth tearing down.
extern "C" KREL_EXPORT krel::ITensorUtil* GetTensorUtilForServer() {
  static krel::ITensorUtil* const instance = new krel::EngineServerTensorUtil();
  return instance;
}
