// HostProcess: a real krel-host started by a test, on a private socket, with
// its standard output and error in a log file the test can read.
//
// Whatever the test does with it, a HostProcess fails the running test when
//   - the host's log holds a sanitizer report (AddressSanitizer, LeakSanitizer,
//     ThreadSanitizer, UndefinedBehaviorSanitizer, "runtime error:"), or
//   - the host ended with a signal or a non-zero status that the test did not
//     ask for: it neither signalled the host (Signal, Stop) nor waited for its
//     exit (WaitExit) nor was told by Start that the host had ended.
// The check runs when a run ends: in the destructor, and in Start before a
// second run of the same object truncates the log.
//
// Hosts run with the host's default, --isolate=client; with
// KREL_TEST_HOST_ISOLATE=none in the test's environment every host a test
// does not give an --isolate flag of its own is started with --isolate=none
// (the host suites run a second time so, under the prefix "shared.").
// HostIsolated() tells a test which of the two the run is.
//
// Ownership: a HostProcess owns its child. The destructor ends a host that is
// still running (SIGKILL, or SIGTERM and a wait for exit 0 when the launch
// asked for a graceful stop) and reaps it; a HostProcess made by the static
// Start also owns the private directory of its socket and log. A run as
// another user shares the launch's OtherUser until the host is reaped, so
// its copies outlive the host (whose isolated workers exec the copy again).
// Descriptors: none kept open; the child's log descriptor is closed in the
// parent once it is forked.
// Threading: a HostProcess belongs to the test's thread; WaitUntil and
// SocketAccepts are stateless.
#ifndef KREL_TEST_HOST_PROCESS_H_
#define KREL_TEST_HOST_PROCESS_H_

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "krel/test/other_user.h"
#include "krel/test/temp_dir.h"

namespace krel {
namespace test {

// Polls `condition` every few milliseconds until it holds or `limit` passes.
bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit = std::chrono::seconds(30));

// Whether a SOCK_SEQPACKET connection to `socketPath` is accepted (the probe
// connection is closed at once).
bool SocketAccepts(const std::string& socketPath);

// Whether the hosts of this run are started with --isolate=client.
bool HostIsolated();

// The first line of `log` that is part of a sanitizer report, or "".
std::string FindSanitizerReport(const std::string& log);

struct HostLaunch {
  std::vector<std::string> args;  // after the program name
  // Runs the host as that user, from its copy of krel-host (OtherUser's
  // Wrapper comes first, then `wrapper`); the run holds it until the host is
  // reaped. Libraries the host loads by path are the test's to copy with it.
  std::shared_ptr<OtherUser> user;
  // A program (and its arguments) the host is started through, which must
  // exec krel-host in its own process: systemd-socket-activate to hand it a
  // socket. Empty: krel-host itself.
  std::vector<std::string> wrapper;
  std::vector<std::string> env;   // "NAME=VALUE" to set, "NAME" to remove
  // KREL_LOG_LEVEL of the host; null keeps the test's own.
  const char* logLevel = "info";
  long fdLimit = 0;  // RLIMIT_NOFILE for the host, when > 0
  // RLIMIT_FSIZE (bytes) for the host, when > 0; it applies to its log too.
  long fileSizeLimit = 0;
  // Start returns once the host listens: once its log says "listening on",
  // or, with probeSocket, once the --socket path accepts a connection (for a
  // host whose info lines are off).
  bool waitForListening = true;
  bool probeSocket = false;
  // How the destructor ends a host that is still running: SIGKILL, or with
  // gracefulStop SIGTERM, a wait for its exit, and a failure unless it is 0.
  bool gracefulStop = false;
};

class HostProcess {
 public:
  HostProcess() = default;
  ~HostProcess();
  HostProcess(const HostProcess&) = delete;
  HostProcess& operator=(const HostProcess&) = delete;

  // Starts krel-host; its standard output and error go to `logPath`. false
  // when the process could not start or ended before it listened.
  bool Start(const HostLaunch& launch, const std::string& logPath);

  // Starts krel-host with the engine server library (--load
  // KREL_ENGINE_SERVER_PATH) plus `extraArgs`, on a socket in a private
  // directory, and waits until the socket accepts connections; stopped with
  // SIGTERM when destroyed. Null, with the reason and the host's log in
  // `failure`, if it does not get there.
  static std::unique_ptr<HostProcess> Start(const std::vector<std::string>& extraArgs, std::string& failure);

  pid_t pid() const { return pid_; }
  // The --socket argument of the launch ("" without one).
  const std::string& SocketPath() const { return socketPath_; }
  bool Running();
  // Sends `signal` if the host is still running; its exit is then expected.
  void Signal(int signal);
  // Waits for the exit: the exit status, 128 + signal for a signal, or -1
  // when the process is still running after `limit`.
  int WaitExit(std::chrono::milliseconds limit = std::chrono::seconds(60));
  // Stops the host (SIGTERM; SIGKILL after a bound) and returns its exit
  // status, 128 + signal if it had to be killed. Idempotent.
  int Stop();
  std::string Log() const;
  // Whether the log has a line containing `text`; waits up to `limit`.
  bool LogHas(const std::string& text, std::chrono::milliseconds limit = std::chrono::milliseconds(0)) const;

 private:
  // Ends the current run (as the destructor does) and checks its log and exit.
  void EndRun();

  pid_t pid_ = -1;
  int status_ = -1;            // decoded exit status once reaped, else -1
  bool exitExpected_ = false;  // the test asked for or was told of the exit
  bool gracefulStop_ = false;
  std::string logPath_;
  std::string socketPath_;
  std::unique_ptr<TempDir> ownDir_;  // only for the static Start
  std::shared_ptr<OtherUser> user_;  // the launch's, until the run ends
};

}  // namespace test
}  // namespace krel

#endif  // KREL_TEST_HOST_PROCESS_H_
