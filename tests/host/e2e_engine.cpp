// A test engine of the service type "HostE2E", for the end-to-end tests of
// krel-host with the real engine server library.
//
// Init: fails when the configuration holds "fail"; keeps "mode".
// Process: outPara "echo" = inPara "msg", "mode" = the configured mode,
// "deinits" = Deinit calls so far. With one input and one output tensor it
// writes the input's bytes in upper case into the output region ("copied" =
// their number): through the descriptors, the way real engines answer. With
// "event" = CODE it calls the registered listener ("eventResult").
#include <unistd.h>

#include <cctype>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "krel/engine_sdk.h"

namespace {

class HostE2EAdapter : public krel::IEngineAdapter {
 public:
  int Init(krel::Context& configuration) override {
    if (krel::sdk::FindParam(configuration, "fail") != nullptr) return 1;
    std::lock_guard<std::mutex> lock(mutex_);
    const std::string* mode = krel::sdk::FindParam(configuration, "mode");
    mode_ = mode != nullptr ? *mode : "";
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

  int Process(krel::Context& inPara, std::vector<std::shared_ptr<krel::SharedMemoryTensor>>& inputs,
              std::vector<std::shared_ptr<krel::SharedMemoryTensor>>& outputs, krel::Context& outPara) override {
    std::shared_ptr<krel::rpc::IRPCListener> listener;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      outPara.paramMap["mode"] = mode_;
      outPara.paramMap["deinits"] = std::to_string(deinits_);
      listener = listener_;
    }
    if (const std::string* msg = krel::sdk::FindParam(inPara, "msg")) outPara.paramMap["echo"] = *msg;
    if (inputs.size() == 1 && outputs.size() == 1) {
      krel::NativeHandle in{}, out{};
      inputs[0]->GetHandle(in);
      outputs[0]->GetHandle(out);
      std::string bytes(static_cast<size_t>(in.size), '\0');
      ssize_t n = pread(in.fd, &bytes[0], bytes.size(), 0);
      if (n < 0 || n > out.size) return 1;
      for (char& c : bytes) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      if (pwrite(out.fd, bytes.data(), static_cast<size_t>(n), 0) != n) return 1;
      outPara.paramMap["copied"] = std::to_string(n);
    }
    int code = 0;
    if (const std::string* event = krel::sdk::FindParam(inPara, "event")) {
      if (!krel::sdk::ParseInt(*event, code)) return 1;
      outPara.paramMap["eventResult"] = listener ? std::to_string(listener->OnEvent(code, {})) : "no listener";
    }
    return 0;
  }

 private:
  std::mutex mutex_;
  std::string mode_ KREL_GUARDED_BY(mutex_);
  int deinits_ KREL_GUARDED_BY(mutex_) = 0;
  std::shared_ptr<krel::rpc::IRPCListener> listener_ KREL_GUARDED_BY(mutex_);
};

}  // namespace

KREL_DEFINE_ENGINE(HostE2E, HostE2EAdapter)
