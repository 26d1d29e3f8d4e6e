#include "host_server.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "krel/platform/thread_annotations.h"
#include "host_log.h"
#include "host_socket.h"
#include "krel/rpc/rpc_record.h"
#include "krel/rpc/rpc_socket.h"
#include "worker_pool.h"

#ifndef SO_PEERPIDFD
#define SO_PEERPIDFD 77  // Linux 6.5; the C library headers may predate it
#endif

namespace krel {
namespace rpc {

namespace {

// epoll data of the descriptors that are not client connections. Connection
// serials start above them; pidfds carry the pid with the top bit set.
constexpr uint64_t kListenTag = 1;
constexpr uint64_t kWakeTag = 2;
constexpr uint64_t kFirstSerial = 16;
constexpr uint64_t kPidfdTag = 1ULL << 63;

// Records read from one connection per readiness, so that one busy client
// cannot starve the others.
constexpr int kRecordsPerWake = 32;
// How long accepting pauses when descriptors run out and the reserve trick
// cannot help; epoll would otherwise report the listener ready forever.
constexpr int kAcceptPauseMs = 100;
// The name of an answer to a record whose name could not be read.
constexpr char kUnreadableName[] = "?";

struct Peer {
  pid_t pid = 0;
  uid_t uid = 0;
  gid_t gid = 0;
};

// Log the 1st..16th occurrence, then only powers of two: a flooding client
// must not be able to flood the log as well.
bool Worth(uint64_t count) { return count <= 16 || (count & (count - 1)) == 0; }

bool ProcessExited(int pidfd) {
  if (pidfd < 0) return false;
  pollfd pfd{pidfd, POLLIN, 0};
  return poll(&pfd, 1, 0) > 0;
}

// Whether two pidfds name one process. On kernels whose pidfds have their
// own inodes (pidfs) distinct inodes mean distinct processes; otherwise only
// "the first one has exited" can tell them apart.
bool SameProcess(int first, int second) {
  if (first < 0 || second < 0) return true;  // nothing to compare: trust the pid
  if (ProcessExited(first)) return false;
  struct stat a {
  }, b{};
  if (fstat(first, &a) == 0 && fstat(second, &b) == 0 && a.st_dev == b.st_dev && a.st_ino != b.st_ino) return false;
  return true;
}

UniqueFd PeerPidfd(int socket, pid_t pid) {
  int pidfd = -1;
  socklen_t length = sizeof(pidfd);
  if (getsockopt(socket, SOL_SOCKET, SO_PEERPIDFD, &pidfd, &length) == 0 && pidfd >= 0) return UniqueFd(pidfd);
  if (errno != ENOPROTOOPT && errno != EINVAL) return UniqueFd();
  // Older kernels: a pidfd taken now; the pid could in theory have been
  // reused between connect and accept, but it still catches every later
  // reuse while the connection lives.
  return UniqueFd(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
}

int AvailableCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    int count = CPU_COUNT(&set);
    if (count > 0) return count;
  }
  unsigned hardware = std::thread::hardware_concurrency();
  return hardware > 0 ? static_cast<int>(hardware) : 1;
}

}  // namespace

// One accepted client connection. Shared by the I/O thread (while it reads
// from it) and by every call running for it; listeners hold it weakly. The
// socket is closed only when the last holder lets go, so no thread can ever
// send on a recycled descriptor number.
class Connection {
 public:
  Connection(HostServer::Impl* owner, UniqueFd socket, Peer peer, uint64_t serial)
      : owner_(owner), socket_(std::move(socket)), peer_(peer), serial_(serial) {}
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  int fd() const { return socket_.get(); }
  const Peer& peer() const { return peer_; }
  uint64_t serial() const { return serial_; }
  bool open() const { return open_.load(std::memory_order_acquire); }

  // Stops all traffic: senders fail at once, the I/O thread sees the end of
  // the stream and lets the connection go.
  void Shut() {
    open_.store(false, std::memory_order_release);
    shutdown(socket_.get(), SHUT_RDWR);
  }

