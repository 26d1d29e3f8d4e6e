/*
 * Runs the engine server inside the calling process and presents it as a client transport.
 * OpenInProcessTransport gets the shared handler from ShareServer, which loads the library on
 * first use, and wraps it in a new InProcessTransport. Call and SetListener run the handler
 * directly on the caller's thread with duplicated descriptors, while events travel from
 * QueueListener through an EventQueue to the transport's own thread. The handler lives as long as
 * some transport holds it; the library stays loaded after that.
 */
#include "in_process_client.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <thread>
#include <utility>
#include <vector>

#include "krel/engine_command_schema.h"
#include "krel/platform/mutex.h"
#include "krel/platform/thread_annotations.h"
#include "krel/platform/unique_fd.h"
#include "krel/rpc/rpc_handler_registrar.h"
#include "krel/rpc/rpc_listener.h"
#include "krel/rpc/rpc_record.h"

namespace krel {
namespace cli {

namespace {

// The loaded handler, shared by every transport of the process.
class LoadedServer {
 public:
  explicit LoadedServer(std::unique_ptr<rpc::IRpcRequestHandler> handler) : handler_(std::move(handler)) {}
  // The last transport has gone: as a host does when a client's last
  // connection closes, the handler drops this process's services.
  ~LoadedServer() {
    // An exception that escaped a destructor would end the process, so it is swallowed. The pid is
    // the one that Call and SetListener pass, so the handler sees the same client.
    try {
      handler_->OnClientDie(static_cast<int>(::getpid()));
    } catch (...) {
    }
  }
  LoadedServer(const LoadedServer&) = delete;
  LoadedServer& operator=(const LoadedServer&) = delete;

  rpc::IRpcRequestHandler& Handler() { return *handler_; }

 private:
  std::unique_ptr<rpc::IRpcRequestHandler> handler_;
};

Mutex gServerMutex;
// Weak, so that this global does not keep the handler alive. After the last transport goes, lock()
// returns null and ShareServer builds a fresh handler.
std::weak_ptr<LoadedServer> gServer KREL_GUARDED_BY(gServerMutex);
// Set after the first successful dlopen and never cleared, so asking for a different library later
// fails even when no transport is left.
std::string gServerLibrary KREL_GUARDED_BY(gServerMutex);

StatusOr<std::shared_ptr<LoadedServer>> ShareServer(const std::string& library) KREL_EXCLUDES(gServerMutex) {
  MutexLock lock(&gServerMutex);
  if (std::shared_ptr<LoadedServer> running = gServer.lock()) return running;
  if (gServerLibrary.empty()) {
    // Never closed: the engines it loads and their static objects live until exit.
    dlerror();
    if (::dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL) == nullptr) {
      const char* reason = dlerror();
      return Status(StatusCode::kNotFound,
                    "cannot load the engine server " + library + ": " + (reason != nullptr ? reason : "unknown error"));
    }
    gServerLibrary = library;
  } else if (gServerLibrary != library) {
    return Status(StatusCode::kFailedPrecondition, "the engine server " + gServerLibrary + " is loaded already");
  }
  rpc::RpcHandlerCreator creator = rpc::RpcHandlerRegistry::Find(kEngineHandlerName);
  std::unique_ptr<rpc::IRpcRequestHandler> handler = creator ? creator() : nullptr;
  if (handler == nullptr) {
    return Status(StatusCode::kNotFound, library + " registers no handler [" + kEngineHandlerName + "]");
  }
  auto server = std::make_shared<LoadedServer>(std::move(handler));
  gServer = server;
  return server;
}

// A duplicate of `fd` that the caller owns.
UniqueFd Duplicate(int fd) { return UniqueFd(::fcntl(fd, F_DUPFD_CLOEXEC, 0)); }

// Events of one transport, delivered on its own thread in arrival order.
class EventQueue {
 public:
  void SetCallback(rpc::RpcEventCallback callback) KREL_EXCLUDES(mutex_) {
    MutexLock lock(&mutex_);
    callback_ = std::move(callback);
  }
  // false once the transport is closing (the "client" is gone).
  bool Push(int code, std::vector<rpc::ReceivedHandle> handles) KREL_EXCLUDES(mutex_) {
    MutexLock lock(&mutex_);
    if (closed_) return false;
    events_.emplace_back(code, std::move(handles));
    changed_.SignalAll();
    return true;
  }
  void Close() KREL_EXCLUDES(mutex_) {
    MutexLock lock(&mutex_);
    closed_ = true;
    changed_.SignalAll();
  }
  // Runs on the event thread until Close; the callback runs unlocked.
  void Serve() KREL_EXCLUDES(mutex_) {
    for (;;) {
      std::pair<int, std::vector<rpc::ReceivedHandle>> event;
      rpc::RpcEventCallback callback;
      {
        MutexLock lock(&mutex_);
        while (!closed_ && events_.empty()) changed_.Wait(&mutex_);
        if (closed_) return;  // undelivered events close their regions
        event = std::move(events_.front());
        events_.pop_front();
        // Copied under the lock and called without it, so a slow callback does not hold up Push or
        // SetCallback.
        callback = callback_;
      }
      if (callback) callback(event.first, event.second);
    }
  }

