#include "worker_process.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <mutex>
#include <set>
#include <utility>

#include "worker_main.h"
#include "worker_region.h"
#include "worker_sandbox.h"

extern char** environ;

namespace krel {
namespace host {

namespace {

// posix_spawn's attributes and file actions, destroyed on every path.
class SpawnSetup {
 public:
  SpawnSetup() {
    posix_spawnattr_init(&attr_);
    posix_spawn_file_actions_init(&actions_);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions_);
    posix_spawnattr_destroy(&attr_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
  posix_spawnattr_t* attr() { return &attr_; }
  posix_spawn_file_actions_t* actions() { return &actions_; }

 private:
  posix_spawnattr_t attr_;
  posix_spawn_file_actions_t actions_;
};

// SIGKILL to the worker's process group (its own: posix_spawn made it the
// leader) and to the worker itself, in case it left the group. Only while the
// worker has not been reaped: until then no other process can be given its
// pid, so the group's number is still this worker's. Whether the worker
// itself was sent the signal.
bool KillTree(pid_t pid) {
  kill(-pid, SIGKILL);
  return kill(pid, SIGKILL) == 0;
}

// The program of the workers' system call filter, compiled once for the
// process's life (worker_sandbox.h) and handed to every worker.
StatusOr<int> WorkersFilter() {
  static std::once_flag once;
  static StatusOr<UniqueFd>* made = nullptr;
  std::call_once(once, [] { made = new StatusOr<UniqueFd>(MakeWorkerFilter(getpid())); });
  if (!made->ok()) return Status(made->status().code(), "cannot make the workers' system call filter: " +
                                                           made->status().message());
  return made->value().get();
}

// The result points into the strings' own buffers, so `strings` must stay alive and unchanged
// while it is used. The null at the end is how posix_spawn finds the end of argv and envp.
std::vector<char*> Pointers(std::vector<std::string>& strings) {
  std::vector<char*> pointers;
  for (std::string& text : strings) pointers.push_back(text.data());
  pointers.push_back(nullptr);
  return pointers;
}

}  // namespace

std::string ThisExecutable() {
  std::vector<char> path(4096);
  const ssize_t length = readlink("/proc/self/exe", path.data(), path.size() - 1);
  if (length <= 0) return std::string();
  // readlink writes no terminating zero, so the length has to come from its result.
  return std::string(path.data(), static_cast<size_t>(length));
}

WorkerProcess::~WorkerProcess() {
  if (running()) {
    KillTree(pid_);
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
}

WorkerProcess::WorkerProcess(WorkerProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      reaped_(std::exchange(other.reaped_, false)),
      killed_(std::exchange(other.killed_, false)),
      channel_(std::move(other.channel_)),
      pidfd_(std::move(other.pidfd_)) {}

WorkerProcess& WorkerProcess::operator=(WorkerProcess&& other) noexcept {
  if (this != &other) {
    WorkerProcess gone(std::move(*this));
    pid_ = std::exchange(other.pid_, -1);
    reaped_ = std::exchange(other.reaped_, false);
    killed_ = std::exchange(other.killed_, false);
    channel_ = std::move(other.channel_);
    pidfd_ = std::move(other.pidfd_);
  }
  return *this;
}

StatusOr<WorkerProcess> WorkerProcess::Spawn(const std::string& executable, const HostOptions& options, int threads,
                                             pid_t clientPid, bool probe, int regionFd) {
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) {
    return SystemError("cannot make a worker channel", errno);
  }
  UniqueFd hostEnd(pair[0]);
  UniqueFd workerEnd(pair[1]);

  std::vector<std::string> args = {executable,   kWorkerModeFlag,         "--client-pid", std::to_string(clientPid),
                                   "--host-pid", std::to_string(getpid())};
  if (probe) args.emplace_back("--probe");
  if (!options.isolation.workerUser.empty()) {
    args.insert(args.end(), {"--user", std::to_string(options.isolation.workerUid), "--group",
                             std::to_string(options.isolation.workerGid)});
  }
  args.emplace_back(kWorkerOptionsMark);
  for (std::string& arg : WorkerHostArguments(options, threads)) args.push_back(std::move(arg));
  std::vector<char*> argv = Pointers(args);

  int filterFd = -1;
  if (options.isolation.seccomp) {
    StatusOr<int> filter = WorkersFilter();
    if (!filter.ok()) return filter.status();
    filterFd = filter.value();
  }
  // The numbers of the region and the filter must not be among those the
  // actions below write.
  UniqueFd regionCopy, filterCopy;
  for (auto [fd, copy] : {std::pair<int*, UniqueFd*>{&regionFd, &regionCopy}, {&filterFd, &filterCopy}}) {
    if (*fd >= 0 && *fd <= kWorkerFilterFd) {
      copy->reset(fcntl(*fd, F_DUPFD_CLOEXEC, kWorkerFilterFd + 1));
      if (!copy->valid()) return SystemError("cannot pass a descriptor to a worker", errno);
      *fd = copy->get();
    }
  }
  SpawnSetup setup;
  // dup2 onto the numbers the worker expects clears their close-on-exec;
  // everything past them is closed, whatever a library left without it.
  // Standard output and error stay the host's.
  posix_spawn_file_actions_addopen(setup.actions(), 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(setup.actions(), workerEnd.get(), kWorkerChannelFd);
  int next = kWorkerChannelFd + 1;
  if (regionFd >= 0) {
    posix_spawn_file_actions_adddup2(setup.actions(), regionFd, kWorkerRegionFd);
    next = kWorkerRegionFd + 1;
  }
  if (filterFd >= 0) {
    // Without a region (the probe) the region's number stays closed.
    if (regionFd < 0) posix_spawn_file_actions_addclose(setup.actions(), kWorkerRegionFd);
    posix_spawn_file_actions_adddup2(setup.actions(), filterFd, kWorkerFilterFd);
    next = kWorkerFilterFd + 1;
  }
  posix_spawn_file_actions_addclosefrom_np(setup.actions(), next);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(setup.attr(), &none);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGTERM);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGHUP);
  sigaddset(&defaults, SIGXCPU);
  posix_spawnattr_setsigdefault(setup.attr(), &defaults);
  posix_spawnattr_setpgroup(setup.attr(), 0);
  posix_spawnattr_setflags(setup.attr(),
                           POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);

  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, executable.c_str(), setup.actions(), setup.attr(), argv.data(), environ);
  if (spawned != 0) return SystemError("cannot start a worker (" + executable + ")", spawned);

