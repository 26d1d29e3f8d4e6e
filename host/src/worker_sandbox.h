// What a worker process of `krel-host --isolate=client` gives up before it
// loads any engine library, so that an engine cannot reach past its own
// client: the host's user (--worker-user: another uid, that user's primary
// group, no supplementary groups, no capabilities) and the system calls that
// make processes, run programs, touch other processes or change the system
// (--worker-seccomp: a seccomp filter, default-allow with a deny list; the
// list and why it is one are in host/README.md, "Worker processes").
//
// The host's side: ResolveWorkerUser when the flags are parsed, and
// CheckWorkerUserAllowed at start (the host must be able to apply the flag:
// no silent fallback to its own uid). The worker's side: SwitchWorkerUser,
// DropCapabilities and LoadWorkerFilter, in that order, from its main
// thread before it loads anything (worker_main.cpp). The filter's program is
// compiled by the host once (MakeWorkerFilter) and loaded by each worker
// (LoadWorkerFilter).
//
// Threading: plain functions. LoadWorkerFilter applies to every thread of
// the process (TSYNC), so a sanitizer's own thread is filtered too.
// Descriptors: MakeWorkerFilter returns the memfd of the program, which its
// caller owns; libseccomp's context is released before it returns. Nothing
// else is opened or kept.
#ifndef KREL_HOST_SRC_WORKER_SANDBOX_H_
#define KREL_HOST_SRC_WORKER_SANDBOX_H_

#include <sys/types.h>

#include <string>

#include "krel/platform/status.h"
#include "krel/platform/unique_fd.h"

namespace krel {
namespace host {

// The user of --worker-user, resolved once by the host.
struct WorkerUser {
  std::string name;  // as given: a user name or a number
  uid_t uid = static_cast<uid_t>(-1);
  gid_t gid = static_cast<gid_t>(-1);  // the user's primary group
};

// `text` (a user name, or a number that names a user) to its uid and
// primary group; false when no such user exists.
bool ResolveWorkerUser(const std::string& text, WorkerUser* out);

// Whether this process may start workers as `user`: it runs as root, or it
// has CAP_SETUID and CAP_SETGID in its ambient set (which its workers
// inherit across exec) and, for a user other than its own, CAP_KILL (the
// host ends its workers with SIGKILL). The one line to fail the start with
// otherwise.
Status CheckWorkerUserAllowed(const WorkerUser& user);

// The worker's switch to `uid` and `gid`: the capability bounding set
// emptied where this process may (CAP_SETPCAP), supplementary groups
// cleared, then real, effective and saved gid and uid; checked afterwards.
// The parent-death signal is cleared by the kernel on this change: the
// caller sets it again.
Status SwitchWorkerUser(uid_t uid, gid_t gid);

// Clears the ambient, inheritable, permitted and effective capability sets
// (a setuid between two non-root uids keeps them), checked afterwards.
Status DropCapabilities();

// The worker's descriptor of the filter's program (MakeWorkerFilter's).
constexpr int kWorkerFilterFd = 5;

// The host's side of the seccomp filter: the workers' program, compiled by
// libseccomp once (`host`: the host's pid, which a sanitizer build's filter
// never lets a worker trace) with a placeholder where each worker's own pid
// goes, in a sealed memfd (close-on-exec) that the caller owns and hands to
// every worker as kWorkerFilterFd. Compiling costs most of a millisecond;
// a worker only puts its pid in.
StatusOr<UniqueFd> MakeWorkerFilter(pid_t host);

// The worker's side: loads the program of `fd` with `self`, the worker's pid,
// in the place of the placeholder (signals to itself stay allowed), on every
// thread of the process. Sets PR_SET_NO_NEW_PRIVS.
Status LoadWorkerFilter(int fd, pid_t self);

}  // namespace host
}  // namespace krel

#endif  // KREL_HOST_SRC_WORKER_SANDBOX_H_