  std::atomic<int> inflight{0};

 private:
  HostServer::Impl* const owner_;
  const UniqueFd socket_;
  const Peer peer_;
  const uint64_t serial_;
  std::atomic<bool> open_{true};
};

// The listener a handler receives from SetListener: sends EVENT records on
// the connection it was set on, and fails once that connection is gone.
class ConnectionListener : public IRPCListener {
 public:
  ConnectionListener(std::weak_ptr<Connection> connection, std::string name, int timeoutMs)
      : connection_(std::move(connection)), name_(std::move(name)), timeoutMs_(timeoutMs) {}

  int OnEvent(int code, const std::vector<RpcHandle>& handles) override {
    std::shared_ptr<Connection> connection = connection_.lock();
    if (connection == nullptr || !connection->open()) return 1;
    if (handles.size() > kRpcMaxHandles) return 1;
    RpcRecord record;
    record.kind = kRpcEvent;
    record.code = code;
    record.name = name_;
    std::vector<int> fds;
    for (const RpcHandle& handle : handles) {
      if (handle.fd < 0) return 1;
      record.sizes.push_back(handle.size);
      fds.push_back(handle.fd);
    }
    std::vector<uint8_t> bytes;
    if (!EncodeRpcRecord(record, &bytes).ok()) return 1;
    int rc = SendRpcMessage(connection->fd(), bytes.data(), bytes.size(), fds.data(), fds.size(), timeoutMs_);
    if (rc == 0) return 0;
    if (Worth(++failures_)) {
      HOST_LOGE("event %d for [%s] not sent to pid %d: %s", code, name_.c_str(), connection->peer().pid,
                std::strerror(-rc));
    }
    if (rc == -ETIMEDOUT || rc == -EAGAIN) connection->Shut();  // the client stopped reading
    return 1;
  }

 private:
  const std::weak_ptr<Connection> connection_;
  const std::string name_;
  const int timeoutMs_;
  std::atomic<uint64_t> failures_{0};
};

class HostServer::Impl {
 public:
  Impl(HostConfig config, std::vector<NamedHandler> handlers)
      : config_(std::move(config)), handlers_(std::move(handlers)), buffer_(kRpcMaxRecordSize) {
    for (NamedHandler& entry : handlers_) index_[entry.name] = entry.handler.get();
  }

  ~Impl() {
    RequestStop();
    Wait();
  }

