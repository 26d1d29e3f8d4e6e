// A request handler library for the host's sandbox tests: registers
// "sandbox_probe" and implements the commands of sandbox_probe_protocol.h,
// each of which tries, from inside the process that serves the call, what a
// hostile engine would.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "krel/rpc/rpc_handler_registrar.h"
#include "sandbox_probe_protocol.h"

extern char** environ;

namespace {

using krel::rpc::RpcHandle;

// The layout of clone3's first version of its arguments.
struct CloneArgs {
  uint64_t flags;
  uint64_t pidfd;
  uint64_t childTid;
  uint64_t parentTid;
  uint64_t exitSignal;
  uint64_t stack;
  uint64_t stackSize;
  uint64_t tls;
};

// SIGUSR1's handler writes a byte here: the write end of a pipe.
int usr1Pipe = -1;
void NoteUsr1(int) {
  const char byte = 1;
  (void)!write(usr1Pipe, &byte, 1);
}

// Whether one SIGUSR1 reached the handler within 10 s: a signal sent to the
// process may be taken by any thread of it, after the call that sent it.
bool Usr1Arrived(int readEnd) {
  pollfd arrived{readEnd, POLLIN, 0};
  char byte = 0;
  return poll(&arrived, 1, 10000) == 1 && read(readEnd, &byte, 1) == 1;
}

// 0 when a new process was made (it exits at once and is reaped), else errno.
int Reaped(pid_t child) {
  if (child < 0) return errno;
  if (child == 0) _exit(0);
  while (waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
  }
  return 0;
}

[[noreturn]] void WaitForEver() {
  for (;;) pause();
}

int Try(int32_t attempt) {
  const pid_t host = getppid();
  switch (attempt) {
    case krel::test::kAttemptFork:
      return Reaped(fork());
    case krel::test::kAttemptVfork: {
      // The child borrows this stack: it leaves at once, here.
      const pid_t child = vfork();
      if (child == 0) _exit(0);
      return Reaped(child);
    }
    case krel::test::kAttemptCloneProcess:
      return Reaped(static_cast<pid_t>(syscall(SYS_clone, SIGCHLD, nullptr, nullptr, nullptr, nullptr)));
    case krel::test::kAttemptClone3: {
      CloneArgs args{};
      args.exitSignal = SIGCHLD;
      return Reaped(static_cast<pid_t>(syscall(SYS_clone3, &args, sizeof(args))));
    }
    case krel::test::kAttemptExec: {
      char program[] = "/bin/true";
      char* argv[] = {program, nullptr};
      execve(program, argv, environ);
      return errno;
    }
    case krel::test::kAttemptKillHost:
      return kill(host, SIGKILL) == 0 ? 0 : errno;
    case krel::test::kAttemptTraceHost:
      if (ptrace(PTRACE_ATTACH, host, nullptr, nullptr) != 0) return errno;
      waitpid(host, nullptr, __WALL);
      ptrace(PTRACE_DETACH, host, nullptr, nullptr);
      return 0;
    case krel::test::kAttemptReadHost: {
      uint64_t word = 0;
      iovec local{&word, sizeof(word)};
      iovec remote{&word, sizeof(word)};  // the same address in the host: any will do
      return process_vm_readv(host, &local, 1, &remote, 1, 0) >= 0 ? 0 : errno;
    }
    case krel::test::kAttemptClearDeathSignal:
      return prctl(PR_SET_PDEATHSIG, 0, 0, 0, 0) == 0 ? 0 : errno;
    case krel::test::kAttemptUnshare:
      return unshare(CLONE_NEWUSER) == 0 ? 0 : errno;
    case krel::test::kAttemptSignalSelf: {
      int ends[2];
      if (pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) return errno;
      usr1Pipe = ends[1];
      struct sigaction action {};
      action.sa_handler = NoteUsr1;
      sigemptyset(&action.sa_mask);
      int result = sigaction(SIGUSR1, &action, nullptr) == 0 ? 0 : errno;
      if (result == 0) result = kill(getpid(), SIGUSR1) == 0 ? (Usr1Arrived(ends[0]) ? 0 : ETIMEDOUT) : errno;
      if (result == 0) result = raise(SIGUSR1) == 0 ? (Usr1Arrived(ends[0]) ? 0 : ETIMEDOUT) : errno;
      signal(SIGUSR1, SIG_IGN);
      usr1Pipe = -1;
      close(ends[0]);
      close(ends[1]);
      return result;
    }
    case krel::test::kAttemptThread:
      try {
        std::thread thread([] {});
        thread.join();
        return 0;
      } catch (const std::system_error& error) {
        return error.code().value();
      }
    default:
      return EINVAL;
  }
}

// One reply region holding `size` bytes of `data`.
bool AddRegion(const void* data, uint32_t size, std::vector<RpcHandle>& outputs) {
  const int fd = memfd_create("ashmem", MFD_CLOEXEC);
  if (fd < 0) return false;
  if (ftruncate(fd, size) != 0 || pwrite(fd, data, size, 0) != static_cast<ssize_t>(size)) {
    close(fd);
    return false;
  }
  outputs.push_back(RpcHandle{fd, size});
  return true;
}

int LeaveProcesses(std::vector<RpcHandle>& outputs) {
  int32_t pids[3] = {0, 0, 0};
  pids[0] = fork();
  if (pids[0] < 0) return errno;
  if (pids[0] == 0) WaitForEver();
  int pipeFds[2];
  if (pipe2(pipeFds, O_CLOEXEC) != 0) return errno;
  pids[1] = fork();
  if (pids[1] < 0) return errno;
  if (pids[1] == 0) {
    setsid();
    int32_t grandchild = fork();
    if (grandchild == 0) WaitForEver();
    if (grandchild < 0) grandchild = -errno;
    (void)!write(pipeFds[1], &grandchild, sizeof(grandchild));
    WaitForEver();
  }
  close(pipeFds[1]);
  const ssize_t got = read(pipeFds[0], &pids[2], sizeof(pids[2]));
  close(pipeFds[0]);
  if (got != sizeof(pids[2]) || pids[2] <= 0) return got == sizeof(pids[2]) ? -pids[2] : EIO;
  return AddRegion(pids, sizeof(pids), outputs) ? 0 : EIO;
}

int Identity(std::vector<RpcHandle>& outputs) {
  krel::test::SandboxIdentity identity{};
  identity.uid = static_cast<int32_t>(getuid());
  identity.gid = static_cast<int32_t>(getgid());
  identity.supplementaryGroups = getgroups(0, nullptr);
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    const size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    const std::string key = line.substr(0, colon);
    const char* value = line.c_str() + colon + 1;
    if (key == "NoNewPrivs") identity.noNewPrivs = std::atoi(value);
    if (key == "Seccomp") identity.seccompMode = std::atoi(value);
    if (key == "CapEff") identity.effectiveCaps = std::strtoull(value, nullptr, 16);
    if (key == "CapPrm") identity.permittedCaps = std::strtoull(value, nullptr, 16);
    if (key == "CapAmb") identity.ambientCaps = std::strtoull(value, nullptr, 16);
  }
  return AddRegion(&identity, sizeof(identity), outputs) ? 0 : EIO;
}