  WorkerProcess worker;
  worker.pid_ = pid;
  worker.pidfd_.reset(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
  if (!worker.pidfd_.valid()) return SystemError("cannot watch worker " + std::to_string(pid), errno);
  fcntl(worker.pidfd_.get(), F_SETFD, FD_CLOEXEC);
  fcntl(hostEnd.get(), F_SETFL, O_NONBLOCK);
  worker.channel_ = std::move(hostEnd);
  return worker;
}

// Only the sending direction is shut, so replies and events the worker still sends can be read
// afterwards.
void WorkerProcess::EndChannel() {
  if (channel_.valid()) shutdown(channel_.get(), SHUT_WR);
}

void WorkerProcess::Kill() {
  if (running() && KillTree(pid_)) killed_ = true;
}

bool WorkerProcess::Reap(int* status) {
  if (!running()) return reaped_;
  // Ended? Looked at without reaping, so that what is left of its group is
  // killed while the group's number is still the worker's.
  siginfo_t info{};
  int looked;
  do {
    looked = waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT);
  } while (looked < 0 && errno == EINTR);
  if (looked != 0 || info.si_pid != pid_) return false;
  KillTree(pid_);
  pid_t got;
  do {
    got = waitpid(pid_, status, WNOHANG);
  } while (got < 0 && errno == EINTR);
  if (got != pid_) return false;
  reaped_ = true;
  pidfd_.reset();
  return true;
}

void AdoptOrphans() { prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0); }

std::vector<pid_t> ChildrenOfThisProcess() {
  std::vector<pid_t> children;
  DIR* tasks = opendir("/proc/self/task");
  if (tasks == nullptr) return children;
  while (const dirent* task = readdir(tasks)) {
    if (task->d_name[0] == '.') continue;
    std::ifstream list(std::string("/proc/self/task/") + task->d_name + "/children");
    for (pid_t child = 0; list >> child;) children.push_back(child);
  }
  closedir(tasks);
  return children;
}

int EndStrayChildren(const std::set<pid_t>& workers) {
  int ended = 0;
  // Each round kills what is there and waits for it; what those had started
  // is this process's (the subreaper's) by the time they have ended, and the
  // next round finds it. A process that does not end within the bound (one in
  // an uninterruptible sleep) is left to a later call, so that the calling
  // thread, the host's accepting thread, is never held for long.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  for (bool progress = true; progress;) {
    progress = false;
    std::vector<UniqueFd> strays;
    for (pid_t child : ChildrenOfThisProcess()) {
      if (workers.count(child) != 0) continue;
      UniqueFd pidfd(static_cast<int>(syscall(SYS_pidfd_open, child, 0)));
      if (!pidfd.valid()) continue;
      syscall(SYS_pidfd_send_signal, pidfd.get(), SIGKILL, nullptr, 0);
      strays.push_back(std::move(pidfd));
    }
    for (const UniqueFd& stray : strays) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd exited{stray.get(), POLLIN, 0};
      if (poll(&exited, 1, static_cast<int>(std::max<int64_t>(0, left.count()))) != 1) continue;
      siginfo_t info{};
      if (waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(stray.get()), &info, WEXITED | WNOHANG | __WALL) ==
              0 &&
          info.si_pid != 0) {
        ++ended;
        progress = true;
      }
    }
  }
  return ended;
}

