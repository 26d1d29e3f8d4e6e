/*
 * Runs one krel-host at a time for a test and fails that test when the run ends badly. Start forks
 * the host with its output in a log file; Running reaps it without blocking and records the
 * decoded status in status_, which the waiting and stopping methods rely on. EndRun, called by the
 * destructor and at the beginning of a new Start, ends a host that still runs and then judges its
 * log and status. Methods through which the test asks for an end set exitExpected_, which excuses
 * a nonzero status but not a sanitizer report.
 */
#include "krel/test/host_process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <thread>

#include "krel/test/child_process.h"

namespace krel {
namespace test {

namespace {

using Clock = std::chrono::steady_clock;

// Generous: sanitizer builds start and stop slowly.
constexpr std::chrono::seconds kStopBound{20};

// What a sanitizer runtime writes when it reports; any of them in the host's
// log fails the test that ran the host.
constexpr const char* kSanitizerMarks[] = {
    "AddressSanitizer", "LeakSanitizer", "ThreadSanitizer", "UndefinedBehaviorSanitizer", "runtime error:",
};

// Reverses the folding of DecodeWaitStatus: 140 reads as "signal 12", 2 as "exit status 2".
std::string DescribeStatus(int status) {
  if (status > 128) return "signal " + std::to_string(status - 128);
  return "exit status " + std::to_string(status);
}

}  // namespace

// The condition is tested before the clock, so it runs at least once even with a limit of zero,
// and once more after the last sleep.
bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  for (;;) {
    if (condition()) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

bool SocketAccepts(const std::string& socketPath) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The terminating null must fit too: with Linux's 108-byte sun_path, a path may have at most 107
  // characters.
  if (socketPath.empty() || socketPath.size() >= sizeof(address.sun_path)) return false;
  std::memcpy(address.sun_path, socketPath.c_str(), socketPath.size() + 1);
  // The type must match the listener's, or connect fails even though the socket exists.
  int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const bool connected = connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
  close(fd);
  return connected;
}

bool HostIsolated() {
  const char* mode = std::getenv("KREL_TEST_HOST_ISOLATE");
  return mode == nullptr || std::string(mode) != "none";
}

std::string FindSanitizerReport(const std::string& log) {
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    for (const char* mark : kSanitizerMarks) {
      if (line.find(mark) != std::string::npos) return line;
    }
  }
  return std::string();
}

HostProcess::~HostProcess() { EndRun(); }

bool HostProcess::Start(const HostLaunch& launch, const std::string& logPath) {
  // Must come first: it judges the previous run by the log path and stop mode that the next lines
  // overwrite.
  EndRun();
  logPath_ = logPath;
  gracefulStop_ = launch.gracefulStop;
  socketPath_.clear();
  // Writing the bound as i + 1 keeps empty args from wrapping around and skips a trailing
  // "--socket" without a value. The last "--socket" wins.
  for (size_t i = 0; i + 1 < launch.args.size(); ++i) {
    if (launch.args[i] == "--socket") socketPath_ = launch.args[i + 1];
  }
  user_ = launch.user;
  std::vector<std::string> argv;
  if (user_ != nullptr) argv = user_->Wrapper();
  // The user's wrapper stands outermost, so the test's own wrapper already runs with the other
  // user's ids.
  argv.insert(argv.end(), launch.wrapper.begin(), launch.wrapper.end());
  const std::string program = user_ != nullptr ? user_->Copy(KREL_HOST_EXE) : std::string(KREL_HOST_EXE);
  if (program.empty()) return false;
  argv.push_back(program);
  argv.insert(argv.end(), launch.args.begin(), launch.args.end());
  // The run's mode, unless the test chose one itself.
  bool chosen = false;
  for (const std::string& arg : launch.args) chosen = chosen || arg == "--isolate" || arg.rfind("--isolate=", 0) == 0;
  if (!chosen) argv.emplace_back(HostIsolated() ? "--isolate=client" : "--isolate=none");
  // Both arrays are built before the fork: in a process with several threads the child may make
  // only async-signal-safe calls until execve, which rules out allocating.
  ExecStrings args(std::move(argv));
  ExecStrings env(ChildEnvironment(launch.env, launch.logLevel));
  // O_APPEND: whoever else writes to the log (a test, a helper) adds to it
  // rather than being overwritten by the host's next line.
  int log = open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
  if (log < 0) return false;
  const long fdLimit = launch.fdLimit;
  const long fileSizeLimit = launch.fileSizeLimit;
  status_ = -1;
  exitExpected_ = false;
  pid_ = fork();
  if (pid_ == 0) {
    // dup2 leaves close-on-exec off on the new descriptors, so the log stays open across execve as
    // stdout and stderr while the original descriptor closes.
    dup2(log, STDOUT_FILENO);
    dup2(log, STDERR_FILENO);
    int null = open("/dev/null", O_RDONLY);
    if (null >= 0) dup2(null, STDIN_FILENO);
    if (fdLimit > 0) {
      // Soft and hard limit are set alike, so an unprivileged host cannot raise its own limit
      // again.
      rlimit limit{static_cast<rlim_t>(fdLimit), static_cast<rlim_t>(fdLimit)};
      setrlimit(RLIMIT_NOFILE, &limit);
    }
    if (fileSizeLimit > 0) {
      // This limit covers every regular file the host writes, its log included.
      rlimit limit{static_cast<rlim_t>(fileSizeLimit), static_cast<rlim_t>(fileSizeLimit)};
      setrlimit(RLIMIT_FSIZE, &limit);
    }
    execve(args.front(), args.get(), env.get());
    // _exit keeps the child from running the test process's exit handlers or flushing its copied
    // stdio buffers. 127 is the shell's status for a command that could not be run.
    _exit(127);
  }
  close(log);
  if (pid_ < 0) return false;
  if (!launch.waitForListening) return true;
  const bool probe = launch.probeSocket;
  // A host that dies early ends the wait at once instead of using up the limit. The second
  // Running() rejects one that logged "listening on" and then died.
  const bool listening = WaitUntil([this, probe] {
                           return (probe ? SocketAccepts(socketPath_) : LogHas("listening on")) || !Running();
                         }) &&
                         Running();
  // The caller learns from false that the host did not get there.
  if (!listening) exitExpected_ = true;
  return listening;
}

std::unique_ptr<HostProcess> HostProcess::Start(const std::vector<std::string>& extraArgs, std::string& failure) {
  std::unique_ptr<HostProcess> host(new HostProcess());
  host->ownDir_ = std::make_unique<TempDir>();
  if (host->ownDir_->path().empty()) {
    failure = "no temporary directory";
    return nullptr;
  }
  HostLaunch launch;
  launch.args = {"--socket", host->ownDir_->File("engine.sock"), "--load", KREL_ENGINE_SERVER_PATH};
  launch.args.insert(launch.args.end(), extraArgs.begin(), extraArgs.end());
  // With null, KREL_LOG_LEVEL stays as the test process has it.
  launch.logLevel = nullptr;
  launch.probeSocket = true;
  launch.gracefulStop = true;
  if (host->Start(launch, host->ownDir_->File("host.log"))) return host;
  // The log is copied into failure here because returning destroys the host, and its directory
  // with it.
  if (host->pid_ < 0) {
    failure = std::string("could not start ") + KREL_HOST_EXE;
  } else if (host->Running()) {
    failure = "krel-host did not accept connections: " + host->Log();
  } else {
    failure = "krel-host exited with " + std::to_string(host->status_) + ": " + host->Log();
  }
  return nullptr;
}

bool HostProcess::Running() {
  // Once status_ is set the child has been reaped; its pid may then belong to another process and
  // must not be waited for again.
  if (pid_ <= 0 || status_ >= 0) return false;
  int status = 0;
  pid_t done = waitpid(pid_, &status, WNOHANG);
  if (done == pid_) {
    status_ = DecodeWaitStatus(status);
    return false;
  }
  return true;
}

void HostProcess::Signal(int signal) {
  exitExpected_ = true;
  // A child not yet reaped keeps its pid, so checking Running() first ensures the signal cannot
  // reach an unrelated process.
  if (Running()) kill(pid_, signal);
}

// Returns -1 when the host is still running at the limit; it is not killed here.
int HostProcess::WaitExit(std::chrono::milliseconds limit) {
  exitExpected_ = true;
  WaitUntil([this] { return !Running(); }, limit);
  return status_;
}

// May be called again after the exit and then returns the recorded status. A host that outlasts
// kStopBound is killed and yields 137.
int HostProcess::Stop() {
  exitExpected_ = true;
  if (!Running()) return status_;
  kill(pid_, SIGTERM);
  if (!WaitUntil([this] { return !Running(); }, kStopBound)) {
    kill(pid_, SIGKILL);
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    status_ = DecodeWaitStatus(status);
  }
  return status_;
}

std::string HostProcess::Log() const { return logPath_.empty() ? std::string() : ReadFile(logPath_); }

bool HostProcess::LogHas(const std::string& text, std::chrono::milliseconds limit) const {
  return WaitUntil([this, &text] { return Log().find(text) != std::string::npos; }, limit);
}

void HostProcess::EndRun() {
  if (pid_ <= 0) return;
  bool killedHere = false;
  if (Running()) {
    if (gracefulStop_) {
      // The harness's own stop: the host must come out of it with 0.
      const bool expected = exitExpected_;
      // Stop() sets exitExpected_, which would hide a bad exit from the check below; restoring the
      // saved value means a nonzero status still fails a test that asked for no end.
      Stop();
      exitExpected_ = expected;
    } else {
      kill(pid_, SIGKILL);
      int status = 0;
      while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
      status_ = DecodeWaitStatus(status);
      // Unless it ended on its own just before.
      killedHere = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
    }
  }
  // Read only once the host is gone, so that reports written during exit, such as leaks, are
  // included.
  const std::string log = Log();
  const std::string report = FindSanitizerReport(log);
  if (!report.empty()) {
    ADD_FAILURE() << "krel-host (pid " << pid_ << ") logged a sanitizer report: " << report << "\n--- its log ("
                  << logPath_ << ") ---\n"
                  << log;
  }
  if (!killedHere && !exitExpected_ && status_ != 0) {
    ADD_FAILURE() << "krel-host (pid " << pid_ << ") ended with " << DescribeStatus(status_)
                  << ", which the test did not ask for\n--- its log (" << logPath_ << ") ---\n"
                  << log;
  }
  // With pid_ at -1 a further EndRun returns at once and reports nothing twice. Dropping user_
  // comes last, since it may remove the copies the host ran from.
  pid_ = -1;
  status_ = -1;
  exitExpected_ = false;
  user_.reset();
}

}  // namespace test
}  // namespace krel
