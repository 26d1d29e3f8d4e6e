// A test engine of the service type "ClientProbe": it shows a client what the
// engine side saw, so the SDK's requests can be checked from the outside.
//
// Init: fails when the configuration holds "fail"; keeps the configuration.
// Process parameters:
//   "fail"             Process returns 1
//   "touch" = PATH     creates PATH on entry (the test's sign that the call
//                      has reached the engine)
//   "sleepMs" = N      sleeps N ms before answering (at most 10000)
//   "waitFor" = PATH   waits until PATH exists (at most 20 s) before answering
//   "event" = CODE     sends an event with CODE and one region holding
//                      "event-bytes" to the listener; "eventResult" reports
//                      what the listener returned
//   "inputDescription", "outputDescription": when both are present, every byte
//                      of the one input image is inverted into the one output
//                      image (same geometry), through the server tensor utility
// Results: "inputs", "outputs" (tensor counts), "config.<key>" for every
// configuration entry, "deinits" (number of Deinit calls), "seals" (the seals
// of the first input region, from F_GET_SEALS), "listener" ("set" or "empty").
//
// Threading: the state is guarded by mutex_; the listener is called without it.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "krel/engine_sdk.h"
#include "krel/tensor_util.h"

namespace {

class ClientProbeAdapter : public krel::IEngineAdapter {
 public:
  int Init(krel::Context& configuration) override {
    if (krel::sdk::FindParam(configuration, "fail") != nullptr) return 1;
    std::lock_guard<std::mutex> lock(mutex_);
    configuration_ = configuration;
    return 0;
  }

  int Deinit() override {
    std::lock_guard<std::mutex> lock(mutex_);
    ++deinits_;
    return 0;
  }

  int RegisterListener(std::shared_ptr<krel::rpc::IRPCListener>& listener) override {
    std::lock_guard<std::mutex> lock(mutex_);
    listener_ = listener;
    return 0;
  }

  int Process(krel::Context& inPara, std::vector<std::shared_ptr<krel::SharedMemoryTensor>>& inputTensors,
              std::vector<std::shared_ptr<krel::SharedMemoryTensor>>& outputTensors, krel::Context& outPara) override {
    if (const std::string* path = krel::sdk::FindParam(inPara, "touch")) {
      int fd = ::open(path->c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
      if (fd >= 0) ::close(fd);
    }
    int sleepMs = 0;
    if (const std::string* text = krel::sdk::FindParam(inPara, "sleepMs")) {
      if (krel::sdk::ParseInt(*text, sleepMs) && sleepMs > 0 && sleepMs <= 10000) {
        std::this_thread::sleep_for(std::chrono::milliseconds(sleepMs));
      }
    }
    if (const std::string* path = krel::sdk::FindParam(inPara, "waitFor")) {
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (::access(path->c_str(), F_OK) != 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
    if (krel::sdk::FindParam(inPara, "fail") != nullptr) return 1;

    krel::Context configuration;
    std::shared_ptr<krel::rpc::IRPCListener> listener;
    int deinits = 0;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      configuration = configuration_;
      listener = listener_;
      deinits = deinits_;
    }
    outPara.paramMap["inputs"] = std::to_string(inputTensors.size());
    outPara.paramMap["outputs"] = std::to_string(outputTensors.size());
    outPara.paramMap["deinits"] = std::to_string(deinits);
    outPara.paramMap["listener"] = listener ? "set" : "empty";
    for (const auto& entry : configuration.paramMap) outPara.paramMap["config." + entry.first] = entry.second;
    if (!inputTensors.empty()) {
      krel::NativeHandle handle;
      inputTensors[0]->GetHandle(handle);
      outPara.paramMap["seals"] = std::to_string(::fcntl(handle.fd, F_GET_SEALS));
    }

    const std::string* inputInfo = krel::sdk::FindParam(inPara, "inputDescription");
    const std::string* outputInfo = krel::sdk::FindParam(inPara, "outputDescription");
    if (inputInfo != nullptr && outputInfo != nullptr) {
      auto inputs = GetTensorUtilForServer()->RecoverImageBuffers(*inputInfo, inputTensors);
      auto outputs = GetTensorUtilForServer()->RecoverImageBuffers(*outputInfo, outputTensors);
      if (inputs.size() != 1 || outputs.size() != 1) return 1;
      if (inputs[0]->ByteSize() != outputs[0]->ByteSize() || inputs[0]->Stride() != outputs[0]->Stride()) return 1;
      const uint8_t* from = inputs[0]->Data();
      uint8_t* to = outputs[0]->Data();
      for (size_t i = 0; i < inputs[0]->ByteSize(); ++i) to[i] = static_cast<uint8_t>(~from[i]);
      outPara.paramMap["inverted"] = std::to_string(inputs[0]->ByteSize());
    }

    if (const std::string* code = krel::sdk::FindParam(inPara, "event")) {
      int eventCode = 0;
      if (!krel::sdk::ParseInt(*code, eventCode)) return 1;
      int result = -100;  // no listener
      if (listener) {
        static const char kBytes[] = "event-bytes";
        int fd = ::memfd_create("probe-event", MFD_CLOEXEC);
        if (fd < 0 || ::write(fd, kBytes, sizeof(kBytes) - 1) != static_cast<ssize_t>(sizeof(kBytes) - 1)) {
          if (fd >= 0) ::close(fd);
          return 1;
        }
        krel::rpc::RpcHandle handle;
        handle.fd = fd;
        handle.size = sizeof(kBytes) - 1;
        // The engine keeps its own descriptor; the host sends a duplicate.
        result = listener->OnEvent(eventCode, {handle});
        ::close(fd);
      }
      outPara.paramMap["eventResult"] = std::to_string(result);
    }
    return 0;
  }

 private:
  std::mutex mutex_;
  krel::Context configuration_ KREL_GUARDED_BY(mutex_);
  std::shared_ptr<krel::rpc::IRPCListener> listener_ KREL_GUARDED_BY(mutex_);
  int deinits_ KREL_GUARDED_BY(mutex_) = 0;
};

}  // namespace

KREL_DEFINE_ENGINE(ClientProbe, ClientProbeAdapter)
