#include "krel/rpc/rpc_client.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "krel/platform/thread_annotations.h"
#include "krel/platform/ai_log.h"
#include "krel/rpc/rpc_record.h"
#include "krel/rpc/rpc_socket.h"

#define RPC_CLIENT_LOGE(fmt, ...)                                                                          \
  AI_Log_Print(AI_LOG_LEVEL_ERROR, "RPC", "%s %s(%d)::\"" fmt "\"", __FILE_NAME__, __FUNCTION__, __LINE__, \
               ##__VA_ARGS__)

namespace krel {
namespace rpc {

const char* RpcStatusText(RpcStatus status) {
  switch (status) {
    case RpcStatus::kOk:
      return "ok";
    case RpcStatus::kNotConnected:
      return "not connected";
    case RpcStatus::kConnectFailed:
      return "could not connect to the host";
    case RpcStatus::kHostGone:
      return "the host has gone";
    case RpcStatus::kTimeout:
      return "no answer in time";
    case RpcStatus::kInvalidArgument:
      return "invalid argument";
    case RpcStatus::kSendFailed:
      return "the request could not be sent";
    case RpcStatus::kProtocolError:
      return "unreadable answer";
  }
  return "unknown";
}

namespace {

// How long Connect may wait for a host whose accept queue is full.
constexpr int kConnectTimeoutMs = 5000;
// Events waiting for the callback thread; beyond this they are dropped (and
// their descriptors closed) rather than let a slow callback grow memory
// without bound.
constexpr size_t kMaxQueuedEvents = 4096;

int ToMs(std::chrono::milliseconds timeout) {
  if (timeout.count() <= 0) return 0;
  if (timeout.count() > 1000LL * 3600 * 24) return 1000 * 3600 * 24;
  return static_cast<int>(timeout.count());
}

// One call waiting for its answer.
struct Pending {
  bool done = false;
  RpcStatus status = RpcStatus::kOk;
  int32_t code = 0;
  std::vector<ReceivedHandle> handles;
};

struct Event {
  std::string name;
  int32_t code = 0;
  std::vector<ReceivedHandle> handles;
};

struct Listener {
  std::shared_ptr<RpcEventCallback> callback;
  uint64_t generation = 0;
};

}  // namespace

class RpcClient::Impl {
 public:
  ~Impl() { Close(); }

  RpcStatus Connect(const std::string& requested) {
    const std::string path = requested.empty() ? DefaultRpcSocketPath() : requested;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (connected_) return RpcStatus::kInvalidArgument;
    }
    Close();  // the remains of a connection whose host has gone
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof(address.sun_path)) return RpcStatus::kInvalidArgument;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);

    UniqueFd fd(socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
    if (!fd.valid()) return RpcStatus::kConnectFailed;
    // A unix connect waits for room in the host's accept queue; the send
    // timeout bounds that wait.
    timeval tv{kConnectTimeoutMs / 1000, (kConnectTimeoutMs % 1000) * 1000};
    setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
    int rc;
    do {
      rc = connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address));
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) return RpcStatus::kConnectFailed;

    std::lock_guard<std::mutex> lock(mutex_);
    socket_ = std::move(fd);
    connected_ = true;
    gone_ = false;
    closing_ = false;
    stopEvents_ = false;
    receiver_ = std::thread([this] { ReceiveLoop(); });
    dispatcher_ = std::thread([this] { DispatchLoop(); });
    return RpcStatus::kOk;
  }

  void Close() {
    int fd;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!socket_.valid()) return;
      closing_ = true;
      connected_ = false;
      fd = socket_.get();
    }
    // Wakes the receiving thread and makes every send in progress fail; the
    // descriptor itself stays open until nobody can be using it.
    shutdown(fd, SHUT_RDWR);
    if (receiver_.joinable()) receiver_.join();
    {
      std::unique_lock<std::mutex> lock(mutex_);
      FailAllLocked(RpcStatus::kNotConnected);
      usersGone_.wait(lock, [this] { return users_ == 0; });
    }
    {
      std::lock_guard<std::mutex> lock(eventMutex_);
      stopEvents_ = true;
    }
    eventReady_.notify_all();
    if (dispatcher_.joinable()) dispatcher_.join();
    std::lock_guard<std::mutex> lock(mutex_);
    listeners_.clear();
    socket_.reset();
  }

  bool Connected() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return connected_;
  }

  RpcCallResult Call(uint16_t kind, const std::string& handler, int32_t command, const std::vector<RpcHandle>& inputs,
                     std::vector<ReceivedHandle>* outputs, std::chrono::milliseconds timeout) {
    RpcCallResult result;
    if (handler.empty() || handler.size() > kRpcMaxNameLength || inputs.size() > kRpcMaxHandles) {
      result.status = RpcStatus::kInvalidArgument;
      return result;
    }
    RpcRecord record;
    record.kind = kind;
    record.code = command;
    record.name = handler;
    std::vector<int> fds;
    fds.reserve(inputs.size());
    for (const RpcHandle& handle : inputs) {
      if (handle.fd < 0) {
        result.status = RpcStatus::kInvalidArgument;
        return result;
      }
      record.sizes.push_back(handle.size);
      fds.push_back(handle.fd);
    }

    auto pending = std::make_shared<Pending>();
    int socket;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!connected_) {
        result.status = gone_ ? RpcStatus::kHostGone : RpcStatus::kNotConnected;
        return result;
      }
      record.callId = nextCallId_++;
      pending_.emplace(record.callId, pending);
      ++users_;
      socket = socket_.get();
    }

    std::vector<uint8_t> bytes;
    // Checked above: a name of 1..255 bytes and at most 253 handles.
    EncodeRpcRecord(record, &bytes).IgnoreError();
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    int sent = SendRpcMessage(socket, bytes.data(), bytes.size(), fds.data(), fds.size(), ToMs(timeout));

    std::unique_lock<std::mutex> lock(mutex_);
    if (sent != 0) {
      pending_.erase(record.callId);
      if (pending->done) {
        result.status = pending->status;  // the connection went while sending
      } else if (sent == -ETIMEDOUT || sent == -EAGAIN) {
        result.status = RpcStatus::kTimeout;
      } else if (sent == -EPIPE || sent == -ECONNRESET || sent == -ENOTCONN) {
        result.status = closing_ ? RpcStatus::kNotConnected : RpcStatus::kHostGone;
      } else {
        result.status = RpcStatus::kSendFailed;
      }
      ReleaseUserLocked();
      return result;
    }
    answered_.wait_until(lock, deadline, [&pending] { return pending->done; });
    if (!pending->done) {
      // A late answer finds no entry and is dropped with its descriptors.
      pending_.erase(record.callId);
      result.status = RpcStatus::kTimeout;
    } else {
      result.status = pending->status;
      result.code = pending->code;
      if (outputs != nullptr) *outputs = std::move(pending->handles);
    }
    ReleaseUserLocked();
    return result;
  }

  RpcCallResult SetListener(const std::string& handler, const std::vector<RpcHandle>& handles,
                            RpcEventCallback callback, std::chrono::milliseconds timeout) {
    uint64_t generation;
    {
      // Registered before the request goes out: the handler may send an
      // event before its answer reaches us.
      std::lock_guard<std::mutex> lock(mutex_);
      generation = ++listenerGeneration_;
      Listener& listener = listeners_[handler];
      listener.callback = std::make_shared<RpcEventCallback>(std::move(callback));
      listener.generation = generation;
    }
    RpcCallResult result = Call(kRpcSetListener, handler, 0, handles, nullptr, timeout);
    if (!result.ok()) {
      std::lock_guard<std::mutex> lock(mutex_);
      auto it = listeners_.find(handler);
      if (it != listeners_.end() && it->second.generation == generation) listeners_.erase(it);
    }
    return result;
  }

 private:
  void ReleaseUserLocked() KREL_REQUIRES(mutex_) {
    if (--users_ == 0) usersGone_.notify_all();
  }

  void FailAllLocked(RpcStatus status) KREL_REQUIRES(mutex_) {
    for (auto& entry : pending_) {
      entry.second->done = true;
      entry.second->status = status;
    }
    pending_.clear();
    answered_.notify_all();
  }

  void ReceiveLoop() {
    int socket;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      socket = socket_.get();
    }
    std::vector<uint8_t> buffer(kRpcMaxRecordSize);
    RpcMessage message;
    for (;;) {
      pollfd pfd{socket, POLLIN, 0};
      if (poll(&pfd, 1, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      int rc = ReceiveRpcMessage(socket, buffer.data(), buffer.size(), &message);
      if (rc == -EAGAIN || rc == -EWOULDBLOCK) continue;
      if (rc <= 0) break;
      Deliver(buffer.data(), &message);
    }
    std::lock_guard<std::mutex> lock(mutex_);
    connected_ = false;
    if (!closing_) {
      gone_ = true;
      FailAllLocked(RpcStatus::kHostGone);
    }
  }

  void Deliver(const uint8_t* bytes, RpcMessage* message) {
    RpcRecord record;
    const Status parsed = ParseRpcRecord(bytes, message->length, &record);
    const bool whole = parsed.ok() && !message->truncated && !message->controlTruncated &&
                       record.sizes.size() == message->fds.size();
    if (!whole) {
      RPC_CLIENT_LOGE("dropped an unreadable record from the host: %s, %zu bytes, %zu descriptors%s%s",
                      parsed.ok() ? "well-formed" : parsed.message().c_str(), message->length, message->fds.size(),
                      message->truncated ? ", truncated" : "", message->controlTruncated ? ", descriptors lost" : "");
      if (message->length >= kRpcRecordHeaderSize && (record.kind == kRpcReply || record.kind == kRpcListenerReply)) {
        Complete(record.callId, RpcStatus::kProtocolError, 0, {});
      }
      message->fds.clear();  // none of them is passed on
      return;
    }
    std::vector<ReceivedHandle> handles(record.sizes.size());
    for (size_t i = 0; i < handles.size(); ++i) {
      handles[i].fd = std::move(message->fds[i]);
      handles[i].size = record.sizes[i];
    }
    switch (record.kind) {
      case kRpcReply:
      case kRpcListenerReply:
        Complete(record.callId, RpcStatus::kOk, record.code, std::move(handles));
        return;
      case kRpcEvent:
        QueueEvent(std::move(record.name), record.code, std::move(handles));
        return;
      default:
        RPC_CLIENT_LOGE("dropped a record of kind %u from the host", static_cast<unsigned>(record.kind));
        return;
    }
  }

  void Complete(uint64_t callId, RpcStatus status, int32_t code, std::vector<ReceivedHandle> handles) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = pending_.find(callId);
    if (it == pending_.end()) return;  // timed out already: `handles` close here
    it->second->done = true;
    it->second->status = status;
    it->second->code = code;
    it->second->handles = std::move(handles);
    pending_.erase(it);
    answered_.notify_all();
  }

  void QueueEvent(std::string name, int32_t code, std::vector<ReceivedHandle> handles) {
    {
      std::lock_guard<std::mutex> lock(eventMutex_);
      if (events_.size() < kMaxQueuedEvents) {
        events_.push_back(Event{std::move(name), code, std::move(handles)});
        eventReady_.notify_one();
        return;
      }
    }
    RPC_CLIENT_LOGE("dropped event %d for [%s]: %zu events are waiting for their callbacks", code, name.c_str(),
                    kMaxQueuedEvents);
  }

  void DispatchLoop() {
    for (;;) {
      Event event;
      {
        std::unique_lock<std::mutex> lock(eventMutex_);
        eventReady_.wait(lock, [this] { return stopEvents_ || !events_.empty(); });
        if (stopEvents_) {
          events_.clear();
          return;
        }
        event = std::move(events_.front());
        events_.pop_front();
      }
      std::shared_ptr<RpcEventCallback> callback;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = listeners_.find(event.name);
        if (it != listeners_.end()) callback = it->second.callback;
      }
      if (callback && *callback) (*callback)(event.code, event.handles);
    }
  }

  mutable std::mutex mutex_;
  std::condition_variable answered_;
  std::condition_variable usersGone_;
  // Written only by Connect and Close, which the owner does not run
  // concurrently with anything else; read under mutex_.
  UniqueFd socket_ KREL_GUARDED_BY(mutex_);
  bool connected_ KREL_GUARDED_BY(mutex_) = false;
  bool gone_ KREL_GUARDED_BY(mutex_) = false;     // the host went away (not our Close)
  bool closing_ KREL_GUARDED_BY(mutex_) = false;  // Close is tearing down
  int users_ KREL_GUARDED_BY(mutex_) = 0;         // calls between registration and return
  uint64_t nextCallId_ KREL_GUARDED_BY(mutex_) = 1;
  uint64_t listenerGeneration_ KREL_GUARDED_BY(mutex_) = 0;
  std::unordered_map<uint64_t, std::shared_ptr<Pending>> pending_ KREL_GUARDED_BY(mutex_);
  std::map<std::string, Listener> listeners_ KREL_GUARDED_BY(mutex_);

  std::mutex eventMutex_;
  std::condition_variable eventReady_;
  std::deque<Event> events_ KREL_GUARDED_BY(eventMutex_);
  bool stopEvents_ KREL_GUARDED_BY(eventMutex_) = false;

  std::thread receiver_;
  std::thread dispatcher_;
};

RpcClient::RpcClient() : impl_(std::make_unique<Impl>()) {}
RpcClient::~RpcClient() = default;

RpcStatus RpcClient::Connect(const std::string& socketPath) { return impl_->Connect(socketPath); }
void RpcClient::Close() { impl_->Close(); }
bool RpcClient::Connected() const { return impl_->Connected(); }

RpcCallResult RpcClient::Call(const std::string& handler, int32_t command, const std::vector<RpcHandle>& inputs,
                              std::vector<ReceivedHandle>& outputs, std::chrono::milliseconds timeout) {
  outputs.clear();
  return impl_->Call(kRpcCall, handler, command, inputs, &outputs, timeout);
}

RpcCallResult RpcClient::SetListener(const std::string& handler, const std::vector<RpcHandle>& handles,
                                     RpcEventCallback callback, std::chrono::milliseconds timeout) {
  return impl_->SetListener(handler, handles, std::move(callback), timeout);
}

}  // namespace rpc
}  // namespace krel
