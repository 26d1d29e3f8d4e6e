// MemfdProblem: whether a descriptor a client sent as a region is an
// anonymous shared-memory file, as memfd_create makes, and if not what it is.
//
// Regions are read or mapped by the host's threads. A memfd's pages are
// memory and go when the last descriptor and mapping go; any other file can
// cost what a memfd cannot: a file on a FUSE mount can hold a thread in a
// read or a page fault for as long as its server likes, a file on disk keeps
// the pages the host read in the page cache, a linked file on tmpfs keeps
// them charged after the client has gone. A memfd is told apart by two
// things every memfd has: fcntl(F_GET_SEALS) succeeds on it (only shmem and
// hugetlbfs files carry seals; regular files on other file systems, pipes and
// sockets answer EINVAL, an O_PATH descriptor EBADF), and it has no name in
// any directory (st_nlink 0).
//
// Stateless; safe from any thread. Looks at the descriptor only (fstat and
// F_GET_SEALS for a memfd; F_GETFL too to say what anything else is): nothing
// is read, mapped, opened or closed, and the caller keeps its descriptor.
#ifndef KREL_PLATFORM_MEMFD_CHECK_H_
#define KREL_PLATFORM_MEMFD_CHECK_H_

#include <fcntl.h>
#include <sys/stat.h>

namespace krel {

// Null when `fd` is a memfd, with its fstat in `status`; otherwise what the
// descriptor is, as the rest of a sentence that starts "descriptor N":
// "is not open", "is an O_PATH descriptor, not a memfd", "is a fifo, not a
// memfd", ..., "is a regular file, not a memfd".
inline const char* MemfdProblem(int fd, struct stat& status) {
  // A memfd in two calls, as regions almost always are: an O_PATH descriptor
  // answers F_GET_SEALS with EBADF, so it never passes here.
  if (fd >= 0 && fstat(fd, &status) == 0 && S_ISREG(status.st_mode) && status.st_nlink == 0 &&
      fcntl(fd, F_GET_SEALS) >= 0) {
    return nullptr;
  }
  // Anything else: what it is, in the order that names it best.
  status = {};
  const int flags = fd < 0 ? -1 : fcntl(fd, F_GETFL);
  if (flags < 0) return "is not open";
  if ((flags & O_PATH) == O_PATH) return "is an O_PATH descriptor, not a memfd";
  if (fstat(fd, &status) != 0) return "is not open";
  if (S_ISFIFO(status.st_mode)) return "is a fifo, not a memfd";
  if (S_ISSOCK(status.st_mode)) return "is a socket, not a memfd";
  if (S_ISDIR(status.st_mode)) return "is a directory, not a memfd";
  if (S_ISCHR(status.st_mode)) return "is a character device, not a memfd";
  if (S_ISBLK(status.st_mode)) return "is a block device, not a memfd";
  if (!S_ISREG(status.st_mode)) return "is a special file, not a memfd";
  if (status.st_nlink != 0 || fcntl(fd, F_GET_SEALS) < 0) return "is a regular file, not a memfd";
  return nullptr;
}

}  // namespace krel

#endif  // KREL_PLATFORM_MEMFD_CHECK_H_
