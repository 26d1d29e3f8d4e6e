// Command line of krel-host: the flags, their defaults and the help text,
// parsed once into HostOptions, which is passed down as it is: the server
// and the dispatcher take the whole of it, the I/O threads and connections
// its ConnectionLimits, the worker set its IsolationOptions and a worker process
// the part of it that its command line carries (worker_process.h).
//
// Threading: plain functions over plain values (ParseHostArguments also
// looks up the group of --socket-group). No descriptors involved.
#ifndef KREL_HOST_SRC_HOST_OPTIONS_H_
#define KREL_HOST_SRC_HOST_OPTIONS_H_

#include <sys/types.h>

#include <string>
#include <vector>

#include "krel/platform/status.h"
#include "krel/rpc/spin_wait.h"

namespace krel {
namespace host {

// The bounds of every connection, which its I/O thread and the tickets of
// its calls enforce (call_ticket.h).
struct ConnectionLimits {
  int maxCalls = 64;     // --max-calls: calls in flight; more are answered kRpcTooManyCalls
  int maxFds = 4096;     // --max-fds: request descriptors held by those calls; more: kRpcTooManyCalls
  int maxBacklog = 256;  // --max-backlog: answers and events waiting in the outbox; more closes the connection
  // --reply-timeout: how long an outbox may make no progress before the
  // connection is closed (and how long a worker of --isolate=client may
  // leave its channel unread before it is killed).
  int stallMs = 10000;
  // --spin-us: how long an I/O thread may look for a client's next request
  // without blocking after a call (krel/rpc/spin_wait.h); 0: never.
  int spinUs = rpc::kDefaultSpinMicroseconds;
};

// --isolate and the bounds of the worker processes of --isolate=client.
struct IsolationOptions {
  // "client" (each client process's calls run in a worker process of its
  // own, worker_set.h; the default) or "none" (handlers run in the host).
  bool clients = true;
  int maxWorkers = 256;      // --max-workers: worker processes at once
  // --max-workers-per-user: worker processes of one client uid at once; 0:
  // half of maxWorkers, rounded up (MaxWorkersPerUser).
  int maxWorkersPerUser = 0;
  long long rlimitAs = 0;    // --worker-rlimit-as, bytes; 0: the host's own limit
  long long rlimitCpu = 0;   // --worker-rlimit-cpu, seconds of CPU over the worker's life; 0: the host's own limit
  int callTimeoutMs = 0;     // --call-timeout: a call running longer ends its worker; 0: off
  int endGraceMs = 5000;     // from the end of a worker's channel to SIGKILL (no flag)
  // --worker-user: the user the workers run as (worker_sandbox.h), as given;
  // empty: the host's own. Its uid and primary group, resolved when parsed.
  std::string workerUser;
  uid_t workerUid = static_cast<uid_t>(-1);
  gid_t workerGid = static_cast<gid_t>(-1);
  bool seccomp = true;  // --worker-seccomp: the workers' system call filter (on, off)
};

// The bound of workers per client uid that `isolation` gives.
int MaxWorkersPerUser(const IsolationOptions& isolation);

// The bound of --workers, and of the default pool of one thread per core.
constexpr int kMaxWorkerThreads = 1024;

struct HostOptions {
  std::vector<std::string> libraries;        // --load, in order; empty: the engine server library
  std::string socketPath;                    // --socket; empty: DefaultRpcSocketPath()
  mode_t socketMode = 0660;                  // --socket-mode
  std::string socketGroup;                   // --socket-group; empty: the host's own group
  gid_t socketGid = static_cast<gid_t>(-1);  // the group socketGroup names; -1: the host's own
  std::string metricsAddress;                // --metrics-address; empty: no metrics
  int workers = 0;                           // --workers; 0: one per available core, at most kMaxWorkerThreads
  int ioThreads = 0;                         // --io-threads; 0: DefaultIoThreads of the available cores
  ConnectionLimits limits;                   // --max-calls, --max-fds, --max-backlog, --reply-timeout, --spin-us
  int maxClientCalls = 0;                    // --max-client-calls (--isolate=none); 0: ClientShareOf the workers
  int stopTimeoutSeconds = 25;               // --stop-timeout: from SIGTERM until what still runs is abandoned
  long long maxRequestBytes = 64LL << 20;  // --max-request-bytes, passed as KREL_MAX_REQUEST_BYTES
  int maxServices = 4096;                  // --max-services, passed as KREL_MAX_SERVICES_PER_CLIENT
  int maxLoaders = 64;                     // --max-loaders, passed as KREL_MAX_LOADERS_PER_CLIENT
  long long maxCallBytes = 4LL << 30;      // --max-call-bytes, passed as KREL_MAX_CALL_BYTES
  // Whether the flags above were given: without them a value already in
  // the environment stands.
  bool maxRequestBytesGiven = false;
  bool maxServicesGiven = false;
  bool maxLoadersGiven = false;
  bool maxCallBytesGiven = false;
  // --isolate, --max-workers, --max-workers-per-user, --worker-rlimit-as,
  // --worker-rlimit-cpu, --worker-user, --worker-seccomp, --call-timeout
  IsolationOptions isolation;
  bool help = false;     // --help, -h: print HostHelpText() and exit 0
  bool version = false;  // --version: print HostVersionText() and exit 0
};

// The calls of one client that may hold a thread at once in a shared host
// of `workers` worker threads: --max-client-calls, else half the workers,
// at least 1.
int ClientShareOf(const HostOptions& options, int workers);

// The options of a command line, from argv[`first`] on. A bad flag, or a
// --socket-group that names no group, is kInvalidArgument whose message()
// is the one line to print before exiting 2. With --help the flags after it
// are not looked at.
StatusOr<HostOptions> ParseHostArguments(int argc, const char* const* argv, int first = 1);

// The flags that hand a worker process of --isolate=client what it takes
// from `options` (its ParseHostArguments reads them back): the libraries,
// `threads` as --workers, the worker rlimits, --worker-seccomp and the
// connection limits (with --spin-us), and --io-threads when the options
// hold a count (the host resolves its default first). The worker's user
// travels apart, as numbers (worker_process.h).
std::vector<std::string> WorkerHostArguments(const HostOptions& options, int threads);

std::string HostHelpText();
// "krel-host VERSION\n", the project's version.
std::string HostVersionText();

// The address the metrics exposer binds for `address` ("HOST:PORT", or
// ":PORT" / "PORT" for the loopback address 127.0.0.1), or "" when it is not
// one: the port must be 1..65535 and the host part must not be empty
// after a colon-free form. IPv6 addresses are written "[::1]:PORT".
std::string MetricsBindAddress(const std::string& address);

}  // namespace host
}  // namespace krel

#endif  // KREL_HOST_SRC_HOST_OPTIONS_H_