  int Start(std::string* error) {
    if (handlers_.empty()) {
      *error = "no handlers to serve";
      return -1;
    }
    const bool privateDirectory = config_.socketPath.empty();
    const std::string path = privateDirectory ? DefaultRpcSocketPath() : config_.socketPath;
    if (listening_.Open(path, config_.socketMode, privateDirectory, error) != 0) return -1;

    epoll_.reset(epoll_create1(EPOLL_CLOEXEC));
    wake_.reset(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    reserve_.reset(open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (!epoll_.valid() || !wake_.valid() || Watch(listening_.fd(), EPOLLIN, kListenTag) != 0 ||
        Watch(wake_.get(), EPOLLIN, kWakeTag) != 0) {
      *error = std::string("cannot set up epoll: ") + std::strerror(errno);
      listening_.Close();
      return -1;
    }
    path_ = listening_.path();
    const int workers = config_.workers > 0 ? config_.workers : AvailableCores();
    pool_ = std::make_unique<WorkerPool>(workers);

    std::string names;
    for (const NamedHandler& entry : handlers_) names += (names.empty() ? "" : ", ") + entry.name;
    HOST_LOGI("started: handlers [%s], %d workers, at most %d calls in flight per connection", names.c_str(), workers,
              config_.maxCallsPerConnection);
    HOST_LOGI("listening on %s (mode %04o)", path_.c_str(), static_cast<unsigned>(config_.socketMode));
    started_ = true;
    ioThread_ = std::thread([this] { Loop(); });
    return 0;
  }

  void RequestStop() {
    stopRequested_.store(true);
    Wake();
  }

  bool Finished() const { return finished_.load(); }

  void Wait() {
    if (!started_) return;
    if (ioThread_.joinable()) ioThread_.join();
    if (pool_ != nullptr) pool_->Stop();
    pool_.reset();
    if (!handlers_.empty()) {
      index_.clear();
      handlers_.clear();
      HOST_LOGI("stopped: handlers destroyed");
    }
    started_ = false;
  }

  std::string SocketPath() const { return path_; }

  // Called by ~Connection on whichever thread drops the last reference.
  void ConnectionDestroyed(pid_t pid, uint64_t serial) { Post(Notice{Notice::kConnectionGone, pid, serial}); }

 private:
  struct Notice {
    enum Type { kConnectionGone, kDeathDelivered } type;
    pid_t pid;
    uint64_t serial;
  };

  // A connection waiting to be served: its pid's earlier process has not
  // been fully buried yet.
  struct Admission {
    UniqueFd socket;
    Peer peer;
    UniqueFd pidfd;
  };

  // I/O-thread state of one client process.
  struct Client {
    UniqueFd pidfd;
    bool watched = false;  // pidfd is in epoll
    int live = 0;          // Connection objects in existence
    bool dying = false;    // OnClientDie is scheduled or running
    std::set<uint64_t> serials;
    std::vector<Admission> waiting;
  };

  // I/O-thread state of one connection.
  struct Slot {
    std::shared_ptr<Connection> connection;
    std::deque<std::vector<uint8_t>> backlog;  // refusals waiting for room to send
    uint64_t refusals = 0;
  };

  struct Job {
    std::shared_ptr<Connection> connection;
    IRpcRequestHandler* handler = nullptr;
    RpcRecord record;
    std::vector<UniqueFd> fds;
  };

  int Watch(int fd, uint32_t events, uint64_t tag) {
    epoll_event event{};
    event.events = events;
    event.data.u64 = tag;
    return epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, fd, &event);
  }

  void Rewatch(int fd, uint32_t events, uint64_t tag) {
    epoll_event event{};
    event.events = events;
    event.data.u64 = tag;
    epoll_ctl(epoll_.get(), EPOLL_CTL_MOD, fd, &event);
  }

  void Unwatch(int fd) { epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, fd, nullptr); }

  void Wake() {
    if (!wake_.valid()) return;
    const uint64_t one = 1;
    // A full counter already means "wake up"; nothing else can fail here.
    ssize_t ignored = write(wake_.get(), &one, sizeof(one));
    (void)ignored;
  }

  void Post(Notice notice) {
    {
      std::lock_guard<std::mutex> lock(inboxMutex_);
      inbox_.push_back(notice);
    }
    Wake();
  }

  // ---- I/O thread ----

  void Loop() {
    epoll_event events[64];
    for (;;) {
      ProcessInbox();
      if (stopRequested_.load() && !stopping_) BeginStop();
      if (stopping_) {
        if (!closedAll_ && inflightTotal_.load() == 0) CloseAll();
        if (closedAll_ && clients_.empty()) break;
      }
      int timeout = -1;
      if (acceptPaused_) {
        auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(acceptResume_ - std::chrono::steady_clock::now());
        timeout = left.count() > 0 ? static_cast<int>(left.count()) : 0;
      }
      int ready = epoll_wait(epoll_.get(), events, 64, timeout);
      if (ready < 0) {
        if (errno == EINTR) continue;
        HOST_LOGE("epoll_wait failed: %s; stopping", std::strerror(errno));
        stopRequested_.store(true);
        continue;
      }
      if (acceptPaused_ && !stopping_ && std::chrono::steady_clock::now() >= acceptResume_) {
        acceptPaused_ = false;
        Rewatch(listening_.fd(), EPOLLIN, kListenTag);
      }
      for (int i = 0; i < ready; ++i) {
        const uint64_t tag = events[i].data.u64;
        if (tag == kListenTag) {
          if (!stopping_ && !acceptPaused_) AcceptAll();
        } else if (tag == kWakeTag) {
          uint64_t count;
          ssize_t ignored = read(wake_.get(), &count, sizeof(count));
          (void)ignored;
        } else if ((tag & kPidfdTag) != 0) {
          ProcessExit(static_cast<pid_t>(tag & ~kPidfdTag));
        } else {
          ServeConnection(tag);
        }
      }
    }
    reserve_.reset();
    finished_.store(true);
  }

