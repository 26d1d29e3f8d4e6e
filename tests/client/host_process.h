// Real processes for the client and CLI tests: a krel-host on a private
// socket, and programs run to completion with their output captured.
//
// HostProcess owns the child: its destructor stops it (SIGTERM, then SIGKILL
// after a bound) and reaps it, and removes its private folder. TempDir owns
// a folder and removes it recursively. Not synchronised: one owner each.
#ifndef KREL_TESTS_CLIENT_HOST_PROCESS_H_
#define KREL_TESTS_CLIENT_HOST_PROCESS_H_

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

namespace krel {
namespace test {

class TempDir {
 public:
  TempDir();  // a new folder under /tmp
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& Path() const { return path_; }
  // Path() + "/" + name.
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

struct ProgramResult {
  int exitCode = -1;  // the exit status, or 128 + the signal that ended it
  std::string out;
  std::string err;
};

// Runs `argv` (argv[0] a path) with stdout and stderr captured and waits for
// it. Standard input is /dev/null.
ProgramResult RunProgram(const std::vector<std::string>& argv);

// Writes `bytes` to `path` (replacing it); false on failure.
bool WriteFile(const std::string& path, const std::string& bytes);

class HostProcess {
 public:
  // Starts KREL_HOST_PATH on a socket in a private folder, loading
  // KREL_ENGINE_SERVER_PATH plus `extraArgs`, and waits until it accepts
  // connections. Null (with the host's log in `failure`) if it does not.
  static std::unique_ptr<HostProcess> Start(const std::vector<std::string>& extraArgs, std::string& failure);
  ~HostProcess();
  HostProcess(const HostProcess&) = delete;
  HostProcess& operator=(const HostProcess&) = delete;

  const std::string& SocketPath() const { return socketPath_; }
  // Stops the host (SIGTERM) and returns its exit code; 128 + signal if it
  // had to be killed. Idempotent.
  int Stop();
  // What the host wrote to standard error so far.
  std::string Log() const;

 private:
  HostProcess() = default;
  TempDir dir_;
  std::string socketPath_;
  std::string logPath_;
  pid_t pid_ = -1;
  int exitCode_ = -1;
};

}  // namespace test
}  // namespace krel

#endif  // KREL_TESTS_CLIENT_HOST_PROCESS_H_
