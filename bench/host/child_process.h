// ChildProcess: one process that the benchmark starts (the host daemon, the
// floor and gRPC servers, the concurrent clients), optionally with pipes to
// its standard input and output for a line-based hand-shake.
//
// Started with posix_spawn, so it is safe to use from a process that already
// runs threads. The child inherits only descriptors 0 to 2 (every other one
// in this program is close-on-exec).
//
// Ownership: the object owns the child, which it stops (SIGTERM, then SIGKILL
// after a grace period) and reaps when destroyed, and both pipe ends it keeps.
// Move-only.
// Threading: one owner thread at a time.
#ifndef KREL_BENCH_HOST_CHILD_PROCESS_H_
#define KREL_BENCH_HOST_CHILD_PROCESS_H_

#include <sys/types.h>

#include <string>
#include <vector>

#include "krel/platform/status.h"
#include "krel/platform/unique_fd.h"

namespace krel_bench {

struct SpawnOptions {
  std::vector<std::string> args;      // args[0] is the executable's path
  std::vector<std::string> extraEnv;  // "NAME=value", set on top of this process's environment
  std::string stderrPath;             // empty: inherit standard error
  std::string stdoutPath;             // empty: inherit (ignored with pipes)
  bool pipes = false;                 // standard input and output become pipes to us
};

class ChildProcess {
 public:
  ChildProcess() = default;
  ~ChildProcess();
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Starts the child. kFailedPrecondition when one is running already,
  // kInvalidArgument without a program, kSystem when pipe2 or posix_spawn
  // fails.
  krel::Status Spawn(const SpawnOptions& options);

  pid_t Pid() const { return pid_; }
  bool Running() const { return pid_ > 0; }

  // One line to the child's standard input (a newline is added).
  bool WriteLine(const std::string& line);
  // The next line of the child's standard output, without its newline;
  // false on end of file or when nothing came within `timeoutMs`.
  bool ReadLine(std::string* line, int timeoutMs);

  // Waits up to `graceMs` for the child to exit by itself, then sends
  // SIGTERM, waits again, and finally SIGKILL. Returns the exit code, or 128 +
  // the signal that ended it; -1 if nothing was running.
  int Stop(int graceMs, bool terminate = true);

 private:
  pid_t pid_ = -1;
  krel::UniqueFd toChild_;
  krel::UniqueFd fromChild_;
  std::string pending_;  // bytes read past the last line returned
};

}  // namespace krel_bench

#endif  // KREL_BENCH_HOST_CHILD_PROCESS_H_
