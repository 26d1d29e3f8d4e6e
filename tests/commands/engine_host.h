// EngineHost: drives the engine server as the host RPC framework does. It
// looks the handler up by name in the framework's registry, calls Execute
// with real memfd request regions, and hands every reply back to the
// handler's DestroyFd once the test has read it.
//
// Descriptors: request Regions are owned by the test (closed when they go);
// a Reply owns the reply handles until its destructor passes them to
// DestroyFd. Mappings: none kept; replies are read with pread.
//
// Threading: an EngineHost may be used from several threads at once (the
// handler is stateless); a Reply belongs to one thread.
#ifndef KREL_TESTS_COMMANDS_ENGINE_HOST_H_
#define KREL_TESTS_COMMANDS_ENGINE_HOST_H_

#include <dlfcn.h>

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "gtest/gtest.h"
#include "krel/client/request_builder.h"
#include "krel/platform/mutex.h"
#include "krel/platform/thread_annotations.h"
#include "krel/rpc/rpc_handler_registrar.h"
#include "krel/rpc/rpc_listener.h"
#include "krel/test/log_capture.h"
#include "krel/test/os_probe.h"

namespace krel {
namespace test {

using client::Region;
using rpc::RpcHandle;

// A handle that no command may write: a failed command's answer replaces it
// with its failure reply, a successful one with its reply (or leaves it).
constexpr RpcHandle kUntouched{-7, 7};

inline bool SameHandles(const std::vector<RpcHandle>& a, const std::vector<RpcHandle>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i].fd != b[i].fd || a[i].size != b[i].size) return false;
  }
  return true;
}

// The answer to one Execute: the result and the reply handles, which go back
// to the handler's DestroyFd when the Reply is destroyed.
class Reply {
 public:
  Reply(rpc::IRpcRequestHandler* handler, int result, std::vector<RpcHandle> outputs)
      : handler_(handler), result_(result), outputs_(std::move(outputs)) {}
  ~Reply() {
    if (handler_ != nullptr) handler_->DestroyFd(outputs_);
  }
  Reply(Reply&& other) noexcept
      : handler_(std::exchange(other.handler_, nullptr)), result_(other.result_), outputs_(std::move(other.outputs_)) {}
  Reply& operator=(Reply&&) = delete;
  Reply(const Reply&) = delete;
  Reply& operator=(const Reply&) = delete;

  int result() const { return result_; }
  const std::vector<RpcHandle>& outputs() const { return outputs_; }

  // The id in a creation's reply, or 0.
  uint64_t ServiceId() const {
    uint64_t id = 0;
    if (outputs_.size() != 1 || client::ReadServiceIdReply(outputs_[0], id) != 0) return 0;
    return id;
  }
  // The outPara of a process reply (empty if there is none).
  Context OutPara() const {
    Context out;
    if (outputs_.size() == 1) client::ReadContextReply(outputs_[0], out);
    return out;
  }
  // The reason of a failed command: what the failure reply, the answer's
  // only region, holds; "" when the answer is anything else.
  std::string Reason() const {
    std::string reason;
    if (outputs_.size() != 1 || client::ReadFailureReply(outputs_[0], reason) != 0) return std::string();
    return reason;
  }
  std::string Out(const std::string& key) const {
    Context out = OutPara();
    auto found = out.paramMap.find(key);
    return found == out.paramMap.end() ? std::string("<none>") : found->second;
  }

 private:
  rpc::IRpcRequestHandler* handler_;
  int result_;
  std::vector<RpcHandle> outputs_;
};

class EngineHost {
 public:
  EngineHost() {
    rpc::RpcHandlerCreator creator = rpc::RpcHandlerRegistry::Find(client::kEngineHandlerName);
    if (creator) handler_ = creator();
  }

  rpc::IRpcRequestHandler* handler() const { return handler_.get(); }

  Reply Execute(int pid, int command, const std::vector<RpcHandle>& inputs, std::vector<RpcHandle> outputs = {}) const {
    const int result = handler_->Execute(pid, command, inputs, outputs);
    return Reply(handler_.get(), result, std::move(outputs));
  }
  Reply Execute(int pid, int command, const Region& request, std::vector<RpcHandle> outputs = {}) const {
    return Execute(pid, command, std::vector<RpcHandle>{request.handle()}, std::move(outputs));
  }

