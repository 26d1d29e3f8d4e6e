// A test engine whose adapters cannot be constructed: the creators that
// KREL_DEFINE_ENGINE writes must catch what the constructor throws and leave
// the caller's pointer empty.
#include <new>
#include <stdexcept>

#include "krel/engine_sdk.h"

namespace {

class Unconstructible : public krel::IEngineAdapter {
 public:
  int Init(krel::Context&) override { return 0; }
  int Deinit() override { return 0; }
  int RegisterListener(std::shared_ptr<krel::rpc::IRPCListener>&) override { return 0; }
  int Process(krel::Context&, std::vector<std::shared_ptr<krel::SharedMemoryTensor>>&,
              std::vector<std::shared_ptr<krel::SharedMemoryTensor>>&, krel::Context&) override {
    return 0;
  }
};

class OutOfMemoryAdapter : public Unconstructible {
 public:
  OutOfMemoryAdapter() { throw std::bad_alloc(); }
};

class FailingAdapter : public Unconstructible {
 public:
  FailingAdapter() { throw std::runtime_error("constructor failed"); }
};

class ThrowingIntAdapter : public Unconstructible {
 public:
  ThrowingIntAdapter() { throw 42; }
};

}  // namespace

// Marked visible, yet kept out of the dynamic symbol table by the engine
// version script.
extern "C" __attribute__((visibility("default"))) int ThrowingEngineVisibleHelper() { return 1; }

KREL_DEFINE_ENGINE(OutOfMemory, OutOfMemoryAdapter)
KREL_DEFINE_ENGINE(Failing, FailingAdapter)
KREL_DEFINE_ENGINE(ThrowingInt, ThrowingIntAdapter)
// One library may serve several types; a working one beside the others.
KREL_DEFINE_ENGINE(Working, Unconstructible)
