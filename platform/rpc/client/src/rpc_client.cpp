#include "krel/rpc/rpc_client.h"

#include <grp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <map>
#include <thread>
#include <unordered_map>
#include <vector>

#include "krel/platform/ai_log.h"
#include "krel/platform/mutex.h"
#include "krel/platform/thread_annotations.h"
#include "krel/rpc/rpc_record.h"
#include "krel/rpc/rpc_socket.h"
#include "krel/rpc/spin_wait.h"

#define RPC_CLIENT_LOGE(fmt, ...)                                                                          \
  AI_Log_Print(AI_LOG_LEVEL_ERROR, "RPC", "%s %s(%d)::\"" fmt "\"", __FILE_NAME__, __FUNCTION__, __LINE__, \
               ##__VA_ARGS__)

namespace krel {
namespace rpc {

namespace {

// How long Connect may wait for a host whose accept queue is full.
constexpr int kConnectTimeoutMs = 5000;
// Events waiting for the callback thread; beyond this they are dropped (and
// their descriptors closed) rather than let a slow callback grow memory
// without bound.
constexpr size_t kMaxQueuedEvents = 4096;
// How long after the last call the receiving thread takes over the socket
// again. While calls come, each caller receives its own answer (and any
// other record that comes first) on its own thread, and the receiving thread
// stays out of the way; an event that comes when no call waits is read by it
// within this time.
constexpr auto kCallerReceivesFor = std::chrono::milliseconds(2);

// The group whose members the file-system object that denies this user
// `path` would let through (the first directory on the way this user may not
// search, else the socket itself if this user may not write it), or "" when
// membership would not help (or the name is unknown).
std::string GroupThatWouldReach(const std::string& path) {
  std::string denier;
  for (size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1)) {
    const std::string directory = path.substr(0, slash);
    if (access(directory.c_str(), X_OK) != 0) {
      denier = directory;
      break;
    }
  }
  const bool socketDenies = denier.empty();
  if (socketDenies) denier = path;
  struct stat info {};
  if (stat(denier.c_str(), &info) != 0) return std::string();
  if ((info.st_mode & (socketDenies ? S_IWGRP : S_IXGRP)) == 0) return std::string();
  std::vector<char> buffer(16384);
  group entry{};
  group* found = nullptr;
  if (getgrgid_r(info.st_gid, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) {
    return std::string();
  }
  return found->gr_name;
}

// The transport's failures; their texts are what callers print.
Status NotConnected() { return Status(StatusCode::kHostUnreachable, "not connected"); }
// What the kernel said, and where: a missing socket (or one nobody listens
// on) most likely means that no host runs, a path that is not a socket at all
// is named as such, and a socket this user may not reach says which group
// would (the Python client words its failures the same).
Status ConnectFailed(const std::string& path, int error) {
  std::string text = "could not connect to the host: ";
  struct stat info {};
  const bool exists = lstat(path.c_str(), &info) == 0;
  if (exists && !S_ISSOCK(info.st_mode)) {
    text += std::string(std::strerror(error)) + ": " + path + " is not a socket";
  } else if (error == ENOENT || error == ECONNREFUSED) {
    text += std::string(std::strerror(error)) + "; is krel-host running? (socket " + path + ")";
  } else if (error == EACCES || error == EPERM) {
    text += "permission denied on " + path;
    const std::string group = GroupThatWouldReach(path);
    if (!group.empty()) text += ": is this user in group " + group + "?";
  } else {
    text += std::string(std::strerror(error)) + " (socket " + path + ")";
  }
  return Status(StatusCode::kHostUnreachable, text, error);
}
Status HostGone() { return Status(StatusCode::kHostUnreachable, "the host has gone"); }
Status TimedOut() { return Status(StatusCode::kTimeout, "no answer in time"); }
Status InvalidArgument() { return Status(StatusCode::kInvalidArgument, "invalid argument"); }
Status AlreadyConnected() { return Status(StatusCode::kFailedPrecondition, "already connected"); }
Status SendFailed(int error) { return Status(StatusCode::kSystem, "the request could not be sent", error); }
Status Unreadable() { return Status(StatusCode::kMalformed, "unreadable answer"); }

int ToMs(std::chrono::milliseconds timeout) {
  if (timeout.count() <= 0) return 0;
  if (timeout.count() > 1000LL * 3600 * 24) return 1000 * 3600 * 24;
  return static_cast<int>(timeout.count());
}

// One call waiting for its answer.
struct Pending {
  bool done = false;
  Status status;  // how the transport did; ok when answered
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
  Impl() : spin_(SpinBudget::ForClient()), spinCpus_(spin_.cpus()) {}
  ~Impl() { Close(); }

  Status Connect(const std::string& requested) KREL_EXCLUDES(mutex_, eventMutex_) {
    const std::string path = requested.empty() ? ClientRpcSocketPath() : requested;
    {
      MutexLock lock(&mutex_);
      if (connected_) return AlreadyConnected();
    }
    Close();  // the remains of a connection whose host has gone
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof(address.sun_path)) return InvalidArgument();
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);

    UniqueFd fd(socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
    if (!fd.valid()) return SystemError("socket", errno);
    // A unix connect waits for room in the host's accept queue; the send
    // timeout bounds that wait.
    timeval tv{kConnectTimeoutMs / 1000, (kConnectTimeoutMs % 1000) * 1000};
    setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
    int rc;
    do {
      rc = connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address));
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) return ConnectFailed(path, errno);

    {
      MutexLock lock(&eventMutex_);
      stopEvents_ = false;
    }
    MutexLock lock(&mutex_);
    socket_ = std::move(fd);
    connected_ = true;
    gone_ = false;
    closing_ = false;
    ended_ = false;
    receiving_ = false;
    lastCall_ = std::chrono::steady_clock::now();
    receiver_ = std::thread([this] { ReceiveLoop(); });
    dispatcher_ = std::thread([this] { DispatchLoop(); });
    return Status();
  }

  void Close() KREL_EXCLUDES(mutex_, eventMutex_) {
    int fd;
    {
      MutexLock lock(&mutex_);
      if (!socket_.valid()) return;
      closing_ = true;
      connected_ = false;
      fd = socket_.get();
    }
    receiverWake_.SignalAll();
    // Wakes the receiving thread and makes every send in progress fail; the
    // descriptor itself stays open until nobody can be using it.
    shutdown(fd, SHUT_RDWR);
    if (receiver_.joinable()) receiver_.join();
    {
      MutexLock lock(&mutex_);
      FailAllLocked(NotConnected());
      while (users_ != 0) usersGone_.Wait(&mutex_);
    }
    {
      MutexLock lock(&eventMutex_);
      stopEvents_ = true;
    }
    eventReady_.SignalAll();
    if (dispatcher_.joinable()) dispatcher_.join();
    MutexLock lock(&mutex_);
    listeners_.clear();
    socket_.reset();
  }

  bool Connected() const KREL_EXCLUDES(mutex_) {
    MutexLock lock(&mutex_);
    return connected_;
  }

  // `keepHandles` false drops the reply's regions (a listener answer).
  StatusOr<RpcReply> Call(uint16_t kind, const std::string& handler, int32_t command,
                          const std::vector<RpcHandle>& inputs, bool keepHandles, std::chrono::milliseconds timeout)
      KREL_EXCLUDES(mutex_) {
    if (handler.empty() || handler.size() > kRpcMaxNameLength || inputs.size() > kRpcMaxHandles) {
      return InvalidArgument();
    }
    RpcRecord record;
    record.kind = kind;
    record.code = command;
    record.name = handler;
    std::vector<int> fds;
    fds.reserve(inputs.size());
    for (const RpcHandle& handle : inputs) {
      if (handle.fd < 0) return InvalidArgument();
      record.sizes.push_back(handle.size);
      fds.push_back(handle.fd);
    }

    auto pending = std::make_shared<Pending>();
    int socket;
    {
      MutexLock lock(&mutex_);
      if (!connected_) return gone_ ? HostGone() : NotConnected();
      record.callId = nextCallId_++;
      pending_.emplace(record.callId, pending);
      ++users_;
      socket = socket_.get();
      lastCall_ = std::chrono::steady_clock::now();
    }

    std::vector<uint8_t> bytes;
    // Checked above: a name of 1..255 bytes and at most 253 handles.
    EncodeRpcRecord(record, &bytes).IgnoreError();
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    int sent = SendRpcMessage(socket, bytes.data(), bytes.size(), fds.data(), fds.size(), ToMs(timeout));

    ReleasableMutexLock lock(&mutex_);
    if (sent != 0) {
      pending_.erase(record.callId);
      Status failure;
      if (pending->done) {
        failure = pending->status;  // the connection went while sending
      } else if (sent == -ETIMEDOUT || sent == -EAGAIN) {
        failure = TimedOut();
      } else if (sent == -EPIPE || sent == -ECONNRESET || sent == -ENOTCONN) {
        failure = closing_ ? NotConnected() : HostGone();
      } else {
        failure = SendFailed(-sent);
      }
      ReleaseUserLocked();
      return failure;
    }
    // pending->done and its fields are written under mutex_ (Complete,
    // FailAllLocked), which is held here. While nobody else reads the
    // socket, this thread does: its answer then needs no hand-off. The
    // first time it reads it may look without blocking for a while first
    // (spin_wait.h), counted from the send.
    const auto sentAt = std::chrono::steady_clock::now();
    auto spinUntil = sentAt;
    bool spinAsked = false;
    bool readOwn = false;
    while (!pending->done) {
      if (!receiving_ && !ended_ && !closing_) {
        receiving_ = true;
        if (!spinAsked) {
          spinAsked = true;
          spinUntil = sentAt + spin_.Next();
        }
        lock.Unlock();
        const bool more = ReceiveOne(socket, deadline, spinUntil);
        lock.Lock();
        receiving_ = false;
        lastCall_ = std::chrono::steady_clock::now();
        readOwn = pending->done;
        // Someone else may take over the socket now.
        answered_.SignalAll();
        if (!more) {
          EndLocked();
          continue;
        }
        if (std::chrono::steady_clock::now() >= deadline) break;
        continue;
      }
      if (!answered_.WaitUntil(&mutex_, deadline)) break;
    }
    lastCall_ = std::chrono::steady_clock::now();
    // Only an answer this thread read itself says how soon answers come (one
    // handed over by another reader also counts that thread's wake-up).
    if (readOwn && pending->status.ok()) spin_.Record(lastCall_ - sentAt);
    if (!pending->done) {
      // A late answer finds no entry and is dropped with its descriptors.
      pending_.erase(record.callId);
      ReleaseUserLocked();
      return TimedOut();
    }
    ReleaseUserLocked();
    if (!pending->status.ok()) return pending->status;
    RpcReply reply;
    reply.code = pending->code;
    if (keepHandles) reply.handles = std::move(pending->handles);
    return reply;
  }

  StatusOr<int32_t> SetListener(const std::string& handler, const std::vector<RpcHandle>& handles,
                                RpcEventCallback callback, std::chrono::milliseconds timeout) KREL_EXCLUDES(mutex_) {
    uint64_t generation;
    {
      // Registered before the request goes out: the handler may send an
      // event before its answer reaches us.
      MutexLock lock(&mutex_);
      generation = ++listenerGeneration_;
      Listener& listener = listeners_[handler];
      listener.callback = std::make_shared<RpcEventCallback>(std::move(callback));
      listener.generation = generation;
    }
    StatusOr<RpcReply> reply = Call(kRpcSetListener, handler, 0, handles, false, timeout);
    if (!Succeeded(reply)) {
      MutexLock lock(&mutex_);
      auto it = listeners_.find(handler);
      if (it != listeners_.end() && it->second.generation == generation) listeners_.erase(it);
    }
    if (!reply.ok()) return reply.status();
    return reply->code;
  }

 private:
  void ReleaseUserLocked() KREL_REQUIRES(mutex_) {
    if (--users_ == 0) usersGone_.SignalAll();
  }

  void FailAllLocked(const Status& status) KREL_REQUIRES(mutex_) {
    for (auto& entry : pending_) {
      entry.second->done = true;
      entry.second->status = status;
    }
    pending_.clear();
    answered_.SignalAll();
  }

  // The socket has ended (end of stream or error), seen by whoever read it.
  void EndLocked() KREL_REQUIRES(mutex_) {
    if (ended_) return;
    ended_ = true;
    connected_ = false;
    if (!closing_) {
      gone_ = true;
      FailAllLocked(HostGone());
    }
    receiverWake_.SignalAll();
  }

  // Waits (until `deadline`, or for ever when it is the maximum) for one
  // record and delivers it; until `spinUntil` it looks without blocking
  // (when SpinGate lets it). Only the thread that has set receiving_ calls
  // it, so records are delivered in the order they came. false when the
  // socket has ended.
  bool ReceiveOne(int socket, std::chrono::steady_clock::time_point deadline,
                  std::chrono::steady_clock::time_point spinUntil = {}) KREL_EXCLUDES(mutex_) {
    const auto now = std::chrono::steady_clock::now();
    if (spinUntil > now) {
      int rc = 0;
      const bool got = SpinFor(std::min(spinUntil, deadline) - now, spinCpus_, [&] {
        rc = ReceiveRpcMessage(socket, buffer_.data(), buffer_.size(), &message_);
        return rc != -EAGAIN && rc != -EWOULDBLOCK;
      });
      if (got) {
        if (rc <= 0) return false;
        Deliver(buffer_.data(), &message_);
        return true;
      }
    }
    for (;;) {
      int waitMs = -1;
      if (deadline != std::chrono::steady_clock::time_point::max()) {
        const auto left = deadline - std::chrono::steady_clock::now();
        if (left <= std::chrono::steady_clock::duration::zero()) return true;
        // Rounded up: a wait of 0 ms would spin until the deadline.
        waitMs = ToMs(std::chrono::duration_cast<std::chrono::milliseconds>(left) + std::chrono::milliseconds(1));
      }
      pollfd pfd{socket, POLLIN, 0};
      const int ready = poll(&pfd, 1, waitMs);
      if (ready < 0 && errno == EINTR) continue;
      if (ready < 0) return false;
      if (ready == 0) return true;
      const int rc = ReceiveRpcMessage(socket, buffer_.data(), buffer_.size(), &message_);
      if (rc == -EAGAIN || rc == -EWOULDBLOCK) return true;
      if (rc <= 0) return false;
      Deliver(buffer_.data(), &message_);
      return true;
    }
  }

  // Reads the socket whenever no call has been made for kCallerReceivesFor
  // (callers read it themselves meanwhile), until it ends or Close.
  void ReceiveLoop() KREL_EXCLUDES(mutex_) {
    int socket;
    {
      MutexLock lock(&mutex_);
      socket = socket_.get();
    }
    for (;;) {
      {
        MutexLock lock(&mutex_);
        for (;;) {
          if (closing_ || ended_) return;
          const auto quiet = lastCall_ + kCallerReceivesFor;
          if (!receiving_ && pending_.empty() && std::chrono::steady_clock::now() >= quiet) break;
          receiverWake_.WaitUntil(
              &mutex_, receiving_ || !pending_.empty() ? std::chrono::steady_clock::now() + kCallerReceivesFor : quiet);
        }
        receiving_ = true;
      }
      const bool more = ReceiveOne(socket, std::chrono::steady_clock::time_point::max());
      MutexLock lock(&mutex_);
      receiving_ = false;
      answered_.SignalAll();
      if (!more) {
        EndLocked();
        return;
      }
    }
  }

  void Deliver(const uint8_t* bytes, RpcMessage* message) KREL_EXCLUDES(mutex_, eventMutex_) {
    RpcRecord record;
    const Status parsed = ParseRpcRecord(bytes, message->length, &record);
    const bool whole =
        parsed.ok() && !message->truncated && !message->controlTruncated && record.sizes.size() == message->fds.size();
    if (!whole) {
      RPC_CLIENT_LOGE("dropped an unreadable record from the host: %s, %zu bytes, %zu descriptors%s%s",
                      parsed.ok() ? "well-formed" : parsed.message().c_str(), message->length, message->fds.size(),
                      message->truncated ? ", truncated" : "", message->controlTruncated ? ", descriptors lost" : "");
      if (message->length >= kRpcRecordHeaderSize && (record.kind == kRpcReply || record.kind == kRpcListenerReply)) {
        Complete(record.callId, Unreadable(), 0, {});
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
        Complete(record.callId, Status(), record.code, std::move(handles));
        return;
      case kRpcEvent:
        QueueEvent(std::move(record.name), record.code, std::move(handles));
        return;
      default:
        RPC_CLIENT_LOGE("dropped a record of kind %u from the host", static_cast<unsigned>(record.kind));
        return;
    }
  }

  void Complete(uint64_t callId, Status status, int32_t code, std::vector<ReceivedHandle> handles)
      KREL_EXCLUDES(mutex_) {
    MutexLock lock(&mutex_);
    auto it = pending_.find(callId);
    if (it == pending_.end()) return;  // timed out already: `handles` close here
    it->second->done = true;
    it->second->status = std::move(status);
    it->second->code = code;
    it->second->handles = std::move(handles);
    pending_.erase(it);
    answered_.SignalAll();
  }

  void QueueEvent(std::string name, int32_t code, std::vector<ReceivedHandle> handles) KREL_EXCLUDES(eventMutex_) {
    {
      MutexLock lock(&eventMutex_);
      if (events_.size() < kMaxQueuedEvents) {
        events_.push_back(Event{std::move(name), code, std::move(handles)});
        eventReady_.Signal();
        return;
      }
    }
    RPC_CLIENT_LOGE("dropped event %d for [%s]: %zu events are waiting for their callbacks", code, name.c_str(),
                    kMaxQueuedEvents);
  }

  void DispatchLoop() KREL_EXCLUDES(mutex_, eventMutex_) {
    for (;;) {
      Event event;
      {
        MutexLock lock(&eventMutex_);
        while (!stopEvents_ && events_.empty()) eventReady_.Wait(&eventMutex_);
        if (stopEvents_) {
          events_.clear();
          return;
        }
        event = std::move(events_.front());
        events_.pop_front();
      }
      std::shared_ptr<RpcEventCallback> callback;
      {
        MutexLock lock(&mutex_);
        auto it = listeners_.find(event.name);
        if (it != listeners_.end()) callback = it->second.callback;
      }
      if (callback && *callback) (*callback)(event.code, event.handles);
    }
  }

  mutable Mutex mutex_;
  CondVar answered_;      // a pending call was completed or failed
  CondVar usersGone_;     // users_ dropped to 0
  CondVar receiverWake_;  // the receiving thread is to look again (Close, end of the socket)
  // Written only by Connect and Close, which the owner does not run
  // concurrently with anything else; read under mutex_.
  UniqueFd socket_ KREL_GUARDED_BY(mutex_);
  bool connected_ KREL_GUARDED_BY(mutex_) = false;
  bool gone_ KREL_GUARDED_BY(mutex_) = false;     // the host went away (not our Close)
  bool closing_ KREL_GUARDED_BY(mutex_) = false;  // Close is tearing down
  bool ended_ KREL_GUARDED_BY(mutex_) = false;    // the socket reached its end or failed
  // A thread (a caller or the receiving thread) reads the socket; only it
  // touches buffer_ and message_.
  bool receiving_ KREL_GUARDED_BY(mutex_) = false;
  std::chrono::steady_clock::time_point lastCall_ KREL_GUARDED_BY(mutex_);
  int users_ KREL_GUARDED_BY(mutex_) = 0;  // calls between registration and return
  uint64_t nextCallId_ KREL_GUARDED_BY(mutex_) = 1;
  uint64_t listenerGeneration_ KREL_GUARDED_BY(mutex_) = 0;
  // The Pending objects' fields are written and read under mutex_ too.
  std::unordered_map<uint64_t, std::shared_ptr<Pending>> pending_ KREL_GUARDED_BY(mutex_);
  std::map<std::string, Listener> listeners_ KREL_GUARDED_BY(mutex_);
  // How long a caller looks for its answer before it blocks (KREL_SPIN_US).
  SpinBudget spin_ KREL_GUARDED_BY(mutex_);
  const int spinCpus_;

  Mutex eventMutex_;
  CondVar eventReady_;  // an event was queued, or stopEvents_ was set
  std::deque<Event> events_ KREL_GUARDED_BY(eventMutex_);
  bool stopEvents_ KREL_GUARDED_BY(eventMutex_) = false;

  // Used by the thread that has set receiving_, and by nobody else.
  std::vector<uint8_t> buffer_ = std::vector<uint8_t>(kRpcMaxRecordSize);
  RpcMessage message_;

  // Started by Connect, joined by Close (the owner's, never concurrent).
  std::thread receiver_;
  std::thread dispatcher_;
};

RpcClient::RpcClient() : impl_(std::make_unique<Impl>()) {}
RpcClient::~RpcClient() = default;

Status RpcClient::Connect(const std::string& socketPath) { return impl_->Connect(socketPath); }
void RpcClient::Close() { impl_->Close(); }
bool RpcClient::Connected() const { return impl_->Connected(); }

StatusOr<RpcReply> RpcClient::Call(const std::string& handler, int32_t command, const std::vector<RpcHandle>& inputs,
                                   std::chrono::milliseconds timeout) {
  return impl_->Call(kRpcCall, handler, command, inputs, true, timeout);
}

StatusOr<int32_t> RpcClient::SetListener(const std::string& handler, const std::vector<RpcHandle>& handles,
                                         RpcEventCallback callback, std::chrono::milliseconds timeout) {
  return impl_->SetListener(handler, handles, std::move(callback), timeout);
}

}  // namespace rpc
}  // namespace krel
