// The host's listening socket: the directory it lives in, the lock that
// keeps two hosts off one path, replacing a stale socket file, and removing
// the file again at shutdown; or a listening socket handed over by the
// service manager (systemd socket activation), which is only checked.
//
// Descriptors: ListeningSocket owns the listening socket and the lock file
// descriptor (UniqueFd), both close-on-exec; Close() unlinks the socket file
// if it is still the one this host bound, and closes both. A handed-over
// socket's file belongs to whoever made it: Close() only closes the
// descriptor. The lock (PATH.lock) is a POSIX record lock, which no child
// process inherits, and a child made with fork() (an engine's, with
// --isolate=none) closes both descriptors at once (pthread_atfork), so
// nothing an engine leaves running keeps a restart off the path. One
// ListeningSocket per process.
//
// Threading: not synchronised; used by the thread that starts and stops the
// host. Open sets the process umask for the instant of bind(), so that the
// socket file is created with its final mode; it must run before other
// threads create files.
#ifndef KREL_HOST_SRC_HOST_SOCKET_H_
#define KREL_HOST_SRC_HOST_SOCKET_H_

#include <sys/types.h>

#include <string>

#include "krel/platform/status.h"
#include "krel/platform/unique_fd.h"

namespace krel {
namespace host {

class ListeningSocket {
 public:
  ListeningSocket() = default;
  ~ListeningSocket() { Close(); }
  ListeningSocket(const ListeningSocket&) = delete;
  ListeningSocket& operator=(const ListeningSocket&) = delete;

  // Prepares `path` and listens on it (non-blocking, close-on-exec).
  // `privateDirectory`: the parent directory is the host's own (the default
  // path): it is created with mode 0700 if missing, and refused when it is a
  // symbolic link, not owned by this user, or writable by others.
  // On failure the message() is a one-line reason (kSystem with the errno
  // where a system call failed).
  // `group` (when not (gid_t)-1) becomes the socket file's group, and the
  // private directory's when this call creates it (then with mode 0750).
  // A named path whose directory does not exist is refused, naming it.
  Status Open(const std::string& path, mode_t mode, bool privateDirectory, gid_t group = static_cast<gid_t>(-1));

  // Takes `fd`, a listening socket handed over by the service manager. It
  // must be a listening AF_UNIX SOCK_SEQPACKET socket; it is made
  // non-blocking and close-on-exec. path() is its bound name.
  Status Adopt(UniqueFd fd);

  // Unlinks the socket file (when it is still ours) and closes everything.
  void Close();

  int fd() const { return socket_.get(); }
  const std::string& path() const { return path_; }
  // The uid that owns the socket file (the host's for a socket it made).
  uid_t owner() const { return owner_; }
  bool adopted() const { return adopted_; }

 private:
  UniqueFd socket_;
  UniqueFd lock_;
  std::string path_;
  dev_t device_ = 0;
  ino_t inode_ = 0;
  uid_t owner_ = 0;
  bool adopted_ = false;
};

}  // namespace host
}  // namespace krel

#endif  // KREL_HOST_SRC_HOST_SOCKET_H_