  void ProcessInbox() {
    for (;;) {
      std::vector<Notice> notices;
      {
        std::lock_guard<std::mutex> lock(inboxMutex_);
        notices.swap(inbox_);
      }
      if (notices.empty()) return;
      for (const Notice& notice : notices) {
        if (notice.type == Notice::kConnectionGone) {
          ConnectionGone(notice.pid);
        } else {
          DeathDelivered(notice.pid);
        }
      }
    }
  }

  void AcceptAll() {
    for (int i = 0; i < 64; ++i) {
      int fd = accept4(listening_.fd(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd >= 0) {
        Admit(UniqueFd(fd));
        continue;
      }
      if (errno == EAGAIN || errno == EWOULDBLOCK) return;
      if (errno == EINTR || errno == ECONNABORTED || errno == EPROTO) continue;
      if (errno == EMFILE || errno == ENFILE) {
        RefuseForLackOfDescriptors();
      } else {
        HOST_LOGE("accept failed: %s; pausing for %d ms", std::strerror(errno), kAcceptPauseMs);
        PauseAccept();
      }
      return;
    }
  }

  // Out of descriptors: the connection waiting in the queue keeps the
  // listener readable, so it must be taken off the queue or epoll would spin.
  // The reserve descriptor makes room to accept it and close it at once: the
  // client gets a clear end of stream instead of hanging.
  void RefuseForLackOfDescriptors() {
    bool refused = false;
    if (reserve_.valid()) {
      reserve_.reset();
      UniqueFd doomed(accept4(listening_.fd(), nullptr, nullptr, SOCK_CLOEXEC));
      refused = doomed.valid();
      doomed.reset();
      reserve_.reset(open("/dev/null", O_RDONLY | O_CLOEXEC));
    }
    if (Worth(++descriptorShortages_)) {
      HOST_LOGE("out of descriptors: %s (%llu so far)", refused ? "a connection was refused" : "accepting pauses",
                static_cast<unsigned long long>(descriptorShortages_));
    }
    if (!refused || !reserve_.valid()) PauseAccept();
  }

  void PauseAccept() {
    acceptPaused_ = true;
    acceptResume_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(kAcceptPauseMs);
    Rewatch(listening_.fd(), 0, kListenTag);
  }

  void Admit(UniqueFd socket) {
    ucred credentials{};
    socklen_t length = sizeof(credentials);
    if (getsockopt(socket.get(), SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) {
      HOST_LOGE("connection dropped: no peer credentials: %s", std::strerror(errno));
      return;
    }
    if (credentials.pid <= 0) {
      // A peer in a pid namespace that this one cannot see: with no pid of
      // its own it would share state with every other such peer.
      HOST_LOGE("connection dropped: the peer's pid is not visible here (uid %u)",
                static_cast<unsigned>(credentials.uid));
      return;
    }
    Admission admission;
    admission.peer = Peer{credentials.pid, credentials.uid, credentials.gid};
    admission.pidfd = PeerPidfd(socket.get(), credentials.pid);
    admission.socket = std::move(socket);
    if (ProcessExited(admission.pidfd.get())) {
      HOST_LOGI("connection from pid %d dropped: the process has already exited", credentials.pid);
      return;
    }
    Place(std::move(admission));
  }

  void Place(Admission admission) {
    const pid_t pid = admission.peer.pid;
    auto it = clients_.find(pid);
    if (it == clients_.end()) {
      Client& client = clients_[pid];
      client.pidfd = std::move(admission.pidfd);
      if (client.pidfd.valid()) client.watched = Watch(client.pidfd.get(), EPOLLIN, kPidfdTag | pid) == 0;
      Activate(pid, client, std::move(admission));
      return;
    }
    Client& client = it->second;
    if (client.dying) {
      client.waiting.push_back(std::move(admission));
      return;
    }
    if (!SameProcess(client.pidfd.get(), admission.pidfd.get())) {
      HOST_LOGI("pid %d belongs to a new process: closing the old one's connections first", pid);
      DropClient(client);
      client.waiting.push_back(std::move(admission));
      return;
    }
    Activate(pid, client, std::move(admission));
  }

  void Activate(pid_t pid, Client& client, Admission admission) {
    const uint64_t serial = nextSerial_++;
    const Peer peer = admission.peer;
    auto connection = std::make_shared<Connection>(this, std::move(admission.socket), peer, serial);
    ++client.live;  // from here on ~Connection reports back
    if (Watch(connection->fd(), EPOLLIN, serial) != 0) {
      HOST_LOGE("connection of pid %d dropped: epoll: %s", pid, std::strerror(errno));
      return;
    }
    client.serials.insert(serial);
    connections_[serial].connection = std::move(connection);
    HOST_LOGI("client connected: pid %d uid %u gid %u", pid, static_cast<unsigned>(peer.uid),
              static_cast<unsigned>(peer.gid));
  }

  void DropClient(Client& client) {
    const std::set<uint64_t> serials = client.serials;
    for (uint64_t serial : serials) CloseConnection(serial);
  }

  void CloseConnection(uint64_t serial) {
    auto it = connections_.find(serial);
    if (it == connections_.end()) return;
    std::shared_ptr<Connection> connection = std::move(it->second.connection);
    connections_.erase(it);
    Unwatch(connection->fd());
    connection->Shut();
    auto client = clients_.find(connection->peer().pid);
    if (client != clients_.end()) client->second.serials.erase(serial);
    // Running calls may still hold the connection; the last one to let go
    // reports it gone.
  }

  void ConnectionGone(pid_t pid) {
    auto it = clients_.find(pid);
    if (it == clients_.end()) return;
    Client& client = it->second;
    if (--client.live > 0) {
      HOST_LOGI("connection of pid %d closed, %d left", pid, client.live);
      return;
    }
    if (client.dying) return;
    client.dying = true;
    HOST_LOGI("client gone: pid %d", pid);
    // After its last call: a call still running would otherwise recreate
    // state for a process that has been declared dead.
    pool_->Submit([this, pid] {
      for (NamedHandler& entry : handlers_) {
        try {
          entry.handler->OnClientDie(pid);
        } catch (...) {
          HOST_LOGE("handler [%s] threw from OnClientDie(%d)", entry.name.c_str(), pid);
        }
      }
      Post(Notice{Notice::kDeathDelivered, pid, 0});
    });
  }

  void DeathDelivered(pid_t pid) {
    auto it = clients_.find(pid);
    if (it == clients_.end()) return;
    if (it->second.watched) Unwatch(it->second.pidfd.get());
    std::vector<Admission> waiting = std::move(it->second.waiting);
    clients_.erase(it);
    if (stopping_) return;  // `waiting` closes
    for (Admission& admission : waiting) {
      if (ProcessExited(admission.pidfd.get())) continue;
      Place(std::move(admission));
    }
  }

  void ProcessExit(pid_t pid) {
    auto it = clients_.find(pid);
    if (it == clients_.end()) return;
    Client& client = it->second;
    // Level-triggered and it stays readable: watch it no longer.
    if (client.watched) Unwatch(client.pidfd.get());
    client.watched = false;
    if (!client.serials.empty()) {
      // A child may have inherited the socket; requests from it would carry
      // a pid that no longer names their sender.
      HOST_LOGI("pid %d has exited: closing its connections", pid);
      DropClient(client);
    }
  }

  void ServeConnection(uint64_t serial) {
    auto it = connections_.find(serial);
    if (it == connections_.end()) return;
    if (!it->second.backlog.empty()) {
      // Also on a hang-up or error: the failing send closes the connection,
      // where waiting for it to become writable would spin.
      FlushBacklog(serial);
      return;
    }
    for (int i = 0; i < kRecordsPerWake; ++i) {
      it = connections_.find(serial);
      if (it == connections_.end() || !it->second.backlog.empty()) return;
      Slot& slot = it->second;
      int rc = ReceiveRpcMessage(slot.connection->fd(), buffer_.data(), buffer_.size(), &message_);
      if (rc == -EAGAIN || rc == -EWOULDBLOCK) return;
      if (rc <= 0) {
        if (rc < 0 && slot.connection->open()) {
          HOST_LOGE("connection of pid %d failed: %s", slot.connection->peer().pid, std::strerror(-rc));
        }
        CloseConnection(serial);
        return;
      }
      HandleRecord(serial, slot);
      message_.fds.clear();  // whatever was not passed on to a call
    }
  }

  void HandleRecord(uint64_t serial, Slot& slot) {
    const std::shared_ptr<Connection> connection = slot.connection;
    const pid_t pid = connection->peer().pid;
    RpcRecord record;
    const Status parsed = ParseRpcRecord(buffer_.data(), message_.length, &record);
    if (message_.length < kRpcRecordHeaderSize) {
      HOST_LOGE("refused record from pid %d: %zu bytes, shorter than a header; connection closed", pid,
                message_.length);
      message_.fds.clear();
      CloseConnection(serial);
      return;
    }
    char detail[96];
    const char* reason = nullptr;
    if (message_.truncated) {
      reason = "longer than 65536 bytes";
    } else if (message_.controlTruncated) {
      reason = "descriptors lost on the way in (control message truncated)";
    } else if (!parsed.ok()) {
      reason = parsed.message().c_str();
    } else if (record.kind != kRpcCall && record.kind != kRpcSetListener) {
      std::snprintf(detail, sizeof(detail), "kind %u is not a request", static_cast<unsigned>(record.kind));
      reason = detail;
    } else if (record.sizes.size() != message_.fds.size()) {
      std::snprintf(detail, sizeof(detail), "declares %zu descriptors, %zu arrived", record.sizes.size(),
                    message_.fds.size());
      reason = detail;
    }
    if (reason != nullptr) {
      Refuse(serial, slot, record, kRpcMalformed, reason);
      return;
    }
    if (stopping_) {
      Refuse(serial, slot, record, kRpcShuttingDown, "the host is shutting down");
      return;
    }
    auto handler = index_.find(record.name);
    if (handler == index_.end()) {
      Refuse(serial, slot, record, kRpcNoHandler, "no handler of that name");
      return;
    }
    if (connection->inflight.load() >= config_.maxCallsPerConnection) {
      Refuse(serial, slot, record, kRpcTooManyCalls, "too many calls in flight");
      return;
    }

    auto job = std::make_shared<Job>();
    job->connection = connection;
    job->handler = handler->second;
    job->record = std::move(record);
    job->fds = std::move(message_.fds);
    connection->inflight.fetch_add(1);
    inflightTotal_.fetch_add(1);
    pool_->Submit([this, job] { RunJob(*job); });
  }

  void Refuse(uint64_t serial, Slot& slot, const RpcRecord& record, int32_t code, const char* reason) {
    message_.fds.clear();  // none of them is passed on
    if (Worth(++slot.refusals)) {
      HOST_LOGE("refused record from pid %d: %s (handler [%.*s], call %llu); answered %d (%llu refused so far)",
                slot.connection->peer().pid, reason, static_cast<int>(record.name.size()), record.name.data(),
                static_cast<unsigned long long>(record.callId), code, static_cast<unsigned long long>(slot.refusals));
    }
    RpcRecord answer;
    answer.kind = record.kind == kRpcSetListener ? kRpcListenerReply : kRpcReply;
    answer.callId = record.callId;
    answer.code = code;
    answer.name = record.name.empty() ? std::string(kUnreadableName) : record.name;
    std::vector<uint8_t> bytes;
    EncodeRpcRecord(answer, &bytes).IgnoreError();  // a request's name and kind always encode
    if (!slot.backlog.empty()) {
      slot.backlog.push_back(std::move(bytes));
      return;
    }
    // The I/O thread never waits for a client: an answer that does not fit
    // waits in the backlog, and the connection is not read until it is out.
    int rc = SendRpcMessage(slot.connection->fd(), bytes.data(), bytes.size(), nullptr, 0, 0);
    if (rc == 0) return;
    if (rc == -EAGAIN) {
      slot.backlog.push_back(std::move(bytes));
      Rewatch(slot.connection->fd(), EPOLLOUT, serial);
      return;
    }
    CloseConnection(serial);
  }

  void FlushBacklog(uint64_t serial) {
    auto it = connections_.find(serial);
    if (it == connections_.end()) return;
    Slot& slot = it->second;
    while (!slot.backlog.empty()) {
      const std::vector<uint8_t>& bytes = slot.backlog.front();
      int rc = SendRpcMessage(slot.connection->fd(), bytes.data(), bytes.size(), nullptr, 0, 0);
      if (rc == -EAGAIN) return;
      if (rc != 0) {
        CloseConnection(serial);
        return;
      }
      slot.backlog.pop_front();
    }
    Rewatch(slot.connection->fd(), EPOLLIN, serial);
  }

  void BeginStop() {
    stopping_ = true;
    HOST_LOGI("stopping: no new connections; answering %d calls in flight", inflightTotal_.load());
    Unwatch(listening_.fd());
    listening_.Close();
    for (auto& entry : clients_) entry.second.waiting.clear();
  }

  void CloseAll() {
    closedAll_ = true;
    std::vector<uint64_t> serials;
    for (const auto& entry : connections_) serials.push_back(entry.first);
    for (uint64_t serial : serials) CloseConnection(serial);
  }

  // ---- worker threads ----

  void RunJob(Job& job) {
    Connection& connection = *job.connection;
    const pid_t pid = connection.peer().pid;
    std::vector<RpcHandle> inputs(job.fds.size());
    for (size_t i = 0; i < inputs.size(); ++i) {
      inputs[i].fd = job.fds[i].get();
      inputs[i].size = job.record.sizes[i];
    }
    if (job.record.kind == kRpcCall) {
      std::vector<RpcHandle> outputs;
      int code;
      try {
        code = job.handler->Execute(pid, job.record.code, inputs, outputs);
      } catch (...) {
        HOST_LOGE("handler [%s] threw from Execute(%d, %d)", job.record.name.c_str(), pid, job.record.code);
        code = 1;
      }
      job.fds.clear();  // the request descriptors are the host's
      // No longer in flight once answered: a client that waits for each
      // answer before its next call must never meet the bound.
      connection.inflight.fetch_sub(1);
      Answer(connection, kRpcReply, job.record, code, outputs);
      try {
        job.handler->DestroyFd(outputs);
      } catch (...) {
        HOST_LOGE("handler [%s] threw from DestroyFd", job.record.name.c_str());
      }
    } else {
      auto listener = std::make_shared<ConnectionListener>(job.connection, job.record.name, config_.replyTimeoutMs);
      int code;
      try {
        code = job.handler->SetListener(pid, inputs, listener);
      } catch (...) {
        HOST_LOGE("handler [%s] threw from SetListener(%d)", job.record.name.c_str(), pid);
        code = 1;
      }
      listener.reset();
      job.fds.clear();
      connection.inflight.fetch_sub(1);
      Answer(connection, kRpcListenerReply, job.record, code, {});
    }
    job.connection.reset();
    if (inflightTotal_.fetch_sub(1) == 1 && stopRequested_.load()) Wake();
  }

  void Answer(Connection& connection, uint16_t kind, const RpcRecord& request, int32_t code,
              const std::vector<RpcHandle>& handles) {
    if (!connection.open()) return;  // the client has gone; DestroyFd follows anyway
    RpcRecord answer;
    answer.kind = kind;
    answer.callId = request.callId;
    answer.code = code;
    answer.name = request.name;
    std::vector<int> fds;
    bool usable = handles.size() <= kRpcMaxHandles;
    for (size_t i = 0; usable && i < handles.size(); ++i) {
      usable = handles[i].fd >= 0;
      answer.sizes.push_back(handles[i].size);
      fds.push_back(handles[i].fd);
    }
    std::vector<uint8_t> bytes;
    int rc = -EBADF;
    if (usable) {
      EncodeRpcRecord(answer, &bytes).IgnoreError();  // checked by `usable`
      rc = SendRpcMessage(connection.fd(), bytes.data(), bytes.size(), fds.data(), fds.size(), config_.replyTimeoutMs);
    }
    if (rc == -EBADF && !handles.empty()) {
      // The handler left handles that cannot travel; the client learns that
      // its answer could not be formed rather than waiting for it forever.
      HOST_LOGE("handler [%s] returned %zu reply handles that cannot be sent (command %d, pid %d); answered %d",
                request.name.c_str(), handles.size(), request.code, connection.peer().pid, kRpcMalformed);
      answer.code = kRpcMalformed;
      answer.sizes.clear();
      EncodeRpcRecord(answer, &bytes).IgnoreError();  // checked by `usable`
      rc = SendRpcMessage(connection.fd(), bytes.data(), bytes.size(), nullptr, 0, config_.replyTimeoutMs);
    }
    if (rc == 0) return;
    if (connection.open()) {
      HOST_LOGE("answer to pid %d (call %llu) not sent: %s", connection.peer().pid,
                static_cast<unsigned long long>(request.callId), std::strerror(-rc));
    }
    // A client that has not read for the whole timeout has lost an answer;
    // its connection cannot be trusted to match calls any more.
    connection.Shut();
  }

  const HostConfig config_;
  std::vector<NamedHandler> handlers_;                // destroyed by Wait, after the workers
  std::map<std::string, IRpcRequestHandler*> index_;  // fixed while the threads run
  std::unique_ptr<WorkerPool> pool_;
  std::thread ioThread_;
  bool started_ = false;
  std::string path_;

  std::atomic<bool> stopRequested_{false};
  std::atomic<bool> finished_{false};
  std::atomic<int> inflightTotal_{0};  // calls accepted and not yet finished, all connections

  std::mutex inboxMutex_;
  std::vector<Notice> inbox_ KREL_GUARDED_BY(inboxMutex_);

  // Owned by the I/O thread once it runs (set up by Start before).
  ListeningSocket listening_;
  UniqueFd epoll_;
  UniqueFd wake_;
  UniqueFd reserve_;  // spare descriptor, given up to refuse a connection when none are left
  std::vector<uint8_t> buffer_;
  RpcMessage message_;
  std::map<uint64_t, Slot> connections_;
  std::map<pid_t, Client> clients_;
  uint64_t nextSerial_ = kFirstSerial;
  uint64_t descriptorShortages_ = 0;
  bool stopping_ = false;
  bool closedAll_ = false;
  bool acceptPaused_ = false;
  std::chrono::steady_clock::time_point acceptResume_;
};

Connection::~Connection() { owner_->ConnectionDestroyed(peer_.pid, serial_); }

HostServer::HostServer(HostConfig config, std::vector<NamedHandler> handlers)
    : impl_(std::make_unique<Impl>(std::move(config), std::move(handlers))) {}
HostServer::~HostServer() = default;
int HostServer::Start(std::string* error) { return impl_->Start(error); }
void HostServer::RequestStop() { impl_->RequestStop(); }
bool HostServer::Finished() const { return impl_->Finished(); }
void HostServer::Wait() { impl_->Wait(); }
std::string HostServer::SocketPath() const { return impl_->SocketPath(); }

}  // namespace rpc
}  // namespace krel
