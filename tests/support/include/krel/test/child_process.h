// Child processes of the tests: programs run to completion with their output
// captured, and what a test needs to fork and exec a helper of its own
// (argument and environment arrays built before the fork, wait statuses).
//
// Ownership: RunProgram reaps its child and removes the files it captured
// the output in before it returns. ExecStrings owns its strings; the pointer
// array is valid while it lives. Threading: stateless functions; an
// ExecStrings belongs to one thread.
#ifndef KREL_TEST_CHILD_PROCESS_H_
#define KREL_TEST_CHILD_PROCESS_H_

#include <string>
#include <vector>

namespace krel {
namespace test {

// argv/envp arrays built before fork: the child of a threaded process may
// only make async-signal-safe calls before exec.
class ExecStrings {
 public:
  explicit ExecStrings(std::vector<std::string> strings);
  ExecStrings(const ExecStrings&) = delete;
  ExecStrings& operator=(const ExecStrings&) = delete;
  // Null-terminated, for execve.
  char* const* get() const { return pointers_.data(); }
  const char* front() const { return pointers_[0]; }

 private:
  std::vector<std::string> storage_;
  std::vector<char*> pointers_;
};

// This process's environment with `changes` applied: "NAME=VALUE" sets NAME,
// "NAME" removes it. A non-null `logLevel` sets KREL_LOG_LEVEL first (the
// host's info lines are part of what the host tests look at).
std::vector<std::string> ChildEnvironment(const std::vector<std::string>& changes, const char* logLevel);

// A waitpid status as the tests compare it: the exit status, or 128 + the
// signal that ended the process.
int DecodeWaitStatus(int status);

struct ProgramResult {
  int exitCode = -1;  // the exit status, or 128 + the signal that ended it
  std::string out;
  std::string err;
};

// Runs `argv` (argv[0] a path) with stdout and stderr captured and waits for
// it. Standard input is /dev/null; the environment is this process's with
// `envChanges` applied (as ChildEnvironment applies them).
ProgramResult RunProgram(const std::vector<std::string>& argv, const std::vector<std::string>& envChanges = {});

}  // namespace test
}  // namespace krel

#endif  // KREL_TEST_CHILD_PROCESS_H_