 private:
  Mutex mutex_;
  CondVar changed_;  // an event arrived, or the queue closed
  std::deque<std::pair<int, std::vector<rpc::ReceivedHandle>>> events_ KREL_GUARDED_BY(mutex_);
  rpc::RpcEventCallback callback_ KREL_GUARDED_BY(mutex_);
  bool closed_ KREL_GUARDED_BY(mutex_) = false;
};

// What the handler holds as this transport's listener.
class QueueListener final : public rpc::IRPCListener {
 public:
  // The shared pointer keeps the queue alive if the handler holds the listener longer than the
  // transport lives; Push then returns false and OnEvent returns 1.
  explicit QueueListener(std::shared_ptr<EventQueue> queue) : queue_(std::move(queue)) {}
  int OnEvent(int code, const std::vector<rpc::RpcHandle>& handles) override {
    std::vector<rpc::ReceivedHandle> copies;
    for (const rpc::RpcHandle& handle : handles) {
      rpc::ReceivedHandle copy;
      // The event is delivered later on another thread, so it needs a descriptor of its own that
      // stays open until then. If a duplicate fails, the ones already in copies close on return.
      copy.fd = Duplicate(handle.fd);
      copy.size = handle.size;
      if (!copy.fd.valid()) return 1;
      copies.push_back(std::move(copy));
    }
    return queue_->Push(code, std::move(copies)) ? 0 : 1;
  }

 private:
  std::shared_ptr<EventQueue> queue_;
};

// Members are initialised in declaration order, so thread_ must stay last: it uses events_ as soon
// as it starts.
class InProcessTransport final : public client::EngineTransport {
 public:
  explicit InProcessTransport(std::shared_ptr<LoadedServer> server)
      : server_(std::move(server)), events_(std::make_shared<EventQueue>()), thread_([this] { events_->Serve(); }) {}
  ~InProcessTransport() override {
    // Close makes Serve return, and join waits for a callback still running, so none runs after
    // the destructor. A transport must therefore not be destroyed from its own event callback,
    // where the thread would be joining itself.
    events_->Close();
    thread_.join();
  }
  InProcessTransport(const InProcessTransport&) = delete;
  InProcessTransport& operator=(const InProcessTransport&) = delete;

  bool Connected() const override { return true; }

