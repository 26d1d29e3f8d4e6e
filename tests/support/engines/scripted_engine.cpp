// The scripted test engine: one engine library whose every call does what
// the test asks for through the Init configuration and the process
// parameters. The command tests, the host end-to-end tests and the client SDK
// tests open it with dlopen (in process, or inside a real krel-host).
//
// Service types (creator "Create_" + type):
//   Echo, HostE2E, ClientProbe  the scripted adapter; the names are the ones
//                               the suites' requests and log checks use
//   RefuseListener              the same, but RegisterListener fails
//   NullImpl                    the creator leaves the adapter empty
// ScriptedEngineLiveAdapters() counts the adapters of this library that are
// alive, so a test can see that dropping a service destroyed its adapter.
//
// Init configuration:
//   "fail"             Init fails (returns 1); any value
//   "failLog" = TEXT   with "fail": logs TEXT as an error line first
//   "throw" = TEXT     Init throws std::runtime_error(TEXT)
//   "failDeinit" = "1" the following Deinit calls fail
//   anything else is kept and reported by Process ("config.<key>")
//
// Process parameters, in the order they act:
//   "touch" = PATH     creates PATH on entry (the test's sign that the call
//                      has reached the engine)
//   "crash" = HOW      ends the process that runs the engine, right after
//                      "touch": "segv" (SIGSEGV with its default action, so
//                      no sanitizer's handler takes it), "abort", "exit"
//                      (exit(3)), "spin" (burns CPU for up to 60 s, until a
//                      CPU limit ends the process). Only for hosts that run
//                      engines in worker processes
//   "sleepMs" = N      sleeps N ms (at most 10000)
//   "waitFor" = PATH   waits until PATH exists (at most 20 s)
//   "fail"             Process fails (returns 1); any value. With "failWhy" =
//                      TEXT, outPara "error" = TEXT says why
//   "throw" = TEXT     Process throws scripted_engine::LensError(TEXT), a
//                      std::runtime_error of the engine's own
//   "op" = "increment" writes every output tensor from the input of the same
//                      index modulo the input count, each byte plus one (0xAB
//                      without inputs)
//   "op" = "upper"     writes the first input's bytes in upper case into the
//                      first output ("copied" = their number)
//   "inputDescription", "outputDescription": when both are present, every
//                      byte of the one input image is inverted into the one
//                      output image (same geometry), through the server's
//                      tensor utility ("inverted" = the byte count)
//   "slowRead" = DESC  reads the one input image (DESC: its description)
//                      through the server's tensor utility on a worker
//                      thread, one byte in 64, spread over "slowReadMs" ms
//                      (default 400, at most 10000); "mapped" = PATH is
//                      created once the buffer exists. "zeros" = the bytes
//                      read as 0, "read" = the bytes read
//   "event" = CODE     sends the kept listener an event with CODE and one
//                      region holding "event-bytes"; "eventResult" = what the
//                      listener returned, or "nolistener"
//   "quiet" = "1"      adds nothing to outPara
// Unless quiet, outPara reports the adapter's call counts ("initCount",
// "deinitCount", "processCount", "registerCount"; "deinits" is the Deinit
// count too), the tensors ("inputs", "outputs", "inputSize.<i>", "seals" =
// F_GET_SEALS of the first input), "listener" ("set" or "empty"), the kept
// configuration ("config.<key>", and "mode" = the configured mode), every
// input parameter ("in.<key>"), and "echo" = the "msg" parameter.
//
// Threading: an adapter may be called from several threads at once; its
// counters are atomic, its configuration and listener are guarded by mutex_,
// and the listener is called without it.
// Descriptors: tensors are mapped only during Process and never closed here;
// the event region is created and closed inside Process (the host sends its
// own duplicate).
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "krel/engine_sdk.h"
#include "krel/export.h"
#include "krel/tensor_util.h"

namespace scripted_engine {

// What Process throws for "throw": a type of the engine's own, whose name
// shows the server demangles what it catches.
class LensError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace scripted_engine

namespace {

std::atomic<int> g_liveAdapters{0};

using Tensors = std::vector<std::shared_ptr<krel::SharedMemoryTensor>>;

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

bool Has(const krel::Context& context, const std::string& key) { return krel::sdk::FindParam(context, key) != nullptr; }

std::string Get(const krel::Context& context, const std::string& key) {
  const std::string* value = krel::sdk::FindParam(context, key);
  return value != nullptr ? *value : std::string();
}

class ScriptedAdapter : public krel::IEngineAdapter {
 public:
  explicit ScriptedAdapter(bool refuseListener) : refuseListener_(refuseListener) { ++g_liveAdapters; }
  ~ScriptedAdapter() override { --g_liveAdapters; }

  int Init(krel::Context& configuration) override {
    ++initCount_;
    if (Has(configuration, "throw")) throw std::runtime_error(Get(configuration, "throw"));
    if (Has(configuration, "fail")) {
      if (Has(configuration, "failLog")) KREL_ENGINE_LOGE("Scripted", "%s", Get(configuration, "failLog").c_str());
      return 1;
    }
    failDeinit_ = Get(configuration, "failDeinit") == "1";
    krel::MutexLock lock(&mutex_);
    configuration_ = configuration;
    return 0;
  }

