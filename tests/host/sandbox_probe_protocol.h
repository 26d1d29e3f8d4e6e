// The commands of the sandbox probe handler library (sandbox_probe_handler.cpp):
// an engine that tries what the workers' sandbox keeps from it (new
// processes, exec, signals and tracing of its host, namespaces) and reports
// what became of each try, for the host's sandbox tests. Integers are native.
//
// Only constants. Descriptors: reply regions go back through DestroyFd,
// which closes them.
#ifndef KREL_TESTS_HOST_SANDBOX_PROBE_PROTOCOL_H_
#define KREL_TESTS_HOST_SANDBOX_PROBE_PROTOCOL_H_

#include <cstdint>

namespace krel {
namespace test {

constexpr char kSandboxProbeName[] = "sandbox_probe";

enum SandboxProbeCommand : int32_t {
  // inputs[0]: int32 SandboxAttempt. Result 0 when the attempt went through,
  // else the errno it failed with. A process it made ends at once and is
  // reaped before the answer.
  kTry = 1,
  // Makes processes that stay: one child in the caller's process group, one
  // that leaves it (setsid) and has a child of its own; all three wait for
  // ever. One region: their pids, int32 each. Result 0, or the errno of the
  // first fork that failed.
  kLeaveProcesses = 2,
  // One region of SandboxIdentity. Result 0.
  kIdentity = 3,
  // abort().
  kAbort = 4,
};

enum SandboxAttempt : int32_t {
  kAttemptFork = 1,            // fork()
  kAttemptVfork = 2,           // vfork()
  kAttemptCloneProcess = 3,    // the clone system call without CLONE_THREAD
  kAttemptClone3 = 4,          // the clone3 system call
  kAttemptExec = 5,            // execve("/bin/true")
  kAttemptKillHost = 6,        // kill(getppid(), SIGKILL)
  kAttemptTraceHost = 7,       // ptrace(PTRACE_ATTACH, getppid())
  kAttemptReadHost = 8,        // process_vm_readv of getppid()
  kAttemptClearDeathSignal = 9,  // prctl(PR_SET_PDEATHSIG, 0)
  kAttemptUnshare = 10,        // unshare(CLONE_NEWUSER)
  kAttemptSignalSelf = 11,     // kill(getpid()) and raise() of a handled SIGUSR1, each delivered
  kAttemptThread = 12,         // a std::thread started and joined
};

struct SandboxIdentity {
  int32_t uid;
  int32_t gid;
  int32_t supplementaryGroups;
  int32_t noNewPrivs;   // "NoNewPrivs:" of /proc/self/status
  int32_t seccompMode;  // "Seccomp:" of /proc/self/status (2: a filter)
  int32_t pad;
  uint64_t effectiveCaps;  // "CapEff:"
  uint64_t permittedCaps;  // "CapPrm:"
  uint64_t ambientCaps;    // "CapAmb:"
};

}  // namespace test
}  // namespace krel

#endif  // KREL_TESTS_HOST_SANDBOX_PROBE_PROTOCOL_H_
