// What krel-host does for a service manager (systemd), without its library:
//   - socket activation: TakeHandedSocket reads LISTEN_PID / LISTEN_FDS and
//     takes descriptor 3 when the socket was handed to this process;
//   - readiness: ServiceNotifier sends "READY=1", "STATUS=...",
//     "STOPPING=1" as datagrams to the AF_UNIX socket NOTIFY_SOCKET names
//     (a path, or "@name" for the abstract namespace).
// Both read their variables once and remove them from the environment, so
// that the handler libraries and what they start do not see them.
//
// Threading: TakeHandedSocket and ServiceNotifier::FromEnvironment change
// the environment and must run before any other thread exists. Notify may
// be called from any thread (one sendto per message).
// Descriptors: the handed socket is returned as a UniqueFd (the caller owns
// it); a ServiceNotifier owns one datagram socket, close-on-exec.
#ifndef KREL_HOST_SRC_SERVICE_MANAGER_H_
#define KREL_HOST_SRC_SERVICE_MANAGER_H_

#include <string>

#include "krel/platform/status.h"
#include "krel/platform/unique_fd.h"

namespace krel {
namespace host {

// The listening socket the service manager handed over: an invalid UniqueFd
// when none was handed to this process (no LISTEN_FDS, or LISTEN_PID names
// another process), an error when the variables are malformed or name more
// than one descriptor.
StatusOr<UniqueFd> TakeHandedSocket();

class ServiceNotifier {
 public:
  // Reads (and removes) NOTIFY_SOCKET; without it Notify does nothing.
  static ServiceNotifier FromEnvironment();

  ServiceNotifier() = default;
  ServiceNotifier(ServiceNotifier&&) = default;
  ServiceNotifier& operator=(ServiceNotifier&&) = default;

  bool enabled() const { return socket_.valid(); }
  // Sends `state` ("READY=1\nSTATUS=...") as one datagram. Failures are
  // ignored: the host serves the same without its manager's notes.
  void Notify(const std::string& state) const;

 private:
  UniqueFd socket_;
  std::string address_;  // sun_path bytes ('\0' first for an abstract name)
};

}  // namespace host
}  // namespace krel

#endif  // KREL_HOST_SRC_SERVICE_MANAGER_H_
