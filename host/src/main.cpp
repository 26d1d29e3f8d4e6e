// krel-host: the host daemon. Loads the handler libraries, serves them on
// the socket until SIGTERM or SIGINT, then shuts down in order, within
// --stop-timeout. SIGHUP logs the host's state and changes nothing. Exit
// status: 0 after a clean stop (isolated, also one whose stuck workers were
// killed at the timeout), --help or --version, 1 when the start fails, a
// second signal cuts the shutdown short or a shared host's calls still run
// at the timeout, 2 for a bad flag or a KREL_LOG_LEVEL the log library
// refuses (one error line says why).
//
// Under a service manager it serves the socket it is handed (LISTEN_FDS)
// and reports READY=1, STATUS= and STOPPING=1 to NOTIFY_SOCKET.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "handler_loader.h"
#include "host_log.h"
#include "host_options.h"
#include "host_server.h"
#include "dispatcher.h"
#include "metrics_exposer.h"
#include "service_manager.h"
#include "worker_main.h"
#include "worker_process.h"
#include "worker_sandbox.h"

namespace {

// Descriptors 0..2 must be open before anything else is: otherwise a client
// socket could be given number 2, and any stray write to standard error
// (a handler's, a library's) would go to that client.
void KeepStandardDescriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) == -1) {
      int null = open("/dev/null", O_RDWR);
      if (null >= 0 && null != fd) {
        dup2(null, fd);
        close(null);
      }
    }
  }
}

// Every connection costs two descriptors and every call up to 253 more; the
// usual soft limit of 1024 is far below what the hard limit allows.
void RaiseDescriptorLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
}

// A start that failed: one log line, one line on standard error, status 1.
int NotStarted(const krel::Status& status) {
  HOST_LOGE("not started: %s", status.message().c_str());
  std::fprintf(stderr, "krel-host: %s\n", status.message().c_str());
  return 1;
}

void LogState(const krel::host::HostServer& server, const krel::host::ServiceNotifier& notifier, int fromPid) {
  const std::string summary = krel::host::ReportSummary(server.Report());
  HOST_LOGI("SIGHUP from pid %d: %s", fromPid, summary.c_str());
  notifier.Notify("STATUS=" + summary);
}

// Blocks the signals the main thread takes with sigwaitinfo (SIGTERM,
// SIGINT and SIGHUP) and sets up what the process needs before any thread
// exists and before any handler library is loaded.
sigset_t PrepareProcess(const krel::host::HostOptions& options) {
  // A client that goes away mid-send must cost an EPIPE, not the process.
  signal(SIGPIPE, SIG_IGN);
  // Under RLIMIT_FSIZE a reply region past the limit must fail its
  // ftruncate (EFBIG) and the command with it, not end the host.
  signal(SIGXFSZ, SIG_IGN);
  // Blocked before any thread exists, so every thread inherits the mask.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGHUP);  // not a stop signal: taken here too, then logged
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  // Bounds of the engine server, which it reads from the environment. A
  // flag replaces what the environment says; without the flag a value the
  // operator put in the environment stands, and the default fills a gap.
  setenv("KREL_MAX_REQUEST_BYTES", std::to_string(options.maxRequestBytes).c_str(), options.maxRequestBytesGiven);
  setenv("KREL_MAX_SERVICES_PER_CLIENT", std::to_string(options.maxServices).c_str(), options.maxServicesGiven);
  setenv("KREL_MAX_LOADERS_PER_CLIENT", std::to_string(options.maxLoaders).c_str(), options.maxLoadersGiven);
  setenv("KREL_MAX_CALL_BYTES", std::to_string(options.maxCallBytes).c_str(), options.maxCallBytesGiven);
  return signals;
}

// The handlers to serve. Isolated, the host loads no handler code itself: a
// probe worker loads the libraries and names their handlers, and every
// client's calls run in a worker of its own.
krel::StatusOr<std::vector<krel::host::NamedHandler>> ServedHandlers(const krel::host::HostOptions& options) {
  if (!options.isolation.clients) return krel::host::LoadHandlers(options.libraries);
  if (!options.isolation.workerUser.empty()) {
    krel::host::WorkerUser user{options.isolation.workerUser, options.isolation.workerUid,
                                options.isolation.workerGid};
    krel::Status allowed = krel::host::CheckWorkerUserAllowed(user);
    if (!allowed.ok()) return allowed;
  }
  // Whatever a worker leaves behind is the host's to end (worker_set.h).
  krel::host::AdoptOrphans();
  krel::StatusOr<std::vector<std::string>> names = krel::host::ProbeWorkerHandlers(options);
  if (!names.ok()) return names.status();
  return krel::host::PlaceholderHandlers(names.value());
}

