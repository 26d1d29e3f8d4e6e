// Engines that break one rule of the engine contract each, for the tests of
// `krel check-engine`. One source, one library per fault (the build defines
// which), each built like an engine outside the tree (krel_add_engine)
// except the one that exports too much.
//
// Without a fault the engine is correct: Init takes any configuration,
// Process reads one input image through the server's tensor utility and
// answers "sum", the sum of its bytes; it fails without a description, with a
// tensor that does not match it, and before Init or after Deinit.
//
// Faults (compile definitions):
//   FAULTY_LEAK_FD        Process duplicates its input's descriptor and never
//                         closes the copy: one descriptor more per call
//   FAULTY_LEAK_MAP       Process maps a page of its input's region itself and
//                         never unmaps it: one memfd mapping more per call, no
//                         descriptor
//   FAULTY_LEAK_PIPE      Process makes a pipe and never closes it: two
//                         descriptors more per call, neither a memfd
//   FAULTY_CRASH          Process without "inputDescription" ends the process
//                         (SIGSEGV)
//   FAULTY_SHARED_SCRATCH the sum is added up in a member shared by every call
//                         of the adapter, so concurrent calls corrupt each
//                         other's answers (atomics: wrong, but no data race)
//   FAULTY_EXPORTS        also exports faulty_engine_extra() (and the build
//                         uses no version script)
//
// Threading: the adapter's state is an atomic flag; FAULTY_SHARED_SCRATCH is
// the deliberate exception. Descriptors: tensors' descriptors belong to the
// request, except the leaked copies of FAULTY_LEAK_FD and the pipes of
// FAULTY_LEAK_PIPE; the mappings of FAULTY_LEAK_MAP are never unmapped.
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "krel/buffer/image_buffer.h"
#include "krel/engine_adapter.h"
#include "krel/engine_sdk.h"
#include "krel/tensor_util.h"

#ifndef FAULTY_TYPE
#error "FAULTY_TYPE names the service type"
#endif

namespace {

class FaultyAdapter : public krel::IEngineAdapter {
 public:
  int Init(krel::Context&) override {
    initialised_ = true;
    return 0;
  }
  int Deinit() override {
    initialised_ = false;
    return 0;
  }
  int RegisterListener(std::shared_ptr<krel::rpc::IRPCListener>&) override { return 0; }

  int Process(krel::Context& inPara, std::vector<std::shared_ptr<krel::SharedMemoryTensor>>& inputs,
              std::vector<std::shared_ptr<krel::SharedMemoryTensor>>&, krel::Context& outPara) override {
    if (!initialised_) return 1;
    const std::string* description = krel::sdk::FindParam(inPara, "inputDescription");
#ifdef FAULTY_CRASH
    if (description == nullptr) ::raise(SIGSEGV);
#endif
    if (description == nullptr || inputs.size() != 1) return 1;
#ifdef FAULTY_LEAK_FD
    krel::NativeHandle handle;
    if (inputs[0]->GetHandle(handle) == 0) (void)::fcntl(handle.fd, F_DUPFD_CLOEXEC, 0);
#endif
#ifdef FAULTY_LEAK_MAP
    krel::NativeHandle mapped;
    if (inputs[0]->GetHandle(mapped) == 0) (void)::mmap(nullptr, 4096, PROT_READ, MAP_PRIVATE, mapped.fd, 0);
#endif
#ifdef FAULTY_LEAK_PIPE
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return 1;
#endif
    std::vector<std::shared_ptr<krel::IImageBuffer>> images =
        GetTensorUtilForServer()->RecoverImageBuffers(*description, inputs);
    if (images.size() != 1) return 1;
    const krel::IImageBuffer& image = *images[0];
#ifdef FAULTY_SHARED_SCRATCH
    std::atomic<uint64_t>& sum = scratch_;
    sum = 0;
#else
    std::atomic<uint64_t> sum{0};
#endif
    for (int32_t y = 0; y < image.Height(); ++y) {
      const uint8_t* row = image.Data() + static_cast<size_t>(y) * static_cast<size_t>(image.Stride());
      uint64_t rowSum = 0;
      for (int32_t x = 0; x < image.Width(); ++x) rowSum += row[x];
      sum += rowSum;
#ifdef FAULTY_SHARED_SCRATCH
      std::this_thread::yield();  // widens the window another call falls into
#endif
    }
    outPara.paramMap["sum"] = std::to_string(sum.load());
    return 0;
  }

 private:
  std::atomic<bool> initialised_{false};
#ifdef FAULTY_SHARED_SCRATCH
  std::atomic<uint64_t> scratch_{0};
#endif
};

}  // namespace

#ifdef FAULTY_EXPORTS
extern "C" __attribute__((visibility("default"))) int faulty_engine_extra() { return 1; }
#endif

#define FAULTY_DEFINE(type) KREL_DEFINE_ENGINE(type, FaultyAdapter)
FAULTY_DEFINE(FAULTY_TYPE)
