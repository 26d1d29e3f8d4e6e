// An engine library that needs a function nobody defines: it is linked with
// --unresolved-symbols=ignore-all, so the link succeeds and the reference is
// left for the dynamic loader. Opened with lazy binding it would load, create
// its adapter, and end the process at the first Process (the loader's
// "symbol lookup error", exit 127); bound at load time it never loads.
//
// Service type "Unbound" (creator Create_Unbound).
#include <memory>
#include <vector>

#include "krel/engine_adapter.h"
#include "krel/export.h"

// Defined nowhere.
extern "C" int KrelLoaderTestFunctionDefinedNowhere(int value);

namespace {

class UnboundAdapter : public krel::IEngineAdapter {
 public:
  int Init(krel::Context&) override { return 0; }
  int Deinit() override { return 0; }
  int RegisterListener(std::shared_ptr<krel::rpc::IRPCListener>&) override { return 0; }
  int Process(krel::Context&, std::vector<std::shared_ptr<krel::SharedMemoryTensor>>&,
              std::vector<std::shared_ptr<krel::SharedMemoryTensor>>&, krel::Context&) override {
    return KrelLoaderTestFunctionDefinedNowhere(1);
  }
};

}  // namespace

extern "C" KREL_EXPORT void Create_Unbound(std::shared_ptr<krel::IEngineAdapter>& out) {
  out = std::make_shared<UnboundAdapter>();
}