// /metrics, when --metrics-address asks for it.
krel::Status StartMetrics(const krel::host::HostOptions& options, const krel::host::HostServer& server,
                          std::unique_ptr<krel::host::MetricsExposer>* metrics) {
  if (options.metricsAddress.empty()) return krel::Status();
  const std::string address = krel::host::MetricsBindAddress(options.metricsAddress);
  *metrics = std::make_unique<krel::host::MetricsExposer>([&server] { return server.Report(); });
  const krel::Status serving = (*metrics)->Start(address);
  if (!serving.ok()) return serving;
  // Port 0 takes a free one: the line names the one in use.
  const std::string host = address.substr(0, address.rfind(':'));
  HOST_LOGI("metrics at http://%s:%d/metrics", host.c_str(), (*metrics)->port());
  return krel::Status();
}

// Serves until a stop signal, then has the calls in flight answered; a
// second stop signal meanwhile exits at once with status 1. SIGHUP logs the
// state, at any time.
void ServeUntilStopped(krel::host::HostServer& server, const krel::host::ServiceNotifier& notifier,
                       const sigset_t& signals) {
  siginfo_t info{};
  for (;;) {
    if (sigwaitinfo(&signals, &info) < 0) continue;
    if (info.si_signo != SIGHUP) break;
    LogState(server, notifier, static_cast<int>(info.si_pid));
  }
  HOST_LOGI("signal %d received from pid %d: shutting down", info.si_signo, static_cast<int>(info.si_pid));
  notifier.Notify("STOPPING=1\nSTATUS=stopping: answering the calls in flight");
  server.RequestStop();
  const timespec tick{0, 50 * 1000 * 1000};
  while (!server.Finished()) {
    // --stop-timeout passed with calls still running in this process: the
    // host has logged what it abandoned.
    if (server.Abandoned()) _exit(1);
    if (sigtimedwait(&signals, &info, &tick) > 0) {
      if (info.si_signo == SIGHUP) {
        LogState(server, notifier, static_cast<int>(info.si_pid));
        continue;
      }
      HOST_LOGE("second signal %d: exiting without waiting for calls in flight", info.si_signo);
      _exit(1);
    }
  }
  server.Wait();
}

}  // namespace

int main(int argc, char** argv) {
  // A worker process of --isolate=client: the same binary, its own main.
  if (krel::host::IsWorkerInvocation(argc, argv)) return krel::host::RunWorker(argc, argv);
  KeepStandardDescriptors();
  RaiseDescriptorLimit();

  krel::StatusOr<krel::host::HostOptions> parsed = krel::host::ParseHostArguments(argc, argv);
  if (!parsed.ok()) {
    std::fprintf(stderr, "%s\n", parsed.status().message().c_str());
    return 2;
  }
  krel::host::HostOptions options = std::move(parsed).value();
  if (options.help || options.version) {
    std::fputs((options.help ? krel::host::HostHelpText() : krel::host::HostVersionText()).c_str(), stdout);
    return 0;
  }
  // A level the operator mistyped would hide or flood the very lines asked
  // for: refused before anything is logged, in one line of the log's shape.
  if (const char* refused = AI_Log_LevelError()) {
    HOST_LOGE("not started: %s", refused);
    return 2;
  }

  // The service manager's variables, read and removed before any thread
  // exists and before any handler library could see them.
  krel::StatusOr<krel::UniqueFd> handed = krel::host::TakeHandedSocket();
  if (!handed.ok()) return NotStarted(handed.status());
  const krel::host::ServiceNotifier notifier = krel::host::ServiceNotifier::FromEnvironment();
  const sigset_t signals = PrepareProcess(options);
  if (options.libraries.empty()) options.libraries.push_back(krel::host::DefaultServerLibrary());
  krel::StatusOr<std::vector<krel::host::NamedHandler>> handlers = ServedHandlers(options);
  if (!handlers.ok()) return NotStarted(handlers.status());

  krel::host::HostServer server(options, std::move(handlers).value(), std::move(handed).value());
  // Declared after the server, so that its threads stop before the server goes.
  std::unique_ptr<krel::host::MetricsExposer> metrics;
  const krel::Status measured = StartMetrics(options, server, &metrics);
  if (!measured.ok()) return NotStarted(measured);
  const krel::Status started = server.Start();
  if (!started.ok()) return NotStarted(started);
  notifier.Notify("READY=1\nSTATUS=serving on " + server.SocketPath() + "\nMAINPID=" + std::to_string(getpid()));

  ServeUntilStopped(server, notifier, signals);
  metrics.reset();
  HOST_LOGI("exited");
  return 0;
}