int32_t ReadInt(const RpcHandle& handle) {
  int32_t value = 0;
  return pread(handle.fd, &value, sizeof(value), 0) == sizeof(value) ? value : 0;
}

class SandboxProbe : public krel::rpc::IRpcRequestHandler {
 public:
  int Execute(int, int command, const std::vector<RpcHandle>& inputs, std::vector<RpcHandle>& outputs) override {
    switch (command) {
      case krel::test::kTry:
        return inputs.empty() ? EINVAL : Try(ReadInt(inputs[0]));
      case krel::test::kLeaveProcesses:
        return LeaveProcesses(outputs);
      case krel::test::kIdentity:
        return Identity(outputs);
      case krel::test::kAbort:
        abort();
      default:
        return EINVAL;
    }
  }

  void OnClientDie(int) override {}
  int GetModuleID() const override { return 78; }
  int SetListener(int, const std::vector<RpcHandle>&, std::shared_ptr<krel::rpc::IRPCListener>) override { return 1; }

  int DestroyFd(std::vector<RpcHandle>& handles) override {
    for (RpcHandle& handle : handles) {
      if (handle.fd >= 0) close(handle.fd);
    }
    handles.clear();
    return 0;
  }
};

const krel::rpc::RpcHandlerRegistrar registrar(krel::test::kSandboxProbeName, [] {
  return std::unique_ptr<krel::rpc::IRpcRequestHandler>(new SandboxProbe);
});

}  // namespace
