/*
 * Turns the command line into checked HostOptions, and produces the help and version texts and the
 * argument list for worker processes. ParseHostArguments walks argv once, converts each value with
 * a small strict parser and stops at the first bad argument. Rules that involve two flags, and
 * lookups in the user and group databases, wait until the loop is done, so the order of flags does
 * not matter to them. MaxWorkersPerUser and ClientShareOf fill in limits that were left at 0.
 * WorkerHostArguments goes the other way and writes options back as flags in the form this parser
 * reads.
 */
#include "host_options.h"

#include <grp.h>

#include "worker_sandbox.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace krel {
namespace host {

namespace {

// Whole-string decimal in [low, high].
bool ParseInt(const char* text, long low, long high, int* out) {
  // An empty text has to be refused here: strtol would return 0 for it with end at the terminator,
  // which looks like a valid zero. The output is written only on success, so a failed parse leaves
  // the caller's default in place.
  if (text == nullptr || *text == '\0') return false;
  // strtol reports overflow through errno but does not clear it, so a leftover value would make a
  // good number fail.
  errno = 0;
  char* end = nullptr;
  long value = std::strtol(text, &end, 10);
  // For "12x" end stops at the x and the text is refused. The range is tested while the value is
  // still a long, so nothing is cut off by the cast to int as long as both bounds fit in an int.
  if (errno != 0 || *end != '\0' || value < low || value > high) return false;
  *out = static_cast<int>(value);
  return true;
}

// The same rules as ParseInt for limits that pass the range of int, such as the byte counts.
bool ParseLong(const char* text, long long low, long long high, long long* out) {
  if (text == nullptr || *text == '\0') return false;
  errno = 0;
  char* end = nullptr;
  long long value = std::strtoll(text, &end, 10);
  if (errno != 0 || *end != '\0' || value < low || value > high) return false;
  *out = value;
  return true;
}

// Whole-string octal permission bits, at most 0777.
bool ParseMode(const char* text, mode_t* out) {
  if (text == nullptr || *text == '\0') return false;
  errno = 0;
  char* end = nullptr;
  // Base 8 makes "660" and "0660" the same mode, while "680" stops at the 8 and is refused.
  unsigned long value = std::strtoul(text, &end, 8);
  // strtoul accepts a minus sign and wraps the result around, so a negative text could come out as
  // a small valid number; signs are therefore refused by looking at the first character.
  if (errno != 0 || *end != '\0' || value > 0777 || text[0] == '-' || text[0] == '+') return false;
  *out = static_cast<mode_t>(value);
  return true;
}

// The gid of --socket-group: a group name, or a number.
bool ResolveGroup(const std::string& name, gid_t* gid) {
  char* end = nullptr;
  errno = 0;
  // The numeric reading is tried first, so a name made only of digits is taken as a gid and not
  // looked up.
  const unsigned long number = std::strtoul(name.c_str(), &end, 10);
  // Requiring a leading digit rules out signs, blanks and the empty name, all of which strtoul
  // would let through. The value -1 cast to gid_t is excluded because chown takes it to mean
  // "leave the group unchanged".
  if (errno == 0 && *end == '\0' && name[0] >= '0' && name[0] <= '9' && number < static_cast<gid_t>(-1)) {
    *gid = static_cast<gid_t>(number);
    return true;
  }
  // getgrnam_r places the strings of the entry in this buffer, so it must stay alive while found
  // is in use. Only the gid is copied out.
  std::vector<char> buffer(16384);
  group entry{};
  group* found = nullptr;
  // A group that does not exist is not an error for getgrnam_r: it may return 0 with found left
  // null, so both have to be tested.
  if (getgrnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) return false;
  *gid = found->gr_gid;
  return true;
}

}  // namespace

// The ranges printed here are written out by hand and repeat the bounds in ParseHostArguments.
// Change both together: --io-threads, for instance, says 1..64 here and is parsed with 1 and 64
// there.
std::string HostHelpText() {
  return "Usage: krel-host [options]\n"
         "Serves request handlers to client processes over a Unix socket (SOCK_SEQPACKET).\n"
         "\n"
         "  --load PATH          load the handler library PATH with dlopen and serve every handler it\n"
         "                       registers; repeatable. Default: the engine server library\n"
         "                       (libkrel_engine_server.so) of this build or installation\n"
         "  --socket PATH        listen on PATH. Default: $XDG_RUNTIME_DIR/krel/engine.sock, or\n"
         "                       /tmp/krel-<uid>/engine.sock without XDG_RUNTIME_DIR (the krel directory\n"
         "                       is created with mode 0700 and must belong to this user)\n"
         "                       KREL_SOCKET, when set, replaces the default; running as root the\n"
         "                       default is /run/krel/engine.sock. A named path's directory must exist\n"
         "  --socket-mode MODE   permission bits of the socket file, octal (default 0660)\n"
         "  --socket-group NAME  group of the socket file (and of the default directory when the host\n"
         "                       creates it, then mode 0750), a name or a number (default: the host's\n"
         "                       own group)\n"
         "  --workers N          worker threads that run calls, 1..1024 (default: one per core)\n"
         "  --io-threads N       threads that read requests and send what waits for slow readers, each\n"
         "                       serving a share of the connections, 1..64 (default: one per 2 cores,\n"
         "                       at least 1 and at most 8)\n"
         "  --max-calls N        calls in flight per connection before the host answers -3, 1..4096\n"
         "                       (default 64)\n"
         "  --max-fds N          descriptors that the calls in flight of one connection may hold; a\n"
         "                       request that would pass it is answered -3, 1..1048576 (default 4096)\n"
         "  --max-backlog N      answers and events that may wait for a client that does not read them;\n"
         "                       one more closes its connection, 1..65536 (default 256)\n"
         "  --reply-timeout MS   how long such waiting answers may go unread before the connection is\n"
         "                       closed, 1..3600000 ms (default 10000). No thread waits for a client\n"
         "  --spin-us US         after a call, how long an I/O thread (and a worker's) looks for the\n"
         "                       client's next request before it sleeps, while such requests come that\n"
         "                       soon and a core is free, 0..1000 us; 0 never (default 100)\n"
         "  --max-request-bytes N  largest request region the engine server accepts, bytes, passed\n"
         "                       to it as KREL_MAX_REQUEST_BYTES, 1..4294967295 (default: that\n"
         "                       variable if set, else 67108864)\n"
         "  --max-services N     engine services one client may hold, passed to the engine server as\n"
         "                       KREL_MAX_SERVICES_PER_CLIENT, 1..1048576 (default: that variable\n"
         "                       if set, else 4096)\n"
         "  --max-loaders N      engine loaders (service type and library) one client may use, passed\n"
         "                       to the engine server as KREL_MAX_LOADERS_PER_CLIENT, 1..65536\n"
         "                       (default: that variable if set, else 64)\n"
         "  --max-call-bytes N   bytes that the tensors of one process call may claim in all, passed\n"
         "                       to the engine server as KREL_MAX_CALL_BYTES, 1..1099511627776\n"
         "                       (default: that variable if set, else 4294967296)\n"
         "  --isolate MODE       client (default): each client process's calls run in a worker process\n"
         "                       of its own, started on its first call; a worker that crashes answers\n"
         "                       that client's calls in flight -5; none: handlers run in the host\n"
         "  --max-workers N      worker processes at once under --isolate=client; a new client past\n"
         "                       it is answered -3, 1..65536 (default 256)\n"
         "  --max-workers-per-user N  worker processes at once for the clients of one uid; a new\n"
         "                       client of that uid past it is answered -3, 0..65536 (default 0: half\n"
         "                       of --max-workers, rounded up)\n"
         "  --worker-user USER   run the worker processes as USER (a name or a uid; its primary group,\n"
         "                       no supplementary groups, no capabilities). The host needs root, or\n"
         "                       CAP_SETUID and CAP_SETGID as ambient capabilities and CAP_KILL.\n"
         "                       Engine libraries and models must be readable by USER (default: the\n"
         "                       host's own user)\n"
         "  --worker-seccomp MODE  on (default): a system call filter in every worker process (no new\n"
         "                       processes, no exec, no signals or tracing of other processes, no\n"
         "                       mounts, namespaces, keys, BPF...: they fail with EPERM); off: none\n"
         "  --worker-rlimit-as BYTES  RLIMIT_AS of each worker process, 0 for the host's own\n"
         "                       (default 0)\n"
         "  --worker-rlimit-cpu SECONDS  RLIMIT_CPU of each worker process: a budget of CPU time for\n"
         "                       the worker's whole life, not per call (SIGXCPU ends it, its calls are\n"
         "                       answered -5, the client's next call starts a fresh worker); 0 for the\n"
         "                       host's own (default 0). To bound one call, use --call-timeout\n"
         "  --call-timeout MS    under --isolate=client, a call that has run MS ms ends its worker\n"
         "                       process (its client's calls in flight are answered -5), 1..86400000,\n"
         "                       0 for off (default 0). Refused with --isolate=none, where a call cannot\n"
         "                       be ended\n"
         "  --max-client-calls N  under --isolate=none, calls of one client process that may hold a\n"
         "                       thread at once (on the workers or an I/O thread); its further calls\n"
         "                       wait their turn without holding one, 1..1024 (default: half of\n"
         "                       --workers, at least 1)\n"
         "  --stop-timeout SECONDS  how long SIGTERM waits for the calls in flight, 1..3600 (default\n"
         "                       25); then the worker processes still running are killed, or a shared\n"
         "                       host whose calls still run exits with status 1\n"
         "  --metrics-address ADDR  serve Prometheus metrics at http://ADDR/metrics; ADDR is HOST:PORT,\n"
         "                       or PORT for 127.0.0.1:PORT; port 0 takes a free one, which the log\n"
         "                       names (default: off). Loopback unless you name another address\n"
         "  --help, -h           print this text and exit\n"
         "  --version            print the version and exit\n"
         "\n"
         "SIGTERM or SIGINT stop the host: no new connections, calls in flight are answered, then every\n"
         "connection is closed and the host exits 0; after --stop-timeout it ends what still runs and\n"
         "logs one line of what it abandoned. A second signal exits at once with status 1.\n"
         "SIGHUP logs the host's state (what `krel status` shows in short) and changes nothing.\n"
         "Started by systemd (LISTEN_FDS) the host serves the socket it is handed; with NOTIFY_SOCKET\n"
         "it reports READY=1, STATUS= and STOPPING=1.\n"
         "Log lines go to standard error (KREL_LOG_LEVEL=debug|info|warning|error|none, default info,\n"
         "or per tag: KREL_LOG_LEVEL=info,ENGINE=debug; a value it does not understand stops the\n"
         "start with status 2); under journald they carry its priority prefix.\n";
}

#ifndef KREL_VERSION
#define KREL_VERSION "unknown"
#endif

std::string HostVersionText() { return std::string("krel-host ") + KREL_VERSION + "\n"; }

std::string MetricsBindAddress(const std::string& address) {
  std::string host;
  std::string port = address;
  // The last colon is the one before the port; an IPv6 address has others ahead of it.
  const size_t colon = address.rfind(':');
  if (colon != std::string::npos) {
    host = address.substr(0, colon);
    port = address.substr(colon + 1);
    if (host.empty()) host = "127.0.0.1";
    // An IPv6 address only in brackets, so that its colons are not a port.
    if (host.find(':') != std::string::npos && (host.front() != '[' || host.back() != ']')) return std::string();
  } else {
    host = "127.0.0.1";
  }
  int number = 0;
  // The number serves only as a range check; the port is returned as it was typed. ParseInt would
  // accept a sign, so it is refused separately.
  if (!ParseInt(port.c_str(), 0, 65535, &number) || port[0] == '+' || port[0] == '-') return std::string();
  return host + ":" + port;
}

// Reads argv from index first up to argc. The returned status carries a complete message for the
// user, and no partly filled options come back with it.
StatusOr<HostOptions> ParseHostArguments(int argc, const char* const* argv, int first) {
  HostOptions parsed;
  for (int i = first; i < argc; ++i) {
    const std::string flag = argv[i];
    // Returns at once, so later arguments and the checks after the loop are skipped: "--help
    // --bogus" succeeds, while "--bogus --help" fails at the first argument.
    if (flag == "--help" || flag == "-h") {
      parsed.help = true;
      return parsed;
    }
    if (flag == "--version") {
      parsed.version = true;
      return parsed;
    }

    // Every other flag takes a value, as "--flag VALUE" or "--flag=VALUE".
    std::string name = flag;
    const char* value = nullptr;
    std::string inlineValue;
    const size_t equals = flag.find('=');
    // Splits at the first equals sign, so a value may contain more of them: --load=/a=b gives the
    // path /a=b.
    if (flag.rfind("--", 0) == 0 && equals != std::string::npos) {
      name = flag.substr(0, equals);
      inlineValue = flag.substr(equals + 1);
      // Points into inlineValue, which is declared in this iteration and so lasts until the value
      // has been parsed and any error message built.
      value = inlineValue.c_str();
    }
    // Tested before a value is demanded, so a misspelt last flag is reported as unknown and not as
    // lacking a value. A new flag needs an entry here and a branch below; with only the entry, its
    // value would be consumed and silently dropped, because ok starts out true.
    const bool known = name == "--load" || name == "--socket" || name == "--socket-mode" || name == "--workers" ||
                       name == "--io-threads" || name == "--max-calls" || name == "--reply-timeout" ||
                       name == "--max-fds" || name == "--max-backlog" || name == "--max-request-bytes" ||
                       name == "--max-services" || name == "--max-loaders" || name == "--max-call-bytes" ||
                       name == "--socket-group" || name == "--metrics-address" ||
                       name == "--isolate" || name == "--max-workers" || name == "--worker-rlimit-as" ||
                       name == "--worker-rlimit-cpu" || name == "--max-workers-per-user" ||
                       name == "--worker-user" || name == "--worker-seccomp" || name == "--call-timeout" ||
                       name == "--max-client-calls" || name == "--stop-timeout" || name == "--spin-us";
    if (!known) {
      return Status(StatusCode::kInvalidArgument, "krel-host: unknown argument '" + flag + "' (see --help)");
    }
    if (value == nullptr) {
      if (i + 1 >= argc) {
        return Status(StatusCode::kInvalidArgument, "krel-host: " + name + " needs a value (see --help)");
      }
      // The next argument is taken whatever it looks like, even with leading dashes. Advancing i
      // keeps the loop from reading it again as a flag.
      value = argv[++i];
    }

    bool ok = true;
    if (name == "--load") {
      ok = *value != '\0';
      // Repeated --load flags add up in the order given. The options that hold a single value are
      // overwritten instead, so the last occurrence wins.
      if (ok) parsed.libraries.emplace_back(value);
    } else if (name == "--socket") {
      ok = *value != '\0';
      if (ok) parsed.socketPath = value;
    } else if (name == "--socket-group") {
      ok = *value != '\0';
      if (ok) parsed.socketGroup = value;
    } else if (name == "--metrics-address") {
      // Checked here but stored as typed; the form with a host filled in comes from calling
      // MetricsBindAddress on it.
      ok = !MetricsBindAddress(value).empty();
      if (ok) parsed.metricsAddress = value;
    } else if (name == "--isolate") {
      const std::string mode = value;
      ok = mode == "none" || mode == "client";
      // Assigned even for an unknown mode, which does no harm because ok is then false and the
      // options are dropped below. The same holds for --worker-seccomp.
      parsed.isolation.clients = mode == "client";
    } else if (name == "--max-workers") {
      ok = ParseInt(value, 1, 65536, &parsed.isolation.maxWorkers);
    } else if (name == "--max-workers-per-user") {
      // Unlike --max-workers this accepts 0, which MaxWorkersPerUser turns into half of the total.
      ok = ParseInt(value, 0, 65536, &parsed.isolation.maxWorkersPerUser);
    } else if (name == "--worker-user") {
      ok = *value != '\0';
      if (ok) parsed.isolation.workerUser = value;
    } else if (name == "--worker-seccomp") {
      const std::string mode = value;
      ok = mode == "on" || mode == "off";
      parsed.isolation.seccomp = mode == "on";
    } else if (name == "--worker-rlimit-as") {
      // The upper bound is 1125899906842624 bytes; 0 is in range and stands for no limit of the
      // worker's own.
      ok = ParseLong(value, 0, 1LL << 50, &parsed.isolation.rlimitAs);
    } else if (name == "--worker-rlimit-cpu") {
      ok = ParseLong(value, 0, 1LL << 31, &parsed.isolation.rlimitCpu);
    } else if (name == "--call-timeout") {
      // The upper bound of 86400000 ms is 24 hours. Whether a timeout fits the isolation mode is
      // decided after the loop, once both flags are known.
      ok = ParseInt(value, 0, 86400000, &parsed.isolation.callTimeoutMs);
    } else if (name == "--max-client-calls") {
      ok = ParseInt(value, 1, kMaxWorkerThreads, &parsed.maxClientCalls);
    } else if (name == "--stop-timeout") {
      ok = ParseInt(value, 1, 3600, &parsed.stopTimeoutSeconds);
    } else if (name == "--socket-mode") {
      ok = ParseMode(value, &parsed.socketMode);
    } else if (name == "--workers") {
      ok = ParseInt(value, 1, kMaxWorkerThreads, &parsed.workers);
    } else if (name == "--io-threads") {
      ok = ParseInt(value, 1, 64, &parsed.ioThreads);
    } else if (name == "--max-calls") {
      ok = ParseInt(value, 1, 4096, &parsed.limits.maxCalls);
    } else if (name == "--reply-timeout") {
      // The value of --reply-timeout is kept as limits.stallMs, and WorkerHostArguments writes it
      // back under the flag's name.
      ok = ParseInt(value, 1, 3600000, &parsed.limits.stallMs);
    } else if (name == "--spin-us") {
      ok = ParseInt(value, 0, rpc::kMaxSpinMicroseconds, &parsed.limits.spinUs);
    } else if (name == "--max-fds") {
      ok = ParseInt(value, 1, 1048576, &parsed.limits.maxFds);
    } else if (name == "--max-backlog") {
      ok = ParseInt(value, 1, 65536, &parsed.limits.maxBacklog);
    } else if (name == "--max-request-bytes") {
      // 4294967295 is the largest 32-bit unsigned value, so ParseLong is needed: the bound does
      // not fit in an int.
      ok = ParseLong(value, 1, 4294967295LL, &parsed.maxRequestBytes);
      // Records that the flag was typed. The number alone could not show this when someone types
      // the default, and per the help text an environment variable applies only if the flag is
      // absent.
      parsed.maxRequestBytesGiven = true;
    } else if (name == "--max-services") {
      ok = ParseInt(value, 1, 1048576, &parsed.maxServices);
      parsed.maxServicesGiven = true;
    } else if (name == "--max-loaders") {
      ok = ParseInt(value, 1, 65536, &parsed.maxLoaders);
      parsed.maxLoadersGiven = true;
    } else if (name == "--max-call-bytes") {
      // The bound 1LL << 40 is the 1099511627776 that the help text names.
      ok = ParseLong(value, 1, 1LL << 40, &parsed.maxCallBytes);
      parsed.maxCallBytesGiven = true;
    }
    // The branches above only set ok, so a refused value of any flag ends here with the same
    // message, naming the value and the flag.
    if (!ok) {
      return Status(StatusCode::kInvalidArgument,
                    "krel-host: invalid value '" + std::string(value) + "' for " + name + " (see --help)");
    }
  }
  // A timeout of 0 means off and passes in either mode. Standing after the loop, the check catches
  // "--call-timeout 500 --isolate none" just as it does the reverse order.
  if (!parsed.isolation.clients && parsed.isolation.callTimeoutMs > 0) {
    // A call running in the host's own threads cannot be ended: a deadline
    // that does nothing would only look like one.
    return Status(StatusCode::kInvalidArgument,
                  "krel-host: --call-timeout needs --isolate=client: a call in the host process cannot be ended "
                  "(see --help)");
  }
  // Looked up once, for the last --socket-group given, so an unknown group stops the start here
  // and later code can work with the numeric gid.
  if (!parsed.socketGroup.empty() && !ResolveGroup(parsed.socketGroup, &parsed.socketGid)) {
    return Status(StatusCode::kInvalidArgument,
                  "krel-host: unknown group '" + parsed.socketGroup + "' for --socket-group (see --help)");
  }
  if (!parsed.isolation.workerUser.empty()) {
    WorkerUser user;
    // An unknown user is reported before the clash with --isolate=none, so with both mistakes the
    // message is about the user.
    if (!ResolveWorkerUser(parsed.isolation.workerUser, &user)) {
      return Status(StatusCode::kInvalidArgument,
                    "krel-host: unknown user '" + parsed.isolation.workerUser + "' for --worker-user (see --help)");
    }
    // A flag that could not apply must not be taken as applied.
    if (!parsed.isolation.clients) {
      return Status(StatusCode::kInvalidArgument,
                    "krel-host: --worker-user needs --isolate=client: there are no workers (see --help)");
    }
    // The ids are stored beside the name, which spares later steps a second lookup that could give
    // a different answer.
    parsed.isolation.workerUid = user.uid;
    parsed.isolation.workerGid = user.gid;
  }
  return parsed;
}

// An explicit limit wins, even one above maxWorkers. Otherwise it is half of maxWorkers, rounded
// up: 256 gives 128, 5 gives 3, and 1 still gives 1, so a single user can always get a worker.
int MaxWorkersPerUser(const IsolationOptions& isolation) {
  if (isolation.maxWorkersPerUser > 0) return isolation.maxWorkersPerUser;
  return (isolation.maxWorkers + 1) / 2;
}

// workers is the thread count actually in use, passed separately because options.workers may hold
// no explicit choice. Without --max-client-calls, 8 threads give a share of 4.
int ClientShareOf(const HostOptions& options, int workers) {
  if (options.maxClientCalls > 0) return options.maxClientCalls;
  // One thread would halve to 0 and leave a client unable to run anything, so the share is at
  // least 1.
  return workers / 2 < 1 ? 1 : workers / 2;
}

// threads becomes the --workers value in place of the host's own count; to be accepted by
// ParseHostArguments it has to lie in 1..kMaxWorkerThreads. The isolation mode, worker user and
// call timeout are not passed on. A new option that must also bind the workers has to be added to
// this list.
std::vector<std::string> WorkerHostArguments(const HostOptions& options, int threads) {
  std::vector<std::string> args = {"--workers",           std::to_string(threads),
                                   "--worker-rlimit-as",  std::to_string(options.isolation.rlimitAs),
                                   "--worker-rlimit-cpu", std::to_string(options.isolation.rlimitCpu),
                                   "--worker-seccomp",    options.isolation.seccomp ? "on" : "off",
                                   // The worker serves the client's connections within the same bounds.
                                   "--max-calls",         std::to_string(options.limits.maxCalls),
                                   "--max-fds",           std::to_string(options.limits.maxFds),
                                   "--max-backlog",       std::to_string(options.limits.maxBacklog),
                                   "--reply-timeout",     std::to_string(options.limits.stallMs),
                                   "--spin-us",           std::to_string(options.limits.spinUs)};
  // One client's connections spread over as many I/O threads as the host's,
  // each connection's calls then running in place on its own thread.
  if (options.ioThreads > 0) {
    // Written only for a positive count, because --io-threads accepts nothing below 1; without the
    // flag the receiving side uses its own default.
    args.emplace_back("--io-threads");
    args.push_back(std::to_string(options.ioThreads));
  }
  // One --load per library, in the original order, so the worker opens them in the same sequence.
  // An empty list adds no flag and leaves the choice of the default library open.
  for (const std::string& library : options.libraries) {
    args.emplace_back("--load");
    args.push_back(library);
  }
  return args;
}

}  // namespace host
}  // namespace krel