  StatusOr<rpc::RpcReply> Call(const std::string& handler, int32_t command, const std::vector<rpc::RpcHandle>& inputs,
                               std::chrono::milliseconds /*timeout*/) override {
    // held owns the duplicates and requestHandles carries just their numbers, so held has to stay
    // filled until Execute has returned.
    std::vector<UniqueFd> held;
    std::vector<rpc::RpcHandle> requestHandles;
    Status copied = CopyHandles(inputs, held, requestHandles);
    if (!copied.ok()) return copied;
    rpc::RpcReply reply;
    if (handler != kEngineHandlerName) {
      reply.code = rpc::kRpcNoHandler;
      return reply;
    }
    std::vector<rpc::RpcHandle> outputs;
    rpc::IRpcRequestHandler& server = server_->Handler();
    try {
      reply.code = server.Execute(static_cast<int>(::getpid()), command, requestHandles, outputs);
    } catch (...) {
      // A handler that throws is reported as a code in the reply, not as an error Status.
      reply.code = 1;
    }
    held.clear();  // the request's descriptors go once the handler has returned
    for (const rpc::RpcHandle& output : outputs) {
      rpc::ReceivedHandle copy;
      // Duplicated before DestroyFd hands the originals back to the handler. A negative fd gives
      // an invalid copy, which the check at the end turns into kMalformed.
      copy.fd = output.fd >= 0 ? Duplicate(output.fd) : UniqueFd();
      copy.size = output.size;
      reply.handles.push_back(std::move(copy));
    }
    try {
      server.DestroyFd(outputs);
    } catch (...) {
    }
    // Comes after DestroyFd, so the handler's outputs are handed back even when a copy is invalid.
    for (const rpc::ReceivedHandle& copy : reply.handles) {
      if (!copy.fd.valid()) return Status(StatusCode::kMalformed, "unreadable answer");
    }
    return reply;
  }

  StatusOr<int32_t> SetListener(const std::string& handler, const std::vector<rpc::RpcHandle>& handles,
                                rpc::RpcEventCallback callback, std::chrono::milliseconds /*timeout*/) override {
    std::vector<UniqueFd> held;
    std::vector<rpc::RpcHandle> requestHandles;
    Status copied = CopyHandles(handles, held, requestHandles);
    if (!copied.ok()) return copied;
    if (handler != kEngineHandlerName) return rpc::kRpcNoHandler;
    int32_t code = 1;
    try {
      code = server_->Handler().SetListener(static_cast<int>(::getpid()), requestHandles,
                                            std::make_shared<QueueListener>(events_));
    } catch (...) {
      code = 1;
    }
    // The callback changes only when the handler accepts the listener; after a refusal the earlier
    // one stays. A refusal is still returned as a value, so callers must look at the code as well
    // as the Status.
    if (code == 0) events_->SetCallback(std::move(callback));
    return code;
  }

 private:
  // Duplicates of the caller's descriptors, as the kernel would send them.
  static Status CopyHandles(const std::vector<rpc::RpcHandle>& inputs, std::vector<UniqueFd>& held,
                            std::vector<rpc::RpcHandle>& copies) {
    if (inputs.size() > rpc::kRpcMaxHandles) return Status(StatusCode::kInvalidArgument, "invalid argument");
    for (const rpc::RpcHandle& input : inputs) {
      if (input.fd < 0) return Status(StatusCode::kInvalidArgument, "invalid argument");
      UniqueFd copy = Duplicate(input.fd);
      if (!copy.valid()) return Status(StatusCode::kSystem, "the request could not be sent", errno);
      copies.push_back(rpc::RpcHandle{copy.get(), input.size});
      // Moved only after get() has read the number. On an early return above, the caller's held
      // closes the duplicates made so far.
      held.push_back(std::move(copy));
    }
    return Status();
  }

  std::shared_ptr<LoadedServer> server_;
  std::shared_ptr<EventQueue> events_;
  std::thread thread_;
};

}  // namespace

// Each successful call makes a separate transport with its own queue and thread; transports open
// at the same time share one handler and one client pid.
StatusOr<std::unique_ptr<client::EngineTransport>> OpenInProcessTransport(const std::string& serverLibrary) {
  StatusOr<std::shared_ptr<LoadedServer>> server = ShareServer(serverLibrary);
  if (!server.ok()) return server.status();
  return std::unique_ptr<client::EngineTransport>(new InProcessTransport(std::move(server).value()));
}

}  // namespace cli
}  // namespace krel
