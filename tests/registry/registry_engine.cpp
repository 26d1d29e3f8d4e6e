// A test engine library for the registry. Its creators:
//   Create_Probe  a probe adapter;
//   Create_       the creator of the empty service type;
//   Create_Empty  stores nothing, leaving the pointer as it got it.
// A probe adapter answers Query with the library's name and the creator that
// made it, and logs its destruction (tag "TEST") so tests can see the order in
// which the server drops things. RegistryEngineLiveAdapters counts the probe
// adapters alive in this library.
#include <atomic>
#include <memory>
#include <string>

#include "krel/engine_adapter.h"
#include "krel/export.h"
#include "krel/platform/ai_log.h"

namespace {

std::atomic<int> gLiveAdapters{0};

class ProbeAdapter : public krel::IEngineAdapter {
 public:
  explicit ProbeAdapter(std::string creator) : creator_(std::move(creator)) { gLiveAdapters.fetch_add(1); }
  ~ProbeAdapter() override {
    gLiveAdapters.fetch_sub(1);
    AI_Log_Print(AI_LOG_LEVEL_INFO, "TEST", "adapter destroyed");
  }

  int Init(krel::Context&) override { return 0; }
  int Query(krel::Context& description) override {
    description.paramMap["library"] = REGISTRY_ENGINE_NAME;
    description.paramMap["creator"] = creator_;
    return 0;
  }
  int Deinit() override { return 0; }
  int RegisterListener(std::shared_ptr<krel::rpc::IRPCListener>&) override { return 0; }
  int Process(krel::Context&, std::vector<std::shared_ptr<krel::SharedMemoryTensor>>&,
              std::vector<std::shared_ptr<krel::SharedMemoryTensor>>&, krel::Context&) override {
    return 0;
  }

 private:
  std::string creator_;
};

}  // namespace

extern "C" KREL_EXPORT void Create_Probe(std::shared_ptr<krel::IEngineAdapter>& out) {
  out = std::make_shared<ProbeAdapter>("Create_Probe");
}

extern "C" KREL_EXPORT void Create_(std::shared_ptr<krel::IEngineAdapter>& out) {
  out = std::make_shared<ProbeAdapter>("Create_");
}

extern "C" KREL_EXPORT void Create_Empty(std::shared_ptr<krel::IEngineAdapter>&) {}

extern "C" KREL_EXPORT int RegistryEngineLiveAdapters() { return gLiveAdapters.load(); }