std::string DescribeWaitStatus(int status) {
  if (WIFSIGNALED(status)) {
    const int signal = WTERMSIG(status);
    const char* name = strsignal(signal);
    return "signal " + std::to_string(signal) + " (" + (name != nullptr ? name : "?") + ")";
  }
  if (WIFEXITED(status)) return "status " + std::to_string(WEXITSTATUS(status));
  return "wait status " + std::to_string(status);
}

StatusOr<std::vector<std::string>> ProbeWorkerHandlers(const HostOptions& options) {
  // A probe runs no calls: one thread.
  StatusOr<WorkerProcess> spawned = WorkerProcess::Spawn(ThisExecutable(), options, 1, getpid(), true);
  if (!spawned.ok()) return spawned.status();
  WorkerProcess probe = std::move(spawned).value();
  // The probe's own output goes straight on to the host's standard error.
  std::string text;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  bool answered = false;
  while (!answered && std::chrono::steady_clock::now() < deadline) {
    pollfd channel{probe.channel(), POLLIN, 0};
    if (poll(&channel, 1, 200) < 0 && errno != EINTR) break;
    if ((channel.revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      char buffer[65536];
      const ssize_t got = recv(probe.channel(), buffer, sizeof(buffer), 0);
      if (got >= 0) {
        text.assign(buffer, static_cast<size_t>(got));
        answered = true;
      }
    }
  }
  int status = 0;
  probe.CloseChannel();
  const auto reapBy = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!probe.Reap(&status) && std::chrono::steady_clock::now() < reapBy) usleep(2000);
  // What the libraries started as they loaded (--worker-seccomp=off).
  EndStrayChildren(probe.running() ? std::set<pid_t>{probe.pid()} : std::set<pid_t>{});
  if (text.rfind("ok ", 0) == 0) {
    std::vector<std::string> names;
    size_t start = 3;
    while (start < text.size()) {
      size_t comma = text.find(',', start);
      if (comma == std::string::npos) comma = text.size();
      if (comma > start) names.push_back(text.substr(start, comma - start));
      start = comma + 1;
    }
    return names;
  }
  if (text.rfind("error ", 0) == 0) return Status(StatusCode::kFailedPrecondition, text.substr(6));
  if (probe.running()) return Status(StatusCode::kFailedPrecondition, "the worker that loads the handlers did not answer");
  return Status(StatusCode::kFailedPrecondition,
                "the worker that loads the handlers ended with " + DescribeWaitStatus(status));
}

}  // namespace host
}  // namespace krel
