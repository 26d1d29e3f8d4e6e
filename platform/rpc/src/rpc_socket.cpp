#include "krel/rpc/rpc_socket.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "krel/rpc/rpc_record.h"

namespace krel {
namespace rpc {

namespace {

// Room for the most descriptors one record may carry. The kernel refuses to
// send more than 253 in one message, so with this buffer MSG_CTRUNC only
// happens when the receiver is out of descriptors.
constexpr size_t kControlSpace = CMSG_SPACE(sizeof(int) * kRpcMaxHandles);

union ControlBuffer {
  cmsghdr align;
  char bytes[kControlSpace];
};

}  // namespace

int ReceiveRpcMessage(int socket, uint8_t* buffer, size_t capacity, RpcMessage* message) {
  message->length = 0;
  message->truncated = false;
  message->controlTruncated = false;
  message->fds.clear();

  ControlBuffer control;
  std::memset(&control, 0, sizeof(control));
  iovec iov{buffer, capacity};
  msghdr header{};
  header.msg_iov = &iov;
  header.msg_iovlen = 1;
  header.msg_control = control.bytes;
  header.msg_controllen = sizeof(control.bytes);

  ssize_t received;
  do {
    // Close-on-exec from the start: a handler that forks and execs must not
    // carry clients' regions into the child.
    received = recvmsg(socket, &header, MSG_CMSG_CLOEXEC | MSG_DONTWAIT);
  } while (received < 0 && errno == EINTR);
  if (received < 0) return -errno;

  // Take ownership of every descriptor before looking at anything else, so
  // that each one is closed whatever becomes of the message.
  for (cmsghdr* cmsg = CMSG_FIRSTHDR(&header); cmsg != nullptr; cmsg = CMSG_NXTHDR(&header, cmsg)) {
    if (cmsg->cmsg_level != SOL_SOCKET || cmsg->cmsg_type != SCM_RIGHTS) continue;
    if (cmsg->cmsg_len < CMSG_LEN(0)) continue;
    const size_t count = (cmsg->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    const unsigned char* data = CMSG_DATA(cmsg);
    for (size_t i = 0; i < count; ++i) {
      int fd;
      std::memcpy(&fd, data + i * sizeof(int), sizeof(int));
      message->fds.emplace_back(fd);
    }
  }
  message->truncated = (header.msg_flags & MSG_TRUNC) != 0;
  message->controlTruncated = (header.msg_flags & MSG_CTRUNC) != 0;
  // Descriptors were lost because this process is out of them: the message
  // is unusable, and the ones that did arrive fill the last free slots.
  // Give them back before anything else needs a descriptor.
  if (message->controlTruncated) message->fds.clear();
  if (received == 0 && message->fds.empty() && !message->truncated) return 0;
  message->length = static_cast<size_t>(received) < capacity ? static_cast<size_t>(received) : capacity;
  return 1;
}

int SendRpcMessage(int socket, const void* data, size_t length, const int* fds, size_t fdCount, int timeoutMs) {
  if (fdCount > kRpcMaxHandles) return -EINVAL;
  ControlBuffer control;
  std::memset(&control, 0, sizeof(control));
  iovec iov{const_cast<void*>(data), length};
  msghdr header{};
  header.msg_iov = &iov;
  header.msg_iovlen = 1;
  if (fdCount > 0) {
    header.msg_control = control.bytes;
    header.msg_controllen = CMSG_SPACE(sizeof(int) * fdCount);
    cmsghdr* cmsg = CMSG_FIRSTHDR(&header);
    cmsg->cmsg_level = SOL_SOCKET;
    cmsg->cmsg_type = SCM_RIGHTS;
    cmsg->cmsg_len = CMSG_LEN(sizeof(int) * fdCount);
    std::memcpy(CMSG_DATA(cmsg), fds, sizeof(int) * fdCount);
  }

  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs > 0 ? timeoutMs : 0);
  for (;;) {
    // Never block in sendmsg itself: the wait below is what bounds the time
    // a reader that does not read can hold the sender.
    ssize_t sent = sendmsg(socket, &header, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent >= 0) return 0;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return -errno;
    if (timeoutMs == 0) return -EAGAIN;
    int wait = -1;
    if (timeoutMs > 0) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return -ETIMEDOUT;
      wait = static_cast<int>(left);
    }
    pollfd pfd{socket, POLLOUT, 0};
    int ready = poll(&pfd, 1, wait);
    if (ready < 0 && errno != EINTR) return -errno;
    // On readiness, hang-up or error the next sendmsg tells what happened.
  }
}

namespace {

const char* SocketFromEnvironment() {
  const char* named = std::getenv("KREL_SOCKET");
  return named != nullptr && named[0] != '\0' ? named : nullptr;
}

// Whether something is at `path`, or may be: a directory on the way that
// this user may not search hides it, and trying it names the path and why.
bool MayExist(const std::string& path) {
  struct stat info {};
  return lstat(path.c_str(), &info) == 0 || errno == EACCES;
}

}  // namespace

bool RpcSocketFromEnvironment() { return SocketFromEnvironment() != nullptr; }

std::string DefaultRpcSocketPathForUser(uid_t uid) {
  if (uid == 0) return kSystemRpcSocketPath;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  // Only an absolute directory is trusted; a relative one would depend on
  // the working directory of each process.
  if (runtime != nullptr && runtime[0] == '/') return std::string(runtime) + "/krel/engine.sock";
  return "/tmp/krel-" + std::to_string(uid) + "/engine.sock";
}

std::string DefaultRpcSocketPath() {
  if (const char* named = SocketFromEnvironment()) return named;
  return DefaultRpcSocketPathForUser(geteuid());
}

std::string ClientRpcSocketPath() {
  if (const char* named = SocketFromEnvironment()) return named;
  const std::string own = DefaultRpcSocketPathForUser(geteuid());
  if (!MayExist(own) && MayExist(kSystemRpcSocketPath)) return kSystemRpcSocketPath;
  return own;
}

}  // namespace rpc
}  // namespace krel
