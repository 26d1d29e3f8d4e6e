// The smallest engine an author outside the tree writes: it only has to
// compile and link against the installed engine headers (which bring in the
// platform's lock and status types) and the shared server library.
#include <memory>
#include <vector>

#include "krel/engine_sdk.h"

namespace {

class ConsumerAdapter : public krel::IEngineAdapter {
 public:
  int Init(krel::Context&) override {
    krel::MutexLock lock(&mu_);
    ++inits_;
    return 0;
  }
  int Process(krel::Context&, std::vector<std::shared_ptr<krel::SharedMemoryTensor>>&,
              std::vector<std::shared_ptr<krel::SharedMemoryTensor>>&, krel::Context& outPara) override {
    outPara.paramMap["consumer"] = "yes";
    return 0;
  }
  int RegisterListener(std::shared_ptr<krel::rpc::IRPCListener>&) override { return 0; }
  int Deinit() override { return 0; }

 private:
  krel::Mutex mu_;
  int inits_ KREL_GUARDED_BY(mu_) = 0;
};

}  // namespace

KREL_DEFINE_ENGINE(Consumer, ConsumerAdapter)
