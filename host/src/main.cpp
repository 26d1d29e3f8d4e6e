// krel-host: the host daemon. Loads the handler libraries, serves them on
// the socket until SIGTERM or SIGINT, then shuts down in order. Exit status:
// 0 after a clean stop or --help, 1 when the start fails or a second signal
// cuts the shutdown short, 2 for a bad flag.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <utility>
#include <vector>

#include "handler_loader.h"
#include "host_log.h"
#include "host_options.h"
#include "host_server.h"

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

}  // namespace

int main(int argc, char** argv) {
  KeepStandardDescriptors();
  RaiseDescriptorLimit();

  krel::StatusOr<krel::rpc::HostOptions> parsed = krel::rpc::ParseHostArguments(argc, argv);
  if (!parsed.ok()) {
    std::fprintf(stderr, "%s\n", parsed.status().message().c_str());
    return 2;
  }
  krel::rpc::HostOptions options = std::move(parsed).value();
  if (options.help) {
    std::fputs(krel::rpc::HostHelpText().c_str(), stdout);
    return 0;
  }

  // A client that goes away mid-send must cost an EPIPE, not the process.
  signal(SIGPIPE, SIG_IGN);
  // Under RLIMIT_FSIZE a reply region past the limit must fail its
  // ftruncate (EFBIG) and the command with it, not end the host.
  signal(SIGXFSZ, SIG_IGN);
  // The stop signals are taken with sigtimedwait on this thread; blocked
  // before any thread exists, so every thread inherits the mask.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  // Bounds of the engine server, which it reads from the environment; set
  // before any handler library is loaded and before any thread exists. A
  // flag replaces what the environment says; without the flag a value the
  // operator put in the environment stands, and the default fills a gap.
  setenv("KREL_MAX_REQUEST_BYTES", std::to_string(options.maxRequestBytes).c_str(), options.maxRequestBytesGiven);
  setenv("KREL_MAX_SERVICES_PER_CLIENT", std::to_string(options.maxServices).c_str(), options.maxServicesGiven);

  if (options.libraries.empty()) options.libraries.push_back(krel::rpc::DefaultServerLibrary());
  krel::StatusOr<std::vector<krel::rpc::NamedHandler>> handlers = krel::rpc::LoadHandlers(options.libraries);
  if (!handlers.ok()) return NotStarted(handlers.status());

  krel::rpc::HostConfig config;
  config.socketPath = options.socketPath;
  config.socketMode = options.socketMode;
  config.workers = options.workers;
  config.maxCallsPerConnection = options.maxCallsPerConnection;
  config.maxFdsPerConnection = options.maxFds;
  config.maxBacklogPerConnection = options.maxBacklog;
  config.replyTimeoutMs = options.replyTimeoutMs;
  krel::rpc::HostServer server(config, std::move(handlers).value());
  const krel::Status started = server.Start();
  if (!started.ok()) return NotStarted(started);

  siginfo_t info{};
  while (sigwaitinfo(&stopSignals, &info) < 0) {
  }
  HOST_LOGI("signal %d received from pid %d: shutting down", info.si_signo, static_cast<int>(info.si_pid));
  server.RequestStop();
  // A second signal while calls drain means "now".
  const timespec tick{0, 50 * 1000 * 1000};
  while (!server.Finished()) {
    if (sigtimedwait(&stopSignals, &info, &tick) > 0) {
      HOST_LOGE("second signal %d: exiting without waiting for calls in flight", info.si_signo);
      _exit(1);
    }
  }
  server.Wait();
  HOST_LOGI("exited");
  return 0;
}
