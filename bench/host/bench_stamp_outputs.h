// StampOutputs: what the host benchmarks' engines (BenchEcho, BenchTouch) do
// to a call's output: kStamp at the start of every output tensor, written
// through the tensor's descriptor with pwrite (the region is never mapped),
// and the number stamped under kStampedKey in the output Context.
//
// Threading: stateless; calls may run at the same time. Descriptors: the
// tensors' descriptors belong to the request; nothing here opens or closes
// any.
#ifndef KREL_BENCH_HOST_BENCH_STAMP_OUTPUTS_H_
#define KREL_BENCH_HOST_BENCH_STAMP_OUTPUTS_H_

#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "bench_echo_stamp.h"
#include "krel/context.h"
#include "krel/native_handle.h"
#include "krel/tensor.h"

namespace krel_bench {

// 0 when every output tensor was stamped (and outPara says how many); 1 when
// a tensor has no usable descriptor or the write fell short.
inline int StampOutputs(const std::vector<std::shared_ptr<krel::SharedMemoryTensor>>& outputTensors,
                        krel::Context& outPara) {
  for (const std::shared_ptr<krel::SharedMemoryTensor>& tensor : outputTensors) {
    krel::NativeHandle handle;
    if (tensor == nullptr || tensor->GetHandle(handle) != 0 || handle.size < 0) return 1;
    // A region smaller than the stamp gets as much of it as fits.
    const size_t length =
        static_cast<size_t>(handle.size) < kStampLength ? static_cast<size_t>(handle.size) : kStampLength;
    if (length > 0 && pwrite(handle.fd, kStamp, length, 0) != static_cast<ssize_t>(length)) return 1;
  }
  outPara.paramMap[kStampedKey] = std::to_string(outputTensors.size());
  return 0;
}

}  // namespace krel_bench

#endif  // KREL_BENCH_HOST_BENCH_STAMP_OUTPUTS_H_
