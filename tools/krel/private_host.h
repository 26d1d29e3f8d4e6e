// PrivateHost: a throwaway krel-host for one krel invocation (--private-host,
// check-engine). It listens on a socket in a new private directory (mode 0700
// under $TMPDIR or /tmp), loads the engine server fresh, so a rebuilt engine
// is always the one that runs, and is stopped when the object goes: SIGTERM,
// a bounded wait, SIGKILL after it; the directory is removed.
//
// The host's log lines go to krel's standard error, or with captureLog to a
// file in the private directory that Log() reads. Unless KREL_LOG_LEVEL is
// set, the host runs with KREL_LOG_LEVEL=warning: an engine's refusals and
// warnings show next to krel's own message, without the info and per-call
// debug lines.
//
// Threading: one owner thread; Pid and SocketPath may be read from any thread.
// Ownership: owns its child process (reaped by Stop or the destructor) and the
// private directory. No descriptor of krel's is inherited by the host but
// standard output and error.
#ifndef KREL_TOOLS_KREL_PRIVATE_HOST_H_
#define KREL_TOOLS_KREL_PRIVATE_HOST_H_

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "krel/platform/status.h"

namespace krel {
namespace cli {

class PrivateHost {
 public:
  // Starts `hostBinary` (tool_paths.h) with `extraArgs` and waits until its
  // socket accepts connections. Fails with the reason (a host that cannot
  // start or ended first, with its exit status).
  static StatusOr<std::unique_ptr<PrivateHost>> Start(const std::string& hostBinary,
                                                      const std::vector<std::string>& extraArgs = {},
                                                      bool captureLog = false);
  ~PrivateHost();
  PrivateHost(const PrivateHost&) = delete;
  PrivateHost& operator=(const PrivateHost&) = delete;

  const std::string& SocketPath() const { return socketPath_; }
  pid_t Pid() const { return pid_; }

  // Whether the host still runs after waiting up to `limit` for it to end
  // (reaps it, and keeps its status, if not). A host whose connections have
  // just closed may take a moment to exit (a sanitizer's report, say).
  bool Running(std::chrono::milliseconds limit = std::chrono::milliseconds(0));
  // What the host has logged so far with captureLog; else "".
  std::string Log() const;

  // Stops the host and reaps it: its exit status, 128 + signal when it was
  // killed or died of one. Idempotent (later calls return the first status).
  int Stop();

 private:
  PrivateHost(pid_t pid, std::string directory, std::string socketPath)
      : pid_(pid), directory_(std::move(directory)), socketPath_(std::move(socketPath)) {}

  pid_t pid_;
  int status_ = -1;
  std::string directory_;
  std::string socketPath_;
  std::string logPath_;
};

}  // namespace cli
}  // namespace krel

#endif  // KREL_TOOLS_KREL_PRIVATE_HOST_H_
