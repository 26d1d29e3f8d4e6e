// BenchTouch engine (service type "BenchTouch"): the light engine of the host
// benchmarks that reads its frame in place. Process makes the input image
// buffer from "inputDescription" through the server's tensor utility (the
// buffer library maps the region, or reuses the mapping it kept), reads one
// byte of every page of it, stamps kStamp at the start of every output tensor
// with pwrite and sets one key in the output Context:
//
//   outPara "stamped"   the number of output tensors stamped, in decimal
//   outPara "sum"       the bytes read, added up (so the reads are not optimised away)
//
// Threading: no state; calls may run at the same time. Ownership: the
// tensors' descriptors belong to the request.
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "bench_stamp_outputs.h"
#include "krel/engine_adapter.h"
#include "krel/engine_sdk.h"
#include "krel/native_handle.h"
#include "krel/tensor_util.h"

namespace bench_touch {

class BenchTouchAdapter : public krel::IEngineAdapter {
 public:
  int Init(krel::Context& /*configuration*/) override { return 0; }
  int Deinit() override { return 0; }
  int RegisterListener(std::shared_ptr<krel::rpc::IRPCListener>& /*listener*/) override { return 0; }

  int Process(krel::Context& inPara, std::vector<std::shared_ptr<krel::SharedMemoryTensor>>& inputTensors,
              std::vector<std::shared_ptr<krel::SharedMemoryTensor>>& outputTensors, krel::Context& outPara) override {
    const std::string* description = krel::sdk::FindParam(inPara, "inputDescription");
    if (description == nullptr) return 1;
    auto images = GetTensorUtilForServer()->RecoverImageBuffers(*description, inputTensors);
    if (images.size() != 1) return 1;
    const volatile uint8_t* bytes = images[0]->Data();
    uint64_t sum = 0;
    for (size_t at = 0; at < images[0]->ByteSize(); at += 4096) sum += bytes[at];
    if (krel_bench::StampOutputs(outputTensors, outPara) != 0) return 1;
    outPara.paramMap["sum"] = std::to_string(sum);
    return 0;
  }
};

}  // namespace bench_touch

KREL_DEFINE_ENGINE(BenchTouch, bench_touch::BenchTouchAdapter)
