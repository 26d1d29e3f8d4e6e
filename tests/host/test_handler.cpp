// A request handler library for the host tests: registers TEST_HANDLER_NAME
// with RpcHandlerRegistrar while it is being loaded, like the engine server
// does, and implements the commands of test_handler_protocol.h.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "krel/platform/ai_log.h"
#include "krel/platform/mutex.h"
#include "krel/platform/thread_annotations.h"
#include "krel/rpc/rpc_handler_registrar.h"
#include "test_handler_protocol.h"

#ifndef TEST_HANDLER_NAME
// The fallback applies when the build sets no name; a build that defines its own registers the
// same code under that name, which also shows up in the log line of OnClientDie.
#define TEST_HANDLER_NAME "host_test"
#endif

namespace {

using krel::rpc::IRPCListener;
using krel::rpc::RpcHandle;

// Reads at explicit offsets, so the descriptor's file position neither matters nor moves. A short
// read is continued; end of file or an error ends the loop and the string is cut to what arrived:
// a handle of size 10 over a 6-byte file gives 6 bytes.
std::string ReadRegion(const RpcHandle& handle) {
  std::string bytes(handle.size, '\0');
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = pread(handle.fd, &bytes[done], bytes.size() - done, static_cast<off_t>(done));
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  bytes.resize(done);
  return bytes;
}

// All or nothing: a region too short for a whole T reads as zero, which the caller cannot tell
// from a stored zero. T must be plain data, since the bytes are read straight over it.
template <typename T>
T ReadValue(const RpcHandle& handle, size_t offset = 0) {
  T value{};
  if (pread(handle.fd, &value, sizeof(value), static_cast<off_t>(offset)) != static_cast<ssize_t>(sizeof(value))) {
    return T{};
  }
  return value;
}

// Shared state of all handler objects of this library; the calls of every
// worker thread meet here.
struct State {
  krel::Mutex mutex;
  krel::CondVar changed;  // the gate or the barrier count changed
  std::map<int, std::string> values KREL_GUARDED_BY(mutex);
  // dropped in OnClientDie
  std::map<int, std::shared_ptr<IRPCListener>> listeners KREL_GUARDED_BY(mutex);
  // kept, to call after the client has gone
  std::map<int, std::shared_ptr<IRPCListener>> everSet KREL_GUARDED_BY(mutex);
  // Each death appends the pid and a comma: 12 and then 34 give "12,34,".
  std::string deadPids KREL_GUARDED_BY(mutex);
  bool gateOpen KREL_GUARDED_BY(mutex) = false;
  int inBarrier KREL_GUARDED_BY(mutex) = 0;
  // Atomic rather than guarded, because AddRegion and DestroyFd change it without taking the
  // mutex.
  std::atomic<int> liveOutputs{0};
};

// Created on first use and never deleted, so no destructor at process exit can pull the state away
// from a thread still inside a call.
State& Shared() {
  static State* state = new State;
  return *state;
}

class TestHandler : public krel::rpc::IRpcRequestHandler {
 public:
  int Execute(int pid, int command, const std::vector<RpcHandle>& inputs, std::vector<RpcHandle>& outputs) override {
    State& state = Shared();
    switch (command) {
      case krel::test::kEcho:
        for (const RpcHandle& input : inputs) {
          // The new region takes the size the handle declares, not the number of bytes read; if
          // fewer were read, the rest stays zero from ftruncate.
          if (!AddRegion(ReadRegion(input), input.size, outputs)) return 1;
        }
        return 0;
      case krel::test::kSleep: {
        if (inputs.empty()) return 1;
        uint32_t ms = ReadValue<uint32_t>(inputs[0]);
        const uint8_t started = 1;
        // Written before the sleep, so whoever shares the region can see that the call is under
        // way. Offset 4 lies just past the uint32 and leaves the milliseconds intact.
        if (pwrite(inputs[0].fd, &started, 1, 4) != 1) return 1;
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        return 0;
      }
      case krel::test::kFail:
        return 7;
      case krel::test::kSetState: {
        if (inputs.empty()) return 1;
        krel::MutexLock lock(&state.mutex);
        state.values[pid] = ReadRegion(inputs[0]);
        return 0;
      }
      case krel::test::kGetState: {
        std::string value;
        {
          krel::MutexLock lock(&state.mutex);
          auto it = state.values.find(pid);
          // A pid without an entry fails, while a stored empty value succeeds with a region of
          // size 0.
          if (it == state.values.end()) return 1;
          value = it->second;
        }
        return AddRegion(value, static_cast<uint32_t>(value.size()), outputs) ? 0 : 1;
      }
      case krel::test::kDeadPids: {
        std::string dead;
        {
          krel::MutexLock lock(&state.mutex);
          dead = state.deadPids;
        }
        return AddRegion(dead, static_cast<uint32_t>(dead.size()), outputs) ? 0 : 1;
      }
      case krel::test::kEmit: {
        if (inputs.empty()) return 1;
        std::shared_ptr<IRPCListener> listener;
        {
          krel::MutexLock lock(&state.mutex);
          auto it = state.listeners.find(pid);
          // The copied shared_ptr keeps the listener alive once the lock is gone, even if
          // OnClientDie erases the entry meanwhile. OnEvent then runs without the mutex, so it
          // cannot hold up other calls or deadlock by coming back into this handler.
          if (it != state.listeners.end()) listener = it->second;
        }
        if (listener == nullptr) return 2;
        // Needs the check for empty inputs above, or begin() + 1 would run past the end. The
        // descriptors are not duplicated here.
        std::vector<RpcHandle> handles(inputs.begin() + 1, inputs.end());
        return listener->OnEvent(ReadValue<int32_t>(inputs[0]), handles);
      }
      case krel::test::kEmitTo: {
        if (inputs.empty()) return 1;
        std::shared_ptr<IRPCListener> listener;
        {
          krel::MutexLock lock(&state.mutex);
          auto it = state.everSet.find(ReadValue<int32_t>(inputs[0]));
          if (it != state.everSet.end()) listener = it->second;
        }
        if (listener == nullptr) return 2;
        return listener->OnEvent(ReadValue<int32_t>(inputs[0], 4), {});
      }
      case krel::test::kCheckCloexec:
        for (const RpcHandle& input : inputs) {
          int flags = fcntl(input.fd, F_GETFD);
          if (flags < 0 || (flags & FD_CLOEXEC) == 0) return 1;
        }
        return 0;
      case krel::test::kBadOutputs:
        // Bypasses AddRegion, so liveOutputs is not raised; DestroyFd skips negative descriptors,
        // which keeps the count balanced.
        outputs.push_back(RpcHandle{-1, 4});
        return 0;
      case krel::test::kManyOutputs: {
        if (inputs.empty()) return 1;
        uint32_t count = ReadValue<uint32_t>(inputs[0]);
        for (uint32_t i = 0; i < count; ++i) {
          // The letters repeat after 26 regions: index 0 holds 'a', 25 holds 'z', 26 holds 'a'
          // again.
          if (!AddRegion(std::string(1, static_cast<char>('a' + i % 26)), 1, outputs)) return 1;
        }
        return 0;
      }
      case krel::test::kWhoAmI: {
        int32_t value = pid;
        return AddRegion(std::string(reinterpret_cast<const char*>(&value), sizeof(value)), sizeof(value), outputs) ? 0
                                                                                                                    : 1;
      }
      case krel::test::kThreadId: {
        const int32_t value = static_cast<int32_t>(gettid());
        return AddRegion(std::string(reinterpret_cast<const char*>(&value), sizeof(value)), sizeof(value), outputs) ? 0
                                                                                                                    : 1;
      }
      case krel::test::kLiveOutputs:
        return state.liveOutputs.load();
      case krel::test::kWaitGate: {
        const uint8_t entered = 1;
        // Done before the lock and the wait, so the mark appears even while the gate is closed. A
        // smaller first region is left untouched and the call still waits.
        if (!inputs.empty() && inputs[0].size >= 8 && pwrite(inputs[0].fd, &entered, 1, 4) != 1) return 1;
        // Fixed once before the loop, so wake-ups meant for others do not extend the limit.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        krel::MutexLock lock(&state.mutex);
        while (!state.gateOpen) {
          // Barrier calls signal the same condition, so a wake-up proves nothing and the gate is
          // checked again. Checking it after a failed wait too lets an opening that coincides with
          // the deadline count as success.
          if (!state.changed.WaitUntil(&state.mutex, deadline) && !state.gateOpen) return 1;
        }
        return 0;
      }
      case krel::test::kOpenGate:
      case krel::test::kCloseGate: {
        {
          krel::MutexLock lock(&state.mutex);
          state.gateOpen = command == krel::test::kOpenGate;
        }
        state.changed.SignalAll();
        return 0;
      }
      case krel::test::kBarrier: {
        if (inputs.empty()) return 1;
        const int wanted = static_cast<int>(ReadValue<uint32_t>(inputs[0]));
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        krel::MutexLock lock(&state.mutex);
        ++state.inBarrier;
        // Wakes all waiters, since each compares the count with its own number. With three calls
        // wanting 3, the third raises the count to 3, wakes the other two and passes without
        // waiting.
        state.changed.SignalAll();
        while (state.inBarrier < wanted) {
          if (!state.changed.WaitUntil(&state.mutex, deadline) && state.inBarrier < wanted) return 1;
        }
        return 0;
      }
      case krel::test::kGetEnv: {
        if (inputs.empty()) return 1;
        // The temporary string lives until the end of this statement, long enough for getenv. A
        // variable that is set but empty gives a region of size 0, not a failure.
        const char* value = std::getenv(ReadRegion(inputs[0]).c_str());
        if (value == nullptr) return 1;
        return AddRegion(value, static_cast<uint32_t>(std::strlen(value)), outputs) ? 0 : 1;
      }
      case krel::test::kThrow:
        throw std::runtime_error("test handler throws on purpose");
      default:
        return 99;
    }
  }

