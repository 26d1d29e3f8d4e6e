// WorkerProcess: one worker process of `krel-host --isolate=client`, the same
// krel-host executable started in its worker mode (worker_main.h) with
// posix_spawn, never a fork of the threaded host. The worker loads the
// handler libraries and serves the calls of one client process; the host
// reaches it over a SOCK_SEQPACKET socket pair (the channel). It writes to
// the host's own standard output and error, so its log lines (each one
// write, with the worker's pid in it) and a sanitizer's report land in the
// host's log as they happen, before the worker's next answer leaves.
//
// The channel carries the messages of worker_channel.h: the host hands the
// client's connections over on it, and the worker tells what became of them
// and passes on the calls of the host's admin handler; the calls themselves
// travel on the client's connections. The host's end of the channel shut is
// the worker's cue to end: it answers what it has read, runs
// OnClientDie(client pid) on every handler, destroys them and exits 0. A
// worker that finds the channel closed before that (the host is gone) does
// the same. A probe worker (ProbeWorkerHandlers) sends one message of plain
// text instead, "ok NAME,NAME..." or "error MESSAGE", and exits.
//
// The worker's command line names its client and the host and carries, after
// a "--", the host flags of the options it needs (WorkerHostArguments: the
// libraries, its threads as --workers, the worker rlimits, the connection
// limits), which it parses
// with ParseHostArguments as the host parsed its own.
//
// The worker runs with its own process group, PR_SET_NO_NEW_PRIVS,
// PR_SET_PDEATHSIG (SIGKILL; tied to the thread that spawned it, which must
// outlive it), an empty signal mask, the worker rlimits of the options and,
// before it loads anything, the sandbox of worker_sandbox.h (--worker-user,
// given to it as "--user UID --group GID", and --worker-seccomp). Ending a
// worker (Kill, the destructor, Reap once it has ended) ends its whole
// process group: SIGKILL to -pid, while the pid is still the worker's.
// Its environment is the host's without JOURNAL_STREAM (its lines reach the
// journal through the host).
//
// Descriptors: a WorkerProcess owns the host's end of the channel (until
// TakeChannel gives it to a Connection) and a pidfd of the process, each
// close-on-exec; the worker gets its end of the channel as descriptor 3, its
// region (worker_region.h) as descriptor 4, the program of the system call
// filter (worker_sandbox.h; made once per host process and kept for its
// life) as descriptor 5 unless --worker-seccomp=off, the host's 1 and 2,
// /dev/null as 0 and nothing else. The process itself is the object's too:
// the destructor of a worker that has not been reaped kills it (SIGKILL) and
// reaps it.
//
// Threading: a WorkerProcess belongs to one thread at a time (moved between
// them); Spawn and ProbeWorkerHandlers are safe from any thread.
#ifndef KREL_HOST_SRC_WORKER_PROCESS_H_
#define KREL_HOST_SRC_WORKER_PROCESS_H_

#include <sys/types.h>

#include <set>
#include <string>
#include <vector>

#include "host_options.h"
#include "krel/platform/status.h"
#include "krel/platform/unique_fd.h"

namespace krel {
namespace host {

// The path of the running executable (/proc/self/exe), "" when unreadable.
std::string ThisExecutable();

class WorkerProcess {
 public:
  WorkerProcess() = default;
  ~WorkerProcess();
  WorkerProcess(WorkerProcess&& other) noexcept;
  WorkerProcess& operator=(WorkerProcess&& other) noexcept;
  WorkerProcess(const WorkerProcess&) = delete;
  WorkerProcess& operator=(const WorkerProcess&) = delete;

  // Starts `executable` (the krel-host binary) as a worker serving
  // `clientPid` for `options`, with `threads` threads that run calls
  // (`probe`: a probe worker), and `regionFd` (when not -1) as its
  // descriptor kWorkerRegionFd. The channel is non-blocking.
  static StatusOr<WorkerProcess> Spawn(const std::string& executable, const HostOptions& options, int threads,
                                       pid_t clientPid, bool probe, int regionFd = -1);

  pid_t pid() const { return pid_; }
  int channel() const { return channel_.get(); }
  int pidfd() const { return pidfd_.get(); }
  bool running() const { return pid_ > 0 && !reaped_; }

  // Closes the host's sending side of the channel: the worker's cue to end.
  void EndChannel();
  // The host stops reading the channel.
  void CloseChannel() { channel_.reset(); }
  // The host's end of the channel, for a Connection to own.
  UniqueFd TakeChannel() { return std::move(channel_); }
  // SIGKILL to the worker and its process group, while it has not been
  // reaped: the one way the host ends a worker.
  void Kill();
  // Whether Kill sent the signal (maybe to a process that had ended).
  bool killed() const { return killed_; }
  // Reaps the worker if it has ended; true then, with its wait status. What
  // is left of its process group is killed first.
  bool Reap(int* status);

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
  bool killed_ = false;
  UniqueFd channel_;
  UniqueFd pidfd_;
};

// Makes this process the child subreaper (PR_SET_CHILD_SUBREAPER): a
// process a worker started that outlives it (possible only with
// --worker-seccomp=off) becomes the host's child instead of init's.
void AdoptOrphans();
// Kills (SIGKILL) and reaps every child of this process that is not in
// `workers`, and whatever those leave behind; the number ended.
int EndStrayChildren(const std::set<pid_t>& workers);

// "signal 11 (Segmentation fault)" or "status 3", from a wait status.
std::string DescribeWaitStatus(int status);

// Starts a probe worker, which loads the libraries, and returns the names
// of the handlers they register, sorted, or the reason they could not be
// loaded (the line krel-host prints). Waits for the probe (at most 120 s).
StatusOr<std::vector<std::string>> ProbeWorkerHandlers(const HostOptions& options);

}  // namespace host
}  // namespace krel

#endif  // KREL_HOST_SRC_WORKER_PROCESS_H_