  int Deinit() override {
    ++deinitCount_;
    return failDeinit_ ? 1 : 0;
  }

  int RegisterListener(std::shared_ptr<krel::rpc::IRPCListener>& listener) override {
    ++registerCount_;
    if (refuseListener_) return 1;
    krel::MutexLock lock(&mutex_);
    listener_ = listener;
    return 0;
  }

  int Process(krel::Context& inPara, Tensors& inputTensors, Tensors& outputTensors, krel::Context& outPara) override {
    const int processCount = ++processCount_;
    Pace(inPara);
    if (Has(inPara, "throw")) throw scripted_engine::LensError(Get(inPara, "throw"));
    if (Has(inPara, "fail")) {
      if (Has(inPara, "failWhy")) outPara.paramMap["error"] = inPara.paramMap["failWhy"];
      return 1;
    }

    krel::Context configuration;
    std::shared_ptr<krel::rpc::IRPCListener> listener;
    {
      krel::MutexLock lock(&mutex_);
      configuration = configuration_;
      listener = listener_;
    }
    auto& out = outPara.paramMap;
    std::map<std::string, std::string> results;
    const std::string op = Get(inPara, "op");
    if (op == "increment" && !Increment(inputTensors, outputTensors)) return 1;
    if (op == "upper" && !Upper(inputTensors, outputTensors, results)) return 1;
    if (Has(inPara, "inputDescription") && Has(inPara, "outputDescription") &&
        !Invert(inPara, inputTensors, outputTensors, results)) {
      return 1;
    }
    if (Has(inPara, "slowRead") && !SlowRead(inPara, inputTensors, results)) return 1;
    if (Has(inPara, "event") && !SendEvent(Get(inPara, "event"), listener, results)) return 1;
    if (Get(inPara, "quiet") == "1") return 0;

    out = results;
    out["initCount"] = std::to_string(initCount_.load());
    out["deinitCount"] = std::to_string(deinitCount_.load());
    out["deinits"] = out["deinitCount"];
    out["processCount"] = std::to_string(processCount);
    out["registerCount"] = std::to_string(registerCount_.load());
    out["inputs"] = std::to_string(inputTensors.size());
    out["outputs"] = std::to_string(outputTensors.size());
    for (size_t i = 0; i < inputTensors.size(); ++i) {
      out["inputSize." + std::to_string(i)] = std::to_string(inputTensors[i]->Size());
    }
    if (!inputTensors.empty()) {
      krel::NativeHandle handle;
      inputTensors[0]->GetHandle(handle);
      out["seals"] = std::to_string(fcntl(handle.fd, F_GET_SEALS));
    }
    out["listener"] = listener ? "set" : "empty";
    for (const auto& entry : configuration.paramMap) out["config." + entry.first] = entry.second;
    if (Has(configuration, "mode")) out["mode"] = Get(configuration, "mode");
    for (const auto& entry : inPara.paramMap) out["in." + entry.first] = entry.second;
    if (Has(inPara, "msg")) out["echo"] = Get(inPara, "msg");
    return 0;
  }

