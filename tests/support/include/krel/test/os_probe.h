// Probes of the real kernel state of this process, for tests that prove that
// nothing leaks: open descriptors, live mappings, memfd regions.
#ifndef KREL_TEST_OS_PROBE_H_
#define KREL_TEST_OS_PROBE_H_

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "krel/platform/unique_fd.h"

namespace krel {
namespace test {

// Number of entries in /proc/self/fd (the listing's own descriptor excluded).
int CountOpenFds();
// Number of open descriptors of process `pid` (-1 when /proc tells nothing).
int CountFdsOf(pid_t pid);
// CountFdsOf(pid) once it holds still: the same in two samples 100 ms apart,
// or -1 after 10 s. The baseline a leak check compares with: a process may
// hold a descriptor for an instant of its own (glibc reads
// /sys/devices/system/cpu/online when a new thread first allocates), and a
// single sample that catches one is a count the process never returns to.
int SettledFdCountOf(pid_t pid);
// The child processes of `pid` (a host's workers under --isolate=client).
std::vector<pid_t> ChildrenOf(pid_t pid);
// Number of lines of /proc/self/maps that contain `needle` (e.g. "memfd:ashmem").
int CountMappings(const std::string& needle);
// Whether `fd` is an open descriptor.
bool IsFdOpen(int fd);

// A pipe whose write end is handed to another process in copies: once every
// copy is closed (ours included), the read end sees the end of the file. That
// proves a descriptor was closed without looking into the other process.
// Owns both ends; the copies belong to whoever holds them.
class CloseWitness {
 public:
  CloseWitness();
  // `count` copies of the write end; this object's own write end is closed.
  std::vector<UniqueFd> Copies(int count);
  // Whether every copy is closed, waiting up to `ms`.
  bool AllClosed(int ms = 30000);

 private:
  UniqueFd read_;
  UniqueFd write_;
};

// The plain descriptors of `fds`, for interfaces that take ints; `fds` keeps
// ownership.
std::vector<int> RawFds(const std::vector<UniqueFd>& fds);

// A memfd region owned by the test: created, sized and closed by this object.
class MemfdRegion {
 public:
  explicit MemfdRegion(size_t size, const char* name = "test-region");
  ~MemfdRegion();
  MemfdRegion(MemfdRegion&& other) noexcept;
  MemfdRegion& operator=(MemfdRegion&&) = delete;
  MemfdRegion(const MemfdRegion&) = delete;
  MemfdRegion& operator=(const MemfdRegion&) = delete;

  int fd() const { return fd_; }
  size_t size() const { return size_; }
  // Writes/reads through pwrite/pread (no mapping kept).
  void Write(const void* data, size_t count, size_t offset = 0);
  void Write(const std::vector<uint8_t>& bytes, size_t offset = 0) { Write(bytes.data(), bytes.size(), offset); }
  std::vector<uint8_t> Read(size_t count, size_t offset = 0) const;
  std::vector<uint8_t> ReadAll() const { return Read(size_); }
  // Gives the descriptor up; the caller closes it.
  int Release();

 private:
  int fd_ = -1;
  size_t size_ = 0;
};

// The whole content of the region behind `fd`, read with pread from 0 to its
// fstat size.
std::vector<uint8_t> ReadWholeFd(int fd);

}  // namespace test
}  // namespace krel

#endif  // KREL_TEST_OS_PROBE_H_
