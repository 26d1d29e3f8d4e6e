#include "service_manager.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>

namespace krel {
namespace host {

namespace {

// The first descriptor of socket activation.
constexpr int kFirstHandedFd = 3;

bool ParsePositive(const char* text, long* out) {
  if (text == nullptr || *text == '\0') return false;
  // strtol reports overflow only through errno, so it is cleared first. The check on `end` refuses
  // trailing text: "12x" stops at 'x' and fails.
  errno = 0;
  char* end = nullptr;
  const long value = std::strtol(text, &end, 10);
  if (errno != 0 || *end != '\0' || value <= 0) return false;
  *out = value;
  return true;
}

}  // namespace

StatusOr<UniqueFd> TakeHandedSocket() {
  const char* pidText = std::getenv("LISTEN_PID");
  const char* countText = std::getenv("LISTEN_FDS");
  // The text getenv returns may not survive unsetenv, so it is copied first.
  const std::string pidValue = pidText != nullptr ? pidText : "";
  const std::string countValue = countText != nullptr ? countText : "";
  unsetenv("LISTEN_PID");
  unsetenv("LISTEN_FDS");
  unsetenv("LISTEN_FDNAMES");
  if (countText == nullptr) return UniqueFd();
  long pid = 0;
  // Meant for another process (the variables were inherited): not ours.
  if (!ParsePositive(pidValue.c_str(), &pid)) {
    return Status(StatusCode::kInvalidArgument, "LISTEN_PID '" + pidValue + "' is not a process id");
  }
  if (pid != static_cast<long>(getpid())) return UniqueFd();
  long count = 0;
  if (!ParsePositive(countValue.c_str(), &count)) {
    return Status(StatusCode::kInvalidArgument, "LISTEN_FDS '" + countValue + "' is not a descriptor count");
  }
  if (count != 1) {
    return Status(StatusCode::kInvalidArgument,
                  "the service manager handed over " + countValue + " sockets; krel-host serves exactly one");
  }
  // F_GETFD fails on a closed number, so ownership is taken only of an open descriptor.
  if (fcntl(kFirstHandedFd, F_GETFD) < 0) {
    return SystemError("the socket handed over (fd 3) is not open", errno);
  }
  // Not passed on to anything the handlers start.
  fcntl(kFirstHandedFd, F_SETFD, FD_CLOEXEC);
  return UniqueFd(kFirstHandedFd);
}

ServiceNotifier ServiceNotifier::FromEnvironment() {
  ServiceNotifier notifier;
  const char* name = std::getenv("NOTIFY_SOCKET");
  std::string address = name != nullptr ? name : "";
  unsetenv("NOTIFY_SOCKET");
  sockaddr_un probe{};
  // Staying below the size of sun_path leaves room for a path's terminating zero.
  if (address.empty() || address.size() >= sizeof(probe.sun_path)) return notifier;
  if (address[0] == '@') {
    address[0] = '\0';
  } else if (address[0] != '/') {
    return notifier;  // neither a path nor an abstract name
  }
  notifier.socket_.reset(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  notifier.address_ = address;
  return notifier;
}

void ServiceNotifier::Notify(const std::string& state) const {
  if (!socket_.valid()) return;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, address_.data(), address_.size());
  // Every counted byte is part of an abstract name, so no terminator is added there: "@abc" gives
  // the offset + 4, "/a/b" the offset + 5.
  const socklen_t length =
      static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + address_.size() + (address_[0] == '\0' ? 0 : 1));
  ssize_t sent;
  do {
    sent = sendto(socket_.get(), state.data(), state.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&address),
                  length);
  } while (sent < 0 && errno == EINTR);
}

}  // namespace host
}  // namespace krel
