/*
 * Starts child programs for tests with their output sent to files, and turns the way they end into
 * one exit code. Spawn launches the child; RunProgram then blocks until it ends and reads the
 * files back, while HostProcess::Start polls the socket and the child in turn until one of them
 * settles the outcome. HostProcess keeps the child in pid_, where -1 means there is nothing left
 * to signal or reap, so Start, Stop and the destructor can follow each other in that order without
 * touching a reaped process.
 */
#include "host_process.h"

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
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

extern char** environ;

namespace krel {
namespace test {

namespace {

using Clock = std::chrono::steady_clock;

// Generous: sanitizer builds start slowly.
constexpr std::chrono::seconds kStartBound{30};
constexpr std::chrono::seconds kStopBound{20};

// A file that cannot be opened reads as an empty string, so a missing log gives no error.
std::string ReadFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

// Folds both endings into one number: exit(3) gives 3, and death by SIGKILL (9) gives 137.
int DecodeStatus(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

pid_t Spawn(const std::vector<std::string>& argv, const std::string& outPath, const std::string& errPath) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // The pointers borrow the strings in argv, which outlive the call; the list must end in a null
  // pointer.
  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  // posix_spawn returns the error number itself, and args[0] is used as a path without a PATH
  // search.
  int error = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return error == 0 ? pid : -1;
}

bool Accepts(const std::string& socketPath) {
  int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The zeroed struct and the "- 1" keep the last byte of sun_path as the terminator.
  std::strncpy(address.sun_path, socketPath.c_str(), sizeof(address.sun_path) - 1);
  bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
  ::close(fd);
  return connected;
}

}  // namespace

TempDir::TempDir() {
  // mkdtemp replaces the X characters in place, so this must be a writable array.
  char pattern[] = "/tmp/krel-client-test-XXXXXX";
  if (::mkdtemp(pattern) != nullptr) path_ = pattern;
}

TempDir::~TempDir() {
  if (path_.empty()) return;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

ProgramResult RunProgram(const std::vector<std::string>& argv) {
  TempDir dir;
  ProgramResult result;
  const std::string outPath = dir.File("stdout");
  const std::string errPath = dir.File("stderr");
  pid_t pid = Spawn(argv, outPath, errPath);
  if (pid < 0) {
    result.err = "could not start " + argv[0];
    return result;
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  result.exitCode = DecodeStatus(status);
  // Both files must be read before dir goes out of scope and deletes them.
  result.out = ReadFile(outPath);
  result.err = ReadFile(errPath);
  return result;
}

bool WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return file.good();
}

std::unique_ptr<HostProcess> HostProcess::Start(const std::vector<std::string>& extraArgs, std::string& failure) {
  std::unique_ptr<HostProcess> host(new HostProcess());
  if (host->dir_.Path().empty()) {
    failure = "no temporary folder";
    return nullptr;
  }
  host->socketPath_ = host->dir_.File("engine.sock");
  host->logPath_ = host->dir_.File("host.log");
  std::vector<std::string> argv = {KREL_HOST_PATH, "--socket", host->socketPath_, "--load", KREL_ENGINE_SERVER_PATH};
  argv.insert(argv.end(), extraArgs.begin(), extraArgs.end());
  host->pid_ = Spawn(argv, host->dir_.File("host.out"), host->logPath_);
  if (host->pid_ < 0) {
    failure = std::string("could not start ") + KREL_HOST_PATH;
    return nullptr;
  }
  const Clock::time_point deadline = Clock::now() + kStartBound;
  while (Clock::now() < deadline) {
    if (Accepts(host->socketPath_)) return host;
    int status = 0;
    if (::waitpid(host->pid_, &status, WNOHANG) == host->pid_) {
      // The child is already reaped, so its number may be reused; clearing it stops the destructor
      // from signalling a stranger.
      host->pid_ = -1;
      host->exitCode_ = DecodeStatus(status);
      failure = "krel-host exited with " + std::to_string(host->exitCode_) + ": " + host->Log();
      return nullptr;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The log is copied here because returning null destroys host, which stops the child and deletes
  // the folder.
  failure = "krel-host did not accept connections: " + host->Log();
  return nullptr;
}

// The body runs before dir_ is destroyed, so the child is stopped before its folder is removed.
HostProcess::~HostProcess() { Stop(); }

int HostProcess::Stop() {
  if (pid_ < 0) return exitCode_;
  ::kill(pid_, SIGTERM);
  const Clock::time_point deadline = Clock::now() + kStopBound;
  int status = 0;
  for (;;) {
    pid_t done = ::waitpid(pid_, &status, WNOHANG);
    if (done == pid_) break;
    if (done < 0 && errno != EINTR) break;
    // SIGKILL cannot be caught, so the blocking wait that follows ends, and the code becomes 137.
    if (Clock::now() >= deadline) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  pid_ = -1;
  exitCode_ = DecodeStatus(status);
  return exitCode_;
}

std::string HostProcess::Log() const { return ReadFile(logPath_); }

}  // namespace test
}  // namespace krel
