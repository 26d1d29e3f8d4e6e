// A test engine library whose creators the test controls, to show what runs
// while a creator is slow. Its creators:
//   Create_Gated    waits until the test opens the gate (at most 60 s, then
//                   creates anyway so that a broken test cannot hang);
//   Create_Quick    creates at once;
//   Create_Sleep200 sleeps 200 ms, then creates.
// The test reaches the gate through the exported functions below, after
// opening this library itself (the server's dlopen of the same path finds
// the same object). Adapters answer Query with "library" = "slow" and count
// themselves (SlowEngineLiveAdapters).
//
// Threading: the gate is guarded by gMutex; the counters are atomic.
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "krel/engine_adapter.h"
#include "krel/export.h"
#include "krel/platform/mutex.h"
#include "krel/platform/thread_annotations.h"

namespace {

std::atomic<int> gLiveAdapters{0};
krel::Mutex gMutex;
krel::CondVar gChanged;
bool gGateOpen KREL_GUARDED_BY(gMutex) = false;
int gWaiting KREL_GUARDED_BY(gMutex) = 0;

class SlowAdapter : public krel::IEngineAdapter {
 public:
  SlowAdapter() { gLiveAdapters.fetch_add(1); }
  ~SlowAdapter() override { gLiveAdapters.fetch_sub(1); }
  int Init(krel::Context&) override { return 0; }
  int Query(krel::Context& description) override {
    description.paramMap["library"] = "slow";
    return 0;
  }
  int Deinit() override { return 0; }
  int RegisterListener(std::shared_ptr<krel::rpc::IRPCListener>&) override { return 0; }
  int Process(krel::Context&, std::vector<std::shared_ptr<krel::SharedMemoryTensor>>&,
              std::vector<std::shared_ptr<krel::SharedMemoryTensor>>&, krel::Context& out) override {
    out.paramMap["processed"] = "1";
    return 0;
  }
};

}  // namespace

extern "C" KREL_EXPORT void Create_Gated(std::shared_ptr<krel::IEngineAdapter>& out) {
  {
    krel::MutexLock lock(&gMutex);
    ++gWaiting;
    gChanged.SignalAll();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!gGateOpen && std::chrono::steady_clock::now() < deadline) gChanged.WaitUntil(&gMutex, deadline);
    --gWaiting;
    gChanged.SignalAll();
  }
  out = std::make_shared<SlowAdapter>();
}

extern "C" KREL_EXPORT void Create_Quick(std::shared_ptr<krel::IEngineAdapter>& out) {
  out = std::make_shared<SlowAdapter>();
}

extern "C" KREL_EXPORT void Create_Sleep200(std::shared_ptr<krel::IEngineAdapter>& out) {
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  out = std::make_shared<SlowAdapter>();
}

// Closes the gate: the following Create_Gated calls wait.
extern "C" KREL_EXPORT void SlowEngineCloseGate() {
  krel::MutexLock lock(&gMutex);
  gGateOpen = false;
}

extern "C" KREL_EXPORT void SlowEngineOpenGate() {
  krel::MutexLock lock(&gMutex);
  gGateOpen = true;
  gChanged.SignalAll();
}

// Waits (at most 60 s) until `count` creators wait at the gate; false if not.
extern "C" KREL_EXPORT bool SlowEngineWaitForWaiting(int count) {
  krel::MutexLock lock(&gMutex);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (gWaiting != count) {
    if (!gChanged.WaitUntil(&gMutex, deadline)) return gWaiting == count;
  }
  return true;
}

extern "C" KREL_EXPORT int SlowEngineLiveAdapters() { return gLiveAdapters.load(); }
