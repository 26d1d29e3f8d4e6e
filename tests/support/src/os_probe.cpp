/*
 * Lets tests observe resources from outside the code that uses them: descriptors, mappings and
 * child processes through /proc, and closed descriptors through a pipe. MemfdRegion owns a memory
 * file that tests fill and read back, and CloseWitness hands out descriptors and tells when the
 * last of them is gone. The descriptor counts give -1 when the /proc directory cannot be opened,
 * which keeps a vanished process apart from one with no descriptors.
 */
#include "krel/test/os_probe.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <stdexcept>

namespace krel {
namespace test {

namespace {

int CountEntries(const std::string& path) {
  DIR* dir = opendir(path.c_str());
  if (dir == nullptr) return -1;
  int count = 0;
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] != '.') ++count;
  }
  closedir(dir);
  return count;
}

}  // namespace

int CountOpenFds() {
  const int count = CountEntries("/proc/self/fd");
  return count < 0 ? -1 : count - 1;  // the directory stream's own descriptor
}

// Nothing is subtracted here: the directory stream belongs to the calling process, not to the one
// being counted.
int CountFdsOf(pid_t pid) { return CountEntries("/proc/" + std::to_string(pid) + "/fd"); }

// Settled means two equal readings in a row, 100 ms apart. Gives up with -1 after 100 rounds,
// about ten seconds, or when the process cannot be read.
int SettledFdCountOf(pid_t pid) {
  int last = CountFdsOf(pid);
  for (int i = 0; i < 100; ++i) {
    usleep(100 * 1000);
    const int now = CountFdsOf(pid);
    if (now >= 0 && now == last) return now;
    last = now;
  }
  return -1;
}

int CountMappings(const std::string& needle) {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  int count = 0;
  while (std::getline(maps, line)) {
    if (line.find(needle) != std::string::npos) ++count;
  }
  return count;
}

// Only EBADF proves the descriptor closed; any other error counts as open.
bool IsFdOpen(int fd) { return fcntl(fd, F_GETFD) != -1 || errno != EBADF; }

MemfdRegion::MemfdRegion(size_t size, const char* name) : size_(size) {
  // Without MFD_ALLOW_SEALING the file would refuse any seal added later.
  fd_ = memfd_create(name, MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd_ < 0) throw std::runtime_error(std::string("memfd_create: ") + std::strerror(errno));
  if (ftruncate(fd_, static_cast<off_t>(size)) != 0) {
    close(fd_);
    throw std::runtime_error(std::string("ftruncate: ") + std::strerror(errno));
  }
}

MemfdRegion::~MemfdRegion() {
  if (fd_ >= 0) close(fd_);
}

MemfdRegion::MemfdRegion(MemfdRegion&& other) noexcept : fd_(other.fd_), size_(other.size_) {
  // The source gives up the descriptor, or both destructors would close it.
  other.fd_ = -1;
  other.size_ = 0;
}

void MemfdRegion::Write(const void* data, size_t count, size_t offset) {
  const char* bytes = static_cast<const char*>(data);
  // pwrite may take fewer bytes than asked, so data, offset and count advance by what was written.
  while (count > 0) {
    ssize_t done = pwrite(fd_, bytes, count, static_cast<off_t>(offset));
    if (done <= 0) throw std::runtime_error("pwrite failed");
    bytes += done;
    offset += static_cast<size_t>(done);
    count -= static_cast<size_t>(done);
  }
}

std::vector<uint8_t> MemfdRegion::Read(size_t count, size_t offset) const {
  std::vector<uint8_t> out(count);
  size_t got = 0;
  while (got < count) {
    ssize_t done = pread(fd_, out.data() + got, count - got, static_cast<off_t>(offset + got));
    // The end of the file ends the loop: with 4096 bytes, Read(10, 4090) returns 6.
    if (done <= 0) break;
    got += static_cast<size_t>(done);
  }
  out.resize(got);
  return out;
}

// The caller must close the result; the destructor then skips it.
int MemfdRegion::Release() {
  int fd = fd_;
  fd_ = -1;
  return fd;
}

std::vector<uint8_t> ReadWholeFd(int fd) {
  struct stat st {};
  if (fstat(fd, &st) != 0) return {};
  std::vector<uint8_t> out(static_cast<size_t>(st.st_size));
  size_t got = 0;
  while (got < out.size()) {
    // pread leaves the file offset alone, which duplicates of the descriptor share.
    ssize_t done = pread(fd, out.data() + got, out.size() - got, static_cast<off_t>(got));
    if (done <= 0) break;
    got += static_cast<size_t>(done);
  }
  out.resize(got);
  return out;
}

CloseWitness::CloseWitness() {
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) == 0) {
    read_.reset(ends[0]);
    write_.reset(ends[1]);
  }
}

std::vector<UniqueFd> CloseWitness::Copies(int count) {
  std::vector<UniqueFd> copies;
  for (int i = 0; i < count; ++i) copies.emplace_back(fcntl(write_.get(), F_DUPFD_CLOEXEC, 0));
  // Dropping the original leaves the copies as the only write ends in this object's hands;
  // otherwise the pipe would never reach its end. It also means Copies works only once.
  write_.reset();
  return copies;
}

bool CloseWitness::AllClosed(int ms) {
  pollfd pfd{read_.get(), POLLIN, 0};
  if (poll(&pfd, 1, ms) != 1) return false;
  char byte;
  // A read of 0 is end of file, which a pipe gives only when no write end is open in any process.
  // A timeout or a byte of data gives false.
  return ::read(read_.get(), &byte, 1) == 0;
}

std::vector<int> RawFds(const std::vector<UniqueFd>& fds) {
  std::vector<int> raw;
  raw.reserve(fds.size());
  for (const UniqueFd& fd : fds) raw.push_back(fd.get());
  return raw;
}

// The kernel lists children under the thread that created them, so each task of the process is
// read.
std::vector<pid_t> ChildrenOf(pid_t pid) {
  std::vector<pid_t> children;
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  DIR* dir = opendir(tasks.c_str());
  if (dir == nullptr) return children;
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    std::ifstream list(tasks + "/" + entry->d_name + "/children");
    for (pid_t child; list >> child;) children.push_back(child);
  }
  closedir(dir);
  return children;
}

}  // namespace test
}  // namespace krel