 private:
  // touch, sleepMs, waitFor: what lets a test hold a call inside the engine.
  static void Pace(const krel::Context& inPara) {
    if (const std::string* path = krel::sdk::FindParam(inPara, "touch")) {
      int fd = open(path->c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
      if (fd >= 0) close(fd);
    }
    if (const std::string* how = krel::sdk::FindParam(inPara, "crash")) Crash(*how);
    int sleepMs = 0;
    if (const std::string* text = krel::sdk::FindParam(inPara, "sleepMs")) {
      if (krel::sdk::ParseInt(*text, sleepMs) && sleepMs > 0 && sleepMs <= 10000) {
        std::this_thread::sleep_for(std::chrono::milliseconds(sleepMs));
      }
    }
    if (const std::string* path = krel::sdk::FindParam(inPara, "waitFor")) {
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (access(path->c_str(), F_OK) != 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
  }

  static void Crash(const std::string& how) {
    if (how == "segv") {
      signal(SIGSEGV, SIG_DFL);
      raise(SIGSEGV);
    } else if (how == "abort") {
      std::abort();
    } else if (how == "exit") {
      std::exit(3);
    } else if (how == "spin") {
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      volatile uint64_t sum = 0;
      while (std::chrono::steady_clock::now() < deadline) sum = sum + 1;
    }
  }

  static bool Increment(const Tensors& inputs, const Tensors& outputs) {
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

  // Through the descriptors (pread/pwrite), the way real engines answer.
  static bool Upper(const Tensors& inputs, const Tensors& outputs, std::map<std::string, std::string>& results) {
    if (inputs.empty() || outputs.empty()) return false;
    krel::NativeHandle in{}, out{};
    inputs[0]->GetHandle(in);
    outputs[0]->GetHandle(out);
    std::string bytes(static_cast<size_t>(in.size), '\0');
    ssize_t n = pread(in.fd, &bytes[0], bytes.size(), 0);
    if (n < 0 || n > out.size) return false;
    for (char& c : bytes) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (pwrite(out.fd, bytes.data(), static_cast<size_t>(n), 0) != n) return false;
    results["copied"] = std::to_string(n);
    return true;
  }

  static bool Invert(const krel::Context& inPara, const Tensors& inputTensors, const Tensors& outputTensors,
                     std::map<std::string, std::string>& results) {
    auto inputs = GetTensorUtilForServer()->RecoverImageBuffers(Get(inPara, "inputDescription"), inputTensors);
    auto outputs = GetTensorUtilForServer()->RecoverImageBuffers(Get(inPara, "outputDescription"), outputTensors);
    if (inputs.size() != 1 || outputs.size() != 1) return false;
    if (inputs[0]->ByteSize() != outputs[0]->ByteSize() || inputs[0]->Stride() != outputs[0]->Stride()) return false;
    const uint8_t* from = inputs[0]->Data();
    uint8_t* to = outputs[0]->Data();
    for (size_t i = 0; i < inputs[0]->ByteSize(); ++i) to[i] = static_cast<uint8_t>(~from[i]);
    results["inverted"] = std::to_string(inputs[0]->ByteSize());
    return true;
  }

  // The way an engine hands a frame to a worker thread (as OpenCV does):
  // the buffer is read there, and joined before Process returns.
  static bool SlowRead(const krel::Context& inPara, const Tensors& inputTensors,
                       std::map<std::string, std::string>& results) {
    auto inputs = GetTensorUtilForServer()->RecoverImageBuffers(Get(inPara, "slowRead"), inputTensors);
    if (inputs.size() != 1) return false;
    if (const std::string* path = krel::sdk::FindParam(inPara, "mapped")) {
      int fd = open(path->c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
      if (fd >= 0) close(fd);
    }
    int totalMs = 400;
    if (Has(inPara, "slowReadMs") &&
        (!krel::sdk::ParseInt(Get(inPara, "slowReadMs"), totalMs) || totalMs < 0 || totalMs > 10000)) {
      return false;
    }
    constexpr size_t kSteps = 64;
    size_t zeros = 0, read = 0;
    std::thread worker([&] {
      const volatile uint8_t* bytes = inputs[0]->Data();
      const size_t size = inputs[0]->ByteSize();
      for (size_t step = 0; step < kSteps; ++step) {
        for (size_t at = size * step / kSteps; at < size * (step + 1) / kSteps; at += 64, ++read) {
          if (bytes[at] == 0) ++zeros;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(totalMs) / kSteps);
      }
    });
    worker.join();
    results["zeros"] = std::to_string(zeros);
    results["read"] = std::to_string(read);
    return true;
  }

  static bool SendEvent(const std::string& codeText, const std::shared_ptr<krel::rpc::IRPCListener>& listener,
                        std::map<std::string, std::string>& results) {
    int code = 0;
    if (!krel::sdk::ParseInt(codeText, code)) return false;
    if (!listener) {
      results["eventResult"] = "nolistener";
      return true;
    }
    static const char kBytes[] = "event-bytes";
    int fd = memfd_create("scripted-event", MFD_CLOEXEC);
    if (fd < 0 || write(fd, kBytes, sizeof(kBytes) - 1) != static_cast<ssize_t>(sizeof(kBytes) - 1)) {
      if (fd >= 0) close(fd);
      return false;
    }
    krel::rpc::RpcHandle handle;
    handle.fd = fd;
    handle.size = sizeof(kBytes) - 1;
    results["eventResult"] = std::to_string(listener->OnEvent(code, {handle}));
    close(fd);
    return true;
  }

  const bool refuseListener_;
  std::atomic<int> initCount_{0};
  std::atomic<int> deinitCount_{0};
  std::atomic<int> processCount_{0};
  std::atomic<int> registerCount_{0};
  std::atomic<bool> failDeinit_{false};
  krel::Mutex mutex_;
  krel::Context configuration_ KREL_GUARDED_BY(mutex_);
  std::shared_ptr<krel::rpc::IRPCListener> listener_ KREL_GUARDED_BY(mutex_);
};

}  // namespace

extern "C" {

KREL_EXPORT void Create_Echo(std::shared_ptr<krel::IEngineAdapter>& out) {
  out = std::make_shared<ScriptedAdapter>(false);
}

KREL_EXPORT void Create_HostE2E(std::shared_ptr<krel::IEngineAdapter>& out) {
  out = std::make_shared<ScriptedAdapter>(false);
}

KREL_EXPORT void Create_ClientProbe(std::shared_ptr<krel::IEngineAdapter>& out) {
  out = std::make_shared<ScriptedAdapter>(false);
}

KREL_EXPORT void Create_RefuseListener(std::shared_ptr<krel::IEngineAdapter>& out) {
  out = std::make_shared<ScriptedAdapter>(true);
}

KREL_EXPORT void Create_NullImpl(std::shared_ptr<krel::IEngineAdapter>& out) { out.reset(); }

KREL_EXPORT int ScriptedEngineLiveAdapters() { return g_liveAdapters.load(); }

}  // extern "C"
