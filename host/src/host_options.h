// Command line of krel-host: the flags, their defaults and the help text.
//
// Threading: plain functions over plain values. No descriptors involved.
#ifndef KREL_HOST_SRC_HOST_OPTIONS_H_
#define KREL_HOST_SRC_HOST_OPTIONS_H_

#include <sys/types.h>

#include <string>
#include <vector>

#include "krel/platform/status.h"

namespace krel {
namespace host {

struct HostOptions {
  std::vector<std::string> libraries;      // --load, in order; empty: the engine server library
  std::string socketPath;                  // --socket; empty: DefaultRpcSocketPath()
  mode_t socketMode = 0660;                // --socket-mode
  std::string socketGroup;                 // --socket-group; empty: the host's own group
  std::string metricsAddress;              // --metrics-address; empty: no metrics
  int workers = 0;                         // --workers; 0: one per available core
  int ioThreads = 0;                       // --io-threads; 0: DefaultIoThreads of the available cores
  int maxCallsPerConnection = 64;          // --max-calls
  int maxFds = 4096;                       // --max-fds
  int maxBacklog = 256;                    // --max-backlog
  int replyTimeoutMs = 10000;              // --reply-timeout
  long long maxRequestBytes = 64LL << 20;  // --max-request-bytes, passed as KREL_MAX_REQUEST_BYTES
  int maxServices = 4096;                  // --max-services, passed as KREL_MAX_SERVICES_PER_CLIENT
  // Whether the two flags above were given: without them a value already in
  // the environment stands.
  bool maxRequestBytesGiven = false;
  bool maxServicesGiven = false;
  // --isolate: "none" (handlers run in the host) or "client" (each client
  // process's calls run in a worker process of its own, isolation.h).
  bool isolateClients = false;
  int maxWorkers = 256;                    // --max-workers: worker processes at once
  long long workerRlimitAs = 0;            // --worker-rlimit-as, bytes; 0: the host's own limit
  long long workerRlimitCpu = 0;           // --worker-rlimit-cpu, seconds of CPU; 0: the host's own limit
  bool help = false;                       // --help, -h: print HostHelpText() and exit 0
  bool version = false;                    // --version: print HostVersionText() and exit 0
};

// The options of a command line. A bad flag is kInvalidArgument whose
// message() is the one line to print before exiting 2. With --help the
// flags after it are not looked at.
StatusOr<HostOptions> ParseHostArguments(int argc, const char* const* argv);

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