  Reply Init(int pid, uint64_t id, const Context& configuration = {}, const std::string& type = "Echo",
             const std::string& path = TEST_ENGINE_PATH) const {
    Region request = client::BuildInitRequest(id, type, path, configuration);
    return Execute(pid, client::kEngineCommandInit, request);
  }
  Reply RegisterListener(int pid, uint64_t id, const std::string& type = "Echo",
                         const std::string& path = TEST_ENGINE_PATH) const {
    Region request = client::BuildRegisterListenerRequest(id, type, path);
    return Execute(pid, client::kEngineCommandRegisterListener, request);
  }
  Reply Process(int pid, uint64_t id, const Context& inPara = {}, const std::vector<const MemfdRegion*>& inputs = {},
                const std::vector<const MemfdRegion*>& outputs = {}) const {
    Region request = client::BuildProcessRequest(id, static_cast<uint32_t>(inputs.size()),
                                                 static_cast<uint32_t>(outputs.size()), inPara);
    std::vector<RpcHandle> handles{request.handle()};
    for (const MemfdRegion* region : inputs) handles.push_back({region->fd(), static_cast<uint32_t>(region->size())});
    for (const MemfdRegion* region : outputs) handles.push_back({region->fd(), static_cast<uint32_t>(region->size())});
    return Execute(pid, client::kEngineCommandProcess, handles);
  }
  Reply Deinit(int pid, uint64_t id) const {
    return Execute(pid, client::kEngineCommandDeinit, client::BuildServiceIdRequest(id));
  }
  Reply Destroy(int pid, uint64_t id) const {
    return Execute(pid, client::kEngineCommandDestroy, client::BuildServiceIdRequest(id));
  }

  // A new Echo service of `pid` (0 if the creation failed).
  uint64_t Create(int pid, const Context& configuration = {}) const { return Init(pid, 0, configuration).ServiceId(); }

 private:
  std::unique_ptr<rpc::IRpcRequestHandler> handler_;
};

// A client's listener that records the events an engine sends it.
class RecordingListener : public rpc::IRPCListener {
 public:
  int OnEvent(int code, const std::vector<RpcHandle>& handles) override {
    MutexLock lock(&mutex_);
    codes_.push_back(code);
    return 0;
  }
  std::vector<int> Codes() const {
    MutexLock lock(&mutex_);
    return codes_;
  }

 private:
  mutable Mutex mutex_;
  std::vector<int> codes_ KREL_GUARDED_BY(mutex_);
};

inline Context Ctx(std::initializer_list<std::pair<const std::string, std::string>> entries) {
  Context context;
  context.paramMap = entries;
  return context;
}

// printf into a string: the expected text of a log line.
__attribute__((format(printf, 1, 2))) inline std::string Fmt(const char* format, ...) {
  char text[512];
  va_list args;
  va_start(args, format);
  vsnprintf(text, sizeof(text), format, args);
  va_end(args);
  return text;
}

// The service id in the first captured line whose text starts with `prefix`
// and carries "serviceId[<id>]", or 0. Shows the id of a service whose reply
// never reached the client.
inline uint64_t IdFromLog(const LogCapture& logs, const std::string& prefix) {
  for (const LogLine& line : logs.Lines()) {
    if (line.text.compare(0, prefix.size(), prefix) != 0) continue;
    const size_t at = line.text.find("serviceId[");
    if (at == std::string::npos) continue;
    return std::strtoull(line.text.c_str() + at + 10, nullptr, 10);
  }
  return 0;
}

// Live adapters of the test engine, read from the library the server opened.
inline int LiveAdapters() {
  void* library = dlopen(TEST_ENGINE_PATH, RTLD_LAZY | RTLD_NOLOAD);
  if (library == nullptr) return 0;
  auto* count = reinterpret_cast<int (*)()>(dlsym(library, "ScriptedEngineLiveAdapters"));
  const int live = count != nullptr ? count() : -1;
  dlclose(library);
  return live;
}

// A pid no other test uses, so tests that share one server never meet.
inline int NewPid() {
  static std::atomic<int> next{4000};
  return next++;
}

// Each test: a host with its own handler, a client pid of its own, and every
// log line captured.
class CommandTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_NE(host_.handler(), nullptr) << "engine_rpc_handle is not registered"; }

  EngineHost host_;
  LogCapture logs_;
  const int pid_ = NewPid();
};

}  // namespace test
}  // namespace krel

#endif  // KREL_TESTS_COMMANDS_ENGINE_HOST_H_
