// BenchEcho engine (service type "BenchEcho"): the trivial engine of the host
// benchmarks. Process stamps kStamp at the start of every output tensor and
// sets one key in the output Context, and does nothing else, so that what a
// benchmark measures is the road of the call and not the engine's work.
//
//   outPara "stamped"   the number of output tensors stamped, in decimal
//
// Service type "BenchSlowCreate" (below) is the same engine behind a slow
// creator.
//
// The stamp goes through the tensor's descriptor with pwrite: the engine
// never maps a region, so a 24 MiB frame costs it what a 64 KiB one does, as
// with any engine that touches only a few bytes of its output.
//
// Threading: the adapter has no state; calls may run at the same time.
// Ownership: the tensors' descriptors belong to the request; nothing here
// opens or closes any.
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench_echo_stamp.h"
#include "bench_stamp_outputs.h"
#include "krel/engine_adapter.h"
#include "krel/engine_sdk.h"
#include "krel/native_handle.h"

namespace bench_echo {

class BenchEchoAdapter : public krel::IEngineAdapter {
 public:
  int Init(krel::Context& /*configuration*/) override { return 0; }
  int Deinit() override { return 0; }
  int RegisterListener(std::shared_ptr<krel::rpc::IRPCListener>& /*listener*/) override { return 0; }

  int Process(krel::Context& /*inPara*/, std::vector<std::shared_ptr<krel::SharedMemoryTensor>>& /*inputTensors*/,
              std::vector<std::shared_ptr<krel::SharedMemoryTensor>>& outputTensors, krel::Context& outPara) override {
    return krel_bench::StampOutputs(outputTensors, outPara);
  }
};

}  // namespace bench_echo

KREL_DEFINE_ENGINE(BenchEcho, bench_echo::BenchEchoAdapter)

// Service type "BenchSlowCreate": the same adapter from a creator that takes
// kSlowCreateMs first, as an engine that loads a model in its creator does.
// The loading series measures the calls of other clients meanwhile.
extern "C" __attribute__((visibility("default"))) void Create_BenchSlowCreate(
    std::shared_ptr<::krel::IEngineAdapter>& out) {
  std::this_thread::sleep_for(std::chrono::milliseconds(krel_bench::kSlowCreateMs));
  ::krel::sdk::CreateAdapter<bench_echo::BenchEchoAdapter>(out);
}
