/*
 * Runs a krel-host as a child process for the lifetime of one object. Start makes a temporary
 * directory, builds the child's arguments and environment, spawns it, then polls with a probe
 * connection until the socket answers or the child ends. From the spawn on, the PrivateHost owns
 * the pid and the directory, so a failed start is cleaned up by the same Stop that ends a normal
 * run. status_ ties the methods together: negative means not yet reaped, and once Start, Running
 * or Stop has stored an exit status the pid is not signalled or waited for again.
 */
#include "private_host.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "krel/platform/unique_fd.h"

extern char** environ;

namespace krel {
namespace cli {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::chrono::seconds kStartLimit{30};
constexpr std::chrono::seconds kStopLimit{15};

// The socket type is part of the test: a connect from a socket of another type than the listener's
// fails. False covers both a socket file that does not exist yet and one nobody listens on.
bool Accepts(const std::string& socketPath) {
  UniqueFd probe(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
  if (!probe.valid()) return false;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The copy below takes the terminating null too, so a path exactly as long as sun_path is
  // refused; with a 108-byte array, 107 characters is the longest that fits.
  if (socketPath.size() >= sizeof(address.sun_path)) return false;
  std::memcpy(address.sun_path, socketPath.c_str(), socketPath.size() + 1);
  return ::connect(probe.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
}

// Folds a wait status into one non-negative number, as shells do: exit code 3 stays 3, death by
// SIGKILL (9) becomes 137. That leaves -1 free to mean "no status yet".
int Decode(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

// Waits up to `limit` for `pid`; its decoded status, or -1 while it runs.
int WaitFor(pid_t pid, std::chrono::milliseconds limit) {
  const Clock::time_point deadline = Clock::now() + limit;
  for (;;) {
    int status = 0;
    // Polled before the deadline is looked at, so a limit of 0 still makes one non-blocking check;
    // Start and Running rely on that.
    pid_t reaped = ::waitpid(pid, &status, WNOHANG);
    if (reaped == pid) return Decode(status);
    if (reaped < 0 && errno != EINTR) return -1;
    if (Clock::now() >= deadline) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

std::string TempRoot() {
  const char* root = std::getenv("TMPDIR");
  // An unset, empty or relative TMPDIR falls back to /tmp, which keeps the socket path absolute.
  return root != nullptr && root[0] == '/' ? root : "/tmp";
}

}  // namespace

StatusOr<std::unique_ptr<PrivateHost>> PrivateHost::Start(const std::string& hostBinary,
                                                          const std::vector<std::string>& extraArgs,
                                                          bool captureLog) {
  std::string directory = TempRoot() + "/krel-private-XXXXXX";
  // mkdtemp replaces the X's inside the string itself, so the socket path can only be built after
  // this call.
  if (::mkdtemp(directory.data()) == nullptr) return SystemError("private host: mkdtemp " + directory, errno);
  const std::string socketPath = directory + "/engine.sock";

  std::vector<std::string> args = {hostBinary, "--socket", socketPath};
  args.insert(args.end(), extraArgs.begin(), extraArgs.end());
  std::vector<char*> argv;
  // These pointers lead into the strings of args, which must not be changed or grown until the
  // spawn has returned.
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  std::vector<std::string> environment;
  bool levelSet = false;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    if (std::strncmp(*entry, "KREL_LOG_LEVEL=", 15) == 0) levelSet = true;
    // The host must listen where this invocation says, nowhere else.
    if (std::strncmp(*entry, "KREL_SOCKET=", 12) == 0) continue;
    environment.emplace_back(*entry);
  }
  if (!levelSet) environment.emplace_back("KREL_LOG_LEVEL=warning");
  std::vector<char*> envp;
  // Taken only once the vector is complete: growing it moves the strings, and a short string's
  // characters move with it.
  for (std::string& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  const std::string logPath = captureLog ? directory + "/host.log" : std::string();
  if (captureLog) {
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    // File actions run in the order added, so standard output is already the log file when
    // standard error is made a copy of it.
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  }
  pid_t pid = -1;
  // posix_spawnp returns the error number rather than setting errno, and searches PATH when
  // hostBinary has no slash.
  const int spawned = ::posix_spawnp(&pid, hostBinary.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) {
    ::rmdir(directory.c_str());
    return Status(StatusCode::kNotFound, "private host: cannot start " + hostBinary + ": " + std::strerror(spawned),
                  spawned);
  }
  // Each return below destroys host, and its destructor stops the child and removes the directory.
  std::unique_ptr<PrivateHost> host(new PrivateHost(pid, directory, socketPath));
  host->logPath_ = logPath;
  const Clock::time_point deadline = Clock::now() + kStartLimit;
  while (!Accepts(socketPath)) {
    const int ended = WaitFor(pid, std::chrono::milliseconds(0));
    if (ended >= 0) {
      // The child is reaped at this point; storing its status keeps Stop from signalling a pid the
      // system may have given to another process.
      host->status_ = ended;
      return Status(StatusCode::kHostUnreachable,
                    "private host: " + hostBinary + " ended with status " + std::to_string(ended) + " before it listened");
    }
    if (Clock::now() >= deadline) {
      // The child still runs here, so the destructor's Stop can add its own wait of up to 15 s
      // before the caller sees this error.
      return Status(StatusCode::kTimeout, "private host: " + hostBinary + " did not listen on " + socketPath + " in " +
                                              std::to_string(kStartLimit.count()) + " s");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return host;
}

bool PrivateHost::Running(std::chrono::milliseconds limit) {
  if (status_ >= 0) return false;
  status_ = WaitFor(pid_, limit);
  return status_ < 0;
}

// Reads the whole file anew on each call. Stop deletes the file, so the log has to be fetched
// before it; afterwards the result is empty.
std::string PrivateHost::Log() const {
  if (logPath_.empty()) return std::string();
  std::ifstream file(logPath_);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

int PrivateHost::Stop() {
  if (status_ < 0 && pid_ > 0) {
    ::kill(pid_, SIGTERM);
    status_ = WaitFor(pid_, kStopLimit);
    // The host outlasted the grace period. SIGKILL cannot be caught or ignored, so the wait that
    // follows needs no time limit, only a retry when a signal interrupts it.
    if (status_ < 0) {
      ::kill(pid_, SIGKILL);
      int status = 0;
      while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
      status_ = Decode(status);
    }
  }
  // The host removes its socket; its lock file and anything left go here.
  if (!directory_.empty()) {
    ::unlink(socketPath_.c_str());
    ::unlink((socketPath_ + ".lock").c_str());
    // rmdir removes only an empty directory, so the files have to go first.
    if (!logPath_.empty()) ::unlink(logPath_.c_str());
    ::rmdir(directory_.c_str());
    // The empty name marks the cleanup as done, so a second Stop, such as the destructor's,
    // touches no files.
    directory_.clear();
  }
  return status_;
}

PrivateHost::~PrivateHost() { Stop(); }

}  // namespace cli
}  // namespace krel
