/*
 * Starts a child program, talks to it in lines over pipes and collects its exit status. Spawn sets
 * up environment, pipes and redirections and fills the members; WriteLine and ReadLine then use
 * the parent's pipe ends, and Stop ends the child and makes the object ready for another Spawn. A
 * positive pid_ means a child that has not been reaped yet, even if it has already exited. Bytes
 * read beyond the last returned line wait in pending_.
 */
#include "child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>
#include <utility>

extern char** environ;

namespace krel_bench {

namespace {

// Waits for `pid` for up to `timeoutMs`; true once it is reaped.
bool WaitFor(pid_t pid, int timeoutMs, int* status) {
  // The steady clock keeps the limit right when the system time is changed.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    pid_t done = waitpid(pid, status, WNOHANG);
    if (done == pid) return true;
    if (done < 0 && errno != EINTR) return true;  // not ours any more: nothing to wait for
    // Checked after waitpid, so a timeout of 0 still makes one attempt and collects a child that
    // has already finished.
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace

// There is no grace period: a child still running at the first check is signalled at once.
ChildProcess::~ChildProcess() { Stop(0); }

// The source's pid_ becomes -1, so its destructor does not stop the child that now belongs here.
ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      toChild_(std::move(other.toChild_)),
      fromChild_(std::move(other.fromChild_)),
      pending_(std::move(other.pending_)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    // The present child has to be stopped while pid_ still names it; overwritten first, it could
    // no longer be reaped.
    Stop(0);
    pid_ = std::exchange(other.pid_, -1);
    toChild_ = std::move(other.toChild_);
    fromChild_ = std::move(other.fromChild_);
    pending_ = std::move(other.pending_);
  }
  return *this;
}

krel::Status ChildProcess::Spawn(const SpawnOptions& options) {
  if (pid_ > 0 || options.args.empty()) {
    return krel::Status(pid_ > 0 ? krel::StatusCode::kFailedPrecondition : krel::StatusCode::kInvalidArgument,
                        "spawn: already running or no program");
  }
  // The environment: ours, with each extra NAME=value replacing its name.
  std::vector<std::string> environment;
  // Extra entries need the form NAME=value. The comparison takes in the '=', so "PATH=/x" compares
  // five characters and replaces "PATH=/bin" but not "PATHS=1".
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text(*entry);
    bool replaced = false;
    for (const std::string& extra : options.extraEnv) {
      const size_t equals = extra.find('=');
      if (text.compare(0, equals + 1, extra, 0, equals + 1) == 0) replaced = true;
    }
    if (!replaced) environment.push_back(text);
  }
  environment.insert(environment.end(), options.extraEnv.begin(), options.extraEnv.end());

  std::vector<char*> argv;
  // The pointers refer to the strings in options.args, and those in envp to `environment`, so
  // neither may change until posix_spawn has returned.
  for (const std::string& arg : options.args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const std::string& entry : environment) envp.push_back(const_cast<char*>(entry.c_str()));
  envp.push_back(nullptr);

  int inPipe[2] = {-1, -1};
  int outPipe[2] = {-1, -1};
  if (options.pipes && (pipe2(inPipe, O_CLOEXEC) != 0 || pipe2(outPipe, O_CLOEXEC) != 0)) {
    // The status takes errno before the close calls can change it. The -1 starting values show
    // which ends were opened: if only the second pipe failed, the first one's two ends are closed.
    krel::Status failed = krel::SystemError("pipe", errno);
    for (int fd : {inPipe[0], inPipe[1], outPipe[0], outPipe[1]}) {
      if (fd >= 0) close(fd);
    }
    return failed;
  }
  // From here each return closes what was not moved into the members. That includes the child's
  // ends after a successful start: if the parent kept childOut open, ReadLine would not see end of
  // input when the child exits.
  krel::UniqueFd childIn(inPipe[0]), parentOut(inPipe[1]), parentIn(outPipe[0]), childOut(outPipe[1]);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (options.pipes) {
    // dup2 clears close-on-exec on the copy, so only 0 and 1 reach the child.
    posix_spawn_file_actions_adddup2(&actions, childIn.get(), STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, childOut.get(), STDOUT_FILENO);
  } else if (!options.stdoutPath.empty()) {
    // Appending keeps earlier output, and lets stdout and stderr share one file without
    // overwriting each other. With pipes on, stdoutPath is not used.
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, options.stdoutPath.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                     0600);
  }
  if (!options.stderrPath.empty()) {
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, options.stderrPath.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                     0600);
  }
  pid_t pid = -1;
  // args[0] has to be a path, as posix_spawn does not search PATH. It returns the error number
  // itself, hence rc and not errno below.
  const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return krel::SystemError("spawn " + options.args[0], rc);
  // The members change only after success, so a failed Spawn leaves the object as it was.
  pid_ = pid;
  toChild_ = std::move(parentOut);
  fromChild_ = std::move(parentIn);
  pending_.clear();
  return krel::Status();
}

bool ChildProcess::WriteLine(const std::string& line) {
  if (!toChild_.valid()) return false;
  const std::string text = line + "\n";
  size_t done = 0;
  while (done < text.size()) {
    // A pipe may take only part of the text, so the loop goes on from `done`. The call blocks
    // while the pipe is full; there is no timeout.
    ssize_t n = write(toChild_.get(), text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// False means timeout, error or end of input alike. An unfinished line stays in pending_ for a
// later call.
bool ChildProcess::ReadLine(std::string* line, int timeoutMs) {
  if (!fromChild_.valid()) return false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    // Buffered bytes come first because one read can bring several lines: "a\nb\n" returns "a"
    // now, and "b" on the next call without touching the pipe.
    const size_t newline = pending_.find('\n');
    if (newline != std::string::npos) {
      *line = pending_.substr(0, newline);
      pending_.erase(0, newline + 1);
      return true;
    }
    // Worked out anew on each turn, so a child sending single bytes cannot stretch the total wait.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) return false;
    pollfd pfd{fromChild_.get(), POLLIN, 0};
    const int ready = poll(&pfd, 1, static_cast<int>(left));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    char buffer[512];
    const ssize_t n = read(fromChild_.get(), buffer, sizeof(buffer));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    pending_.append(buffer, static_cast<size_t>(n));
  }
}

// Waits, then escalates: end of input and graceMs, SIGTERM if `terminate` is set and 5 s more,
// then SIGKILL. Returns the exit code, or -1 when there was no child.
int ChildProcess::Stop(int graceMs, bool terminate) {
  if (pid_ <= 0) return -1;
  toChild_.reset();  // end of input tells a hand-shaking child to finish
  int status = 0;
  bool reaped = WaitFor(pid_, graceMs, &status);
  if (!reaped && terminate) {
    kill(pid_, SIGTERM);
    reaped = WaitFor(pid_, 5000, &status);
  }
  if (!reaped) {
    kill(pid_, SIGKILL);
    WaitFor(pid_, 5000, &status);
  }
  pid_ = -1;
  // Closed only after the wait, so that a child still printing its last lines does not hit a
  // broken pipe.
  fromChild_.reset();
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // The shell's convention: a child ended by SIGKILL (9) gives 137.
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

}  // namespace krel_bench
