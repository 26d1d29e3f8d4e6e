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
// DropCapabilities and InstallWorkerFilter, in that order, from its main
// thread before it loads anything (worker_main.cpp).
//
// Threading: plain functions. InstallWorkerFilter applies to every thread
// of the process (TSYNC), so a sanitizer's own thread is filtered too.
// Descriptors: none are opened or kept; libseccomp's context is released
// before InstallWorkerFilter returns.
#ifndef KREL_HOST_SRC_WORKER_SANDBOX_H_
#define KREL_HOST_SRC_WORKER_SANDBOX_H_

#include <sys/types.h>

#include <string>

#include "krel/platform/status.h"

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

// Loads the worker's seccomp filter: `self` is the worker's pid (signals to
// itself stay allowed), `host` the host's (never traced, even in a
// sanitizer build). Sets PR_SET_NO_NEW_PRIVS.
Status InstallWorkerFilter(pid_t self, pid_t host);

}  // namespace host
}  // namespace krel

#endif  // KREL_HOST_SRC_WORKER_SANDBOX_H_
