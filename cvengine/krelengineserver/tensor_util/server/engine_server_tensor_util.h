// EngineServerTensorUtil: the server's ITensorUtil. It rebuilds image and
// neural-network buffers from the memory tensors of a process request and a
// description string; the opposite direction is the client's work and is
// refused here.
//
// Stateless: every call works on its arguments and locals only, so the one
// instance (GetTensorUtilForServer) is shared by all engines and threads.
//
// Ownership: the memory tensors are only read (their handle values); their
// descriptors stay with the RPC handles of the request. Each returned buffer
// maps its tensor's region and belongs to the caller; the buffer library
// unmaps it with the last reference, unless its mapping cache keeps it for
// the client's next call (krel/buffer/mapping_cache.h: on the thread of a
// process command, regions sealed against shrinking and growing), and never
// closes the descriptor. A
// region that is not sealed against shrinking is mapped under the buffer
// library's fault guard (krel/buffer/fault_guard.h): when its client shrinks
// it, the buffer reads zeros and FindShrunkTensor tells the server.
#ifndef KREL_KRELENGINESERVER_TENSOR_UTIL_SERVER_ENGINE_SERVER_TENSOR_UTIL_H_
#define KREL_KRELENGINESERVER_TENSOR_UTIL_SERVER_ENGINE_SERVER_TENSOR_UTIL_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "krel/tensor_util.h"

namespace krel {

class EngineServerTensorUtil : public ITensorUtil {
 public:
  EngineServerTensorUtil() = default;
  ~EngineServerTensorUtil() override = default;

  // Not supported on the server: log and return an empty vector; neither
  // argument is touched.
  std::vector<std::shared_ptr<SharedMemoryTensor>> ConvertImageBuffers(
      const std::vector<std::shared_ptr<IImageBuffer>>& buffers, std::string& info) override;
  std::vector<std::shared_ptr<SharedMemoryTensor>> ConvertNeuralNetworkBuffers(
      const std::vector<std::shared_ptr<INeuralNetworkBuffer>>& buffers, std::string& info) override;

  // One buffer per tensor, in tensor order, or an empty vector: any failure,
  // even one found after every buffer was made, releases them all.
  std::vector<std::shared_ptr<IImageBuffer>> RecoverImageBuffers(
      const std::string& info, const std::vector<std::shared_ptr<SharedMemoryTensor>>& tensors) override;
  std::vector<std::shared_ptr<INeuralNetworkBuffer>> RecoverNeuralNetworkBuffers(
      const std::string& info, const std::vector<std::shared_ptr<SharedMemoryTensor>>& tensors) override;

  // One buffer from one tensor and its record, or an empty pointer. `info`
  // may point into a description string at any alignment.
  std::shared_ptr<IImageBuffer> CreateImageBufferFromMemoryTensor(
      const std::shared_ptr<SharedMemoryTensor>& memoryTensor, const ImageBufferSerializeInfo* info);
  std::shared_ptr<INeuralNetworkBuffer> CreateNeuralNetworkBufferFromMemoryTensor(
      const std::shared_ptr<SharedMemoryTensor>& memoryTensor, const NeuralNetworBufferSerializeInfo* info);
};

// The index of the first of `tensors` whose region a guarded mapping saw
// shrink after `mark` (KREL_RegionFaultMark, taken before the call), on any
// thread of the process, or -1 when none did. Thread-safe.
int FindShrunkTensor(const std::vector<std::shared_ptr<SharedMemoryTensor>>& tensors, uint64_t mark);

}  // namespace krel

#endif  // KREL_KRELENGINESERVER_TENSOR_UTIL_SERVER_ENGINE_SERVER_TENSOR_UTIL_H_
