#include "host_socket.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/fsuid.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "host_log.h"

namespace krel {
namespace host {

namespace {

// The host's listening socket and lock file, closed in a child that an
// engine makes with fork() in the host (--isolate=none): otherwise the child
// would keep the socket listening after the host has gone, and a new host
// would find it served ("another host is listening"). One of each per
// process, the host's; -1 when there is none.
std::atomic<int> forkedListener{-1};
std::atomic<int> forkedLock{-1};

void CloseInForkedChild() {
  for (std::atomic<int>* slot : {&forkedListener, &forkedLock}) {
    const int fd = slot->load(std::memory_order_relaxed);
    if (fd >= 0) close(fd);
  }
}

void CloseInChildren(int listener, int lock) {
  static std::once_flag once;
  std::call_once(once, [] { pthread_atfork(nullptr, nullptr, CloseInForkedChild); });
  forkedListener.store(listener);
  forkedLock.store(lock);
}

// Forgets `fd` in `slot` before it is closed, if it is still the one there.
void ForgetInChildren(std::atomic<int>* slot, int fd) {
  int expected = fd;
  if (fd >= 0) slot->compare_exchange_strong(expected, -1);
}

// The lock of the socket path: a POSIX record lock on the whole file, which
// belongs to this process alone: a child never inherits it, however it was
// made, so it goes with the host.
int LockWholeFile(int fd) {
  struct flock whole {};
  whole.l_type = F_WRLCK;
  whole.l_whence = SEEK_SET;
  whole.l_start = 0;
  whole.l_len = 0;
  return fcntl(fd, F_SETLK, &whole);
}

std::string ParentOf(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

bool FillAddress(const std::string& path, sockaddr_un* address) {
  if (path.empty() || path.size() >= sizeof(address->sun_path)) return false;
  *address = sockaddr_un{};
  address->sun_family = AF_UNIX;
  std::memcpy(address->sun_path, path.c_str(), path.size() + 1);
  return true;
}

Status PreparePrivateDirectory(const std::string& directory, gid_t group) {
  const bool grouped = group != static_cast<gid_t>(-1);
  if (mkdir(directory.c_str(), 0700) == 0) {
    // Made here: the group may enter it to reach the socket, nobody else.
    if (grouped &&
        (lchown(directory.c_str(), static_cast<uid_t>(-1), group) != 0 || chmod(directory.c_str(), 0750) != 0)) {
      return SystemError("cannot give socket directory " + directory + " to group " + std::to_string(group), errno);
    }
  } else if (errno != EEXIST) {
    if (errno == ENOENT) {
      return Status(StatusCode::kFailedPrecondition,
                    "cannot create socket directory " + directory + ": its parent directory does not exist");
    }
    return SystemError("cannot create socket directory " + directory, errno);
  }
  struct stat info {};
  if (lstat(directory.c_str(), &info) != 0) return SystemError("cannot inspect socket directory " + directory, errno);
  // Another user who owns or can write this directory could put their own
  // socket in our place and receive every client's regions.
  if (!S_ISDIR(info.st_mode)) {
    return Status(StatusCode::kFailedPrecondition, "socket directory " + directory + " is not a directory");
  }
  if (info.st_uid != geteuid()) {
    return Status(StatusCode::kFailedPrecondition, "socket directory " + directory + " belongs to uid " +
                                                       std::to_string(info.st_uid) + ", not to uid " +
                                                       std::to_string(geteuid()));
  }
  if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return Status(StatusCode::kFailedPrecondition, "socket directory " + directory + " is writable by other users");
  }
  return Status();
}

// An existing file at `path`: a socket nobody listens on is replaced, a live
// one or anything that is not a socket is left alone.
Status ClearStaleSocket(const std::string& path, const sockaddr_un& address) {
  struct stat info {};
  if (lstat(path.c_str(), &info) != 0) {
    if (errno == ENOENT) return Status();
    return SystemError("cannot inspect " + path, errno);
  }
  if (!S_ISSOCK(info.st_mode)) return Status(StatusCode::kFailedPrecondition, path + " exists and is not a socket");
  UniqueFd probe(socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!probe.valid()) return SystemError("socket", errno);
  if (connect(probe.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0 || errno == EAGAIN) {
    return Status(StatusCode::kFailedPrecondition, "another host is listening on " + path);
  }
  if (errno != ECONNREFUSED) return SystemError("cannot probe " + path, errno);
  if (unlink(path.c_str()) != 0 && errno != ENOENT) return SystemError("cannot remove stale socket " + path, errno);
  HOST_LOGI("replaced stale socket %s", path.c_str());
  return Status();
}

// A directory the operator named must be there already: the host does not
// guess its owner and mode.
Status CheckNamedDirectory(const std::string& directory) {
  struct stat info {};
  if (stat(directory.c_str(), &info) != 0) {
    if (errno == ENOENT) {
      return Status(StatusCode::kFailedPrecondition, "socket directory " + directory + " does not exist", ENOENT);
    }
    return SystemError("cannot inspect socket directory " + directory, errno);
  }
  if (!S_ISDIR(info.st_mode)) {
    return Status(StatusCode::kFailedPrecondition, "socket directory " + directory + " is not a directory");
  }
  return Status();
}

// Binds `fd` to `address` so that the file is created with exactly `mode`
// and, when `group` is set, with that group from the start (the file system
// gid of this thread is set for the instant, as the umask is). Without the
// privilege for that, the group is changed on the new file itself, never
// following a link, and checked.
int BindSocket(int fd, const sockaddr_un& address, mode_t mode, gid_t group, bool* grouped) {
  const bool wantGroup = group != static_cast<gid_t>(-1);
  int oldFsgid = -1;
  if (wantGroup) {
    oldFsgid = setfsgid(group);
    *grouped = setfsgid(static_cast<gid_t>(-1)) == static_cast<int>(group);
  }
  const mode_t oldMask = umask(~mode & 0777);
  const int bound = bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address));
  const int bindErrno = errno;
  umask(oldMask);
  if (wantGroup) setfsgid(static_cast<gid_t>(oldFsgid));
  errno = bindErrno;
  return bound;
}

}  // namespace

Status ListeningSocket::Open(const std::string& path, mode_t mode, bool privateDirectory, gid_t group) {
  Close();
  sockaddr_un address{};
  if (!FillAddress(path, &address)) {
    return Status(StatusCode::kInvalidArgument, "socket path '" + path + "' is empty or longer than " +
                                                    std::to_string(sizeof(address.sun_path) - 1) + " bytes");
  }
  Status prepared =
      privateDirectory ? PreparePrivateDirectory(ParentOf(path), group) : CheckNamedDirectory(ParentOf(path));
  if (!prepared.ok()) return prepared;

  // The lock is held for the host's whole life. It settles the race of two
  // hosts starting on one path, which the connect probe alone cannot.
  const std::string lockPath = path + ".lock";
  UniqueFd lock(open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!lock.valid()) return SystemError("cannot open lock file " + lockPath, errno);
  if (LockWholeFile(lock.get()) != 0) {
    if (errno == EAGAIN || errno == EACCES) {
      return Status(StatusCode::kFailedPrecondition, "another host is serving " + path);
    }
    return SystemError("cannot lock " + lockPath, errno);
  }
  Status cleared = ClearStaleSocket(path, address);
  if (!cleared.ok()) return cleared;

  UniqueFd fd(socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.valid()) return SystemError("socket", errno);
  // bind() creates the file with the permission bits the umask leaves, so
  // the umask of this instant makes it exactly `mode`: it never exists with
  // other bits, and nothing is changed by path afterwards (a path swapped
  // in between could redirect that change). fchmod on the socket would not
  // do: it changes the socket's own inode, not the file bind created.
  bool grouped = false;
  if (BindSocket(fd.get(), address, mode, group, &grouped) != 0) return SystemError("cannot bind " + path, errno);
  const bool wantGroup = group != static_cast<gid_t>(-1);
  if (wantGroup && !grouped &&
      fchownat(AT_FDCWD, path.c_str(), static_cast<uid_t>(-1), group, AT_SYMLINK_NOFOLLOW) != 0) {
    Status failed = SystemError("cannot give " + path + " to group " + std::to_string(group), errno);
    unlink(path.c_str());
    return failed;
  }
  // Only read back, to learn the file's identity and to refuse a directory
  // whose default ACL overrode the umask.
  struct stat info {};
  if (lstat(path.c_str(), &info) != 0) {
    Status failed = SystemError("cannot inspect " + path, errno);
    unlink(path.c_str());
    return failed;
  }
  if (!S_ISSOCK(info.st_mode) || (info.st_mode & 07777) != mode) {
    char detail[96];
    std::snprintf(detail, sizeof(detail), " has mode %04o, not %04o", static_cast<unsigned>(info.st_mode & 07777),
                  static_cast<unsigned>(mode));
    unlink(path.c_str());
    return Status(StatusCode::kFailedPrecondition, "cannot set the mode of " + path + ": the new socket" + detail);
  }
  if (wantGroup && info.st_gid != group) {
    unlink(path.c_str());
    return Status(StatusCode::kFailedPrecondition,
                  "cannot set the group of " + path + ": it has group " + std::to_string(info.st_gid));
  }
  if (listen(fd.get(), SOMAXCONN) != 0) {
    Status failed = SystemError("cannot listen on " + path, errno);
    unlink(path.c_str());
    return failed;
  }
  socket_ = std::move(fd);
  lock_ = std::move(lock);
  CloseInChildren(socket_.get(), lock_.get());
  path_ = path;
  device_ = info.st_dev;
  inode_ = info.st_ino;
  owner_ = info.st_uid;
  adopted_ = false;
  return Status();
}

Status ListeningSocket::Adopt(UniqueFd fd) {
  Close();
  int value = 0;
  socklen_t length = sizeof(value);
  if (getsockopt(fd.get(), SOL_SOCKET, SO_DOMAIN, &value, &length) != 0 || value != AF_UNIX) {
    return Status(StatusCode::kFailedPrecondition,
                  "the socket handed over (fd " + std::to_string(fd.get()) + ") is not a Unix socket");
  }
  length = sizeof(value);
  if (getsockopt(fd.get(), SOL_SOCKET, SO_TYPE, &value, &length) != 0 || value != SOCK_SEQPACKET) {
    return Status(StatusCode::kFailedPrecondition,
                  "the socket handed over (fd " + std::to_string(fd.get()) +
                      ") is not SOCK_SEQPACKET (use ListenSequentialPacket=, or --seqpacket)");
  }
  length = sizeof(value);
  if (getsockopt(fd.get(), SOL_SOCKET, SO_ACCEPTCONN, &value, &length) != 0 || value == 0) {
    return Status(StatusCode::kFailedPrecondition,
                  "the socket handed over (fd " + std::to_string(fd.get()) + ") is not listening");
  }
  sockaddr_un address{};
  socklen_t addressLength = sizeof(address);
  std::string name = "(unnamed)";
  if (getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &addressLength) == 0 &&
      addressLength > offsetof(sockaddr_un, sun_path)) {
    const size_t size = addressLength - offsetof(sockaddr_un, sun_path);
    if (address.sun_path[0] == '\0') {
      name = "@" + std::string(address.sun_path + 1, size - 1);
    } else {
      name = std::string(address.sun_path, strnlen(address.sun_path, size));
    }
  }
  const int flags = fcntl(fd.get(), F_GETFL);
  if (flags < 0 || fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK) != 0 || fcntl(fd.get(), F_SETFD, FD_CLOEXEC) != 0) {
    return SystemError("cannot set up the socket handed over", errno);
  }
  struct stat info {};
  owner_ = name[0] == '/' && lstat(name.c_str(), &info) == 0 ? info.st_uid : geteuid();
  socket_ = std::move(fd);
  CloseInChildren(socket_.get(), -1);
  path_ = name;
  adopted_ = true;
  return Status();
}

void ListeningSocket::Close() {
  ForgetInChildren(&forkedListener, socket_.get());
  ForgetInChildren(&forkedLock, lock_.get());
  if (socket_.valid() && !adopted_) {
    // Only our own file: someone may have replaced it meanwhile.
    struct stat info {};
    if (lstat(path_.c_str(), &info) == 0 && info.st_dev == device_ && info.st_ino == inode_) unlink(path_.c_str());
    socket_.reset();
  }
  // The lock file stays: removing it would let a second host lock a fresh
  // file while a third still holds the old one.
  socket_.reset();
  lock_.reset();
  path_.clear();
  adopted_ = false;
}

}  // namespace host
}  // namespace krel
