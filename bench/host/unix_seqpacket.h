// Unix seqpacket sockets of the benchmark's peers (the copy and floor
// servers and their clients): the address of a socket path, a listening
// socket on it, and a connection that retries until the server is up.
//
// Threading: stateless; calls may run at the same time. Descriptors: the
// UniqueFd a call fills owns its socket; nothing else is kept.
#ifndef KREL_BENCH_HOST_UNIX_SEQPACKET_H_
#define KREL_BENCH_HOST_UNIX_SEQPACKET_H_

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <utility>

#include "krel/platform/unique_fd.h"

namespace krel_bench {

// False when `path` does not fit a sockaddr_un.
inline bool FillAddress(const std::string& path, sockaddr_un* address) {
  std::memset(address, 0, sizeof(*address));
  address->sun_family = AF_UNIX;
  if (path.size() >= sizeof(address->sun_path)) return false;
  std::memcpy(address->sun_path, path.c_str(), path.size() + 1);
  return true;
}

// A close-on-exec seqpacket socket listening at `socketPath` (a stale file
// there is removed first). 0 success; 2 when the path is too long; 1 when a
// call failed.
inline int ListenSeqpacket(const std::string& socketPath, krel::UniqueFd& listening) {
  sockaddr_un address;
  if (!FillAddress(socketPath, &address)) return 2;
  listening.reset(socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
  if (!listening.valid()) return 1;
  unlink(socketPath.c_str());
  if (bind(listening.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 ||
      listen(listening.get(), 16) != 0) {
    return 1;
  }
  return 0;
}

// Connects a close-on-exec seqpacket socket to `address`, retrying every
// 10 ms for up to `waitMs` while the server starts. 0 success (`connected`
// holds the socket); otherwise the errno of the last attempt.
inline int ConnectSeqpacket(const sockaddr_un& address, int waitMs, krel::UniqueFd& connected) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
  for (;;) {
    krel::UniqueFd fd(socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
    if (fd.valid() && connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0) {
      connected = std::move(fd);
      return 0;
    }
    if (std::chrono::steady_clock::now() >= deadline) return errno;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace krel_bench

#endif  // KREL_BENCH_HOST_UNIX_SEQPACKET_H_