  void OnClientDie(int pid) override {
    State& state = Shared();
    krel::MutexLock lock(&state.mutex);
    state.values.erase(pid);
    // Only this map lets go of the listener; everSet keeps its reference, which kEmitTo relies on.
    state.listeners.erase(pid);
    state.deadPids += std::to_string(pid) + ",";
    AI_Log_Print(AI_LOG_LEVEL_INFO, "TESTHANDLER", "%s OnClientDie(%d)", TEST_HANDLER_NAME, pid);
  }

  int GetModuleID() const override { return krel::test::kTestHandlerModuleId; }

  int SetListener(int pid, const std::vector<RpcHandle>& handles, std::shared_ptr<IRPCListener> listener) override {
    // Two handles mean "refuse", so the tests can see a failed registration.
    if (handles.size() == 2) return 1;
    State& state = Shared();
    krel::MutexLock lock(&state.mutex);
    // A later registration by the same pid replaces the earlier one in both maps.
    state.listeners[pid] = listener;
    state.everSet[pid] = listener;
    return 0;
  }

  // Counterpart of AddRegion: closes each real descriptor and lowers the live count by one for it.
  // The vector ends up empty, so a second call with it does nothing.
  int DestroyFd(std::vector<RpcHandle>& handles) override {
    for (RpcHandle& handle : handles) {
      if (handle.fd >= 0) {
        close(handle.fd);
        Shared().liveOutputs.fetch_sub(1);
      }
      handle.fd = -1;
      handle.size = 0;
    }
    handles.clear();
    return 0;
  }

 private:
  // Sizes the memfd first and then writes the bytes, so anything beyond them reads as zero;
  // callers pass a size no smaller than the bytes. Only a complete region is counted and appended,
  // and a failed one is closed here. From then on the descriptor belongs to outputs until
  // DestroyFd.
  static bool AddRegion(const std::string& bytes, uint32_t size, std::vector<RpcHandle>& outputs) {
    int fd = memfd_create("ashmem", MFD_CLOEXEC);
    if (fd < 0) return false;
    if (ftruncate(fd, size) != 0 || (!bytes.empty() && pwrite(fd, bytes.data(), bytes.size(), 0) < 0)) {
      close(fd);
      return false;
    }
    Shared().liveOutputs.fetch_add(1);
    outputs.push_back(RpcHandle{fd, size});
    return true;
  }
};

// The factory returns a new object on each call. TestHandler has no fields of its own, so all its
// objects work on the one State behind Shared().
const krel::rpc::RpcHandlerRegistrar registrar(TEST_HANDLER_NAME, [] {
  return std::unique_ptr<krel::rpc::IRpcRequestHandler>(new TestHandler);
});

}  // namespace
