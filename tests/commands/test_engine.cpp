// An engine library for the command tests, opened by the server with dlopen.
//
// Types (creator "Create_" + type):
//   Echo            a working engine, steered by its Contexts (below)
//   RefuseListener  like Echo, but RegisterListener fails
//   NullImpl        the creator leaves the adapter empty
//
// Init configuration: "fail"="init" makes Init fail; "failDeinit"="1" makes
// the following Deinit calls fail.
// Process parameters: "fail"="process" makes Process fail; "quiet"="1" adds
// nothing to outPara; "event"=<code> fires the kept listener with that code;
// "op"="increment" writes every output tensor from the input of the same
// index modulo the input count, each byte plus one (0xAB without inputs).
// Unless quiet, outPara reports the adapter's call counts, the tensor counts
// and sizes, and echoes each input parameter as "in.<key>".
//
// Threading: an adapter may be called from several threads at once; its
// counters are atomic and its listener is guarded by a mutex.
// Descriptors: tensors are mapped only during Process and never closed here.
#include <sys/mman.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "krel/engine_adapter.h"
#include "krel/export.h"

namespace {

std::atomic<int> g_liveAdapters{0};

// One tensor's region mapped for the length of a Process call.
class TensorMapping {
 public:
  explicit TensorMapping(const krel::SharedMemoryTensor& tensor) {
    krel::NativeHandle handle;
    tensor.GetHandle(handle);
    if (handle.size <= 0) return;
    void* address = mmap(nullptr, static_cast<size_t>(handle.size), PROT_READ | PROT_WRITE, MAP_SHARED, handle.fd, 0);
    if (address == MAP_FAILED) return;
    bytes_ = static_cast<uint8_t*>(address);
    size_ = static_cast<size_t>(handle.size);
  }
  ~TensorMapping() {
    if (bytes_ != nullptr) munmap(bytes_, size_);
  }
  TensorMapping(const TensorMapping&) = delete;
  TensorMapping& operator=(const TensorMapping&) = delete;

  bool ok() const { return bytes_ != nullptr; }
  uint8_t* bytes() const { return bytes_; }
  size_t size() const { return size_; }

 private:
  uint8_t* bytes_ = nullptr;
  size_t size_ = 0;
};

std::string Get(const krel::Context& context, const std::string& key) {
  auto found = context.paramMap.find(key);
  return found == context.paramMap.end() ? std::string() : found->second;
}

class TestAdapter : public krel::IEngineAdapter {
 public:
  explicit TestAdapter(bool refuseListener) : refuseListener_(refuseListener) { ++g_liveAdapters; }
  ~TestAdapter() override { --g_liveAdapters; }

  int Init(krel::Context& configuration) override {
    ++initCount_;
    failDeinit_ = Get(configuration, "failDeinit") == "1";
    return Get(configuration, "fail") == "init" ? 1 : 0;
  }

  int Deinit() override {
    ++deinitCount_;
    return failDeinit_ ? 1 : 0;
  }

  int RegisterListener(std::shared_ptr<krel::rpc::IRPCListener>& listener) override {
    ++registerCount_;
    if (refuseListener_) return 1;
    std::lock_guard<std::mutex> lock(mutex_);
    listener_ = listener;
    return 0;
  }

  int Process(krel::Context& inPara, std::vector<std::shared_ptr<krel::SharedMemoryTensor>>& inputTensors,
              std::vector<std::shared_ptr<krel::SharedMemoryTensor>>& outputTensors, krel::Context& outPara) override {
    const int processCount = ++processCount_;
    if (Get(inPara, "fail") == "process") return 1;
    if (Get(inPara, "op") == "increment" && !Increment(inputTensors, outputTensors)) return 1;

    std::string eventResult;
    const std::string event = Get(inPara, "event");
    if (!event.empty()) {
      std::shared_ptr<krel::rpc::IRPCListener> listener;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        listener = listener_;
      }
      eventResult = listener ? std::to_string(listener->OnEvent(std::stoi(event), {})) : "nolistener";
    }
    if (Get(inPara, "quiet") == "1") return 0;

    auto& out = outPara.paramMap;
    out["initCount"] = std::to_string(initCount_.load());
    out["deinitCount"] = std::to_string(deinitCount_.load());
    out["processCount"] = std::to_string(processCount);
    out["registerCount"] = std::to_string(registerCount_.load());
    out["inputs"] = std::to_string(inputTensors.size());
    out["outputs"] = std::to_string(outputTensors.size());
    for (size_t i = 0; i < inputTensors.size(); ++i) {
      out["inputSize." + std::to_string(i)] = std::to_string(inputTensors[i]->Size());
    }
    if (!eventResult.empty()) out["eventResult"] = eventResult;
    for (const auto& entry : inPara.paramMap) out["in." + entry.first] = entry.second;
    return 0;
  }

 private:
  static bool Increment(const std::vector<std::shared_ptr<krel::SharedMemoryTensor>>& inputs,
                        const std::vector<std::shared_ptr<krel::SharedMemoryTensor>>& outputs) {
    for (size_t j = 0; j < outputs.size(); ++j) {
      TensorMapping output(*outputs[j]);
      if (!output.ok()) return false;
      if (inputs.empty()) {
        for (size_t k = 0; k < output.size(); ++k) output.bytes()[k] = 0xAB;
        continue;
      }
      TensorMapping input(*inputs[j % inputs.size()]);
      if (!input.ok()) return false;
      const size_t count = input.size() < output.size() ? input.size() : output.size();
      for (size_t k = 0; k < count; ++k) output.bytes()[k] = static_cast<uint8_t>(input.bytes()[k] + 1);
    }
    return true;
  }

  const bool refuseListener_;
  std::atomic<int> initCount_{0};
  std::atomic<int> deinitCount_{0};
  std::atomic<int> processCount_{0};
  std::atomic<int> registerCount_{0};
  std::atomic<bool> failDeinit_{false};
  std::mutex mutex_;
  std::shared_ptr<krel::rpc::IRPCListener> listener_;  // guarded by mutex_
};

}  // namespace

extern "C" {

KREL_EXPORT void Create_Echo(std::shared_ptr<krel::IEngineAdapter>& out) { out = std::make_shared<TestAdapter>(false); }

KREL_EXPORT void Create_RefuseListener(std::shared_ptr<krel::IEngineAdapter>& out) {
  out = std::make_shared<TestAdapter>(true);
}

KREL_EXPORT void Create_NullImpl(std::shared_ptr<krel::IEngineAdapter>& out) { out.reset(); }

// How many adapters of this library are alive: lets a test see that dropping
// a service really destroyed its adapter (and the listener it kept).
KREL_EXPORT int TestEngineLiveAdapters() { return g_liveAdapters.load(); }

}  // extern "C"
