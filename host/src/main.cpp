// krel-host: the host daemon. Loads the handler libraries, serves them on
// the socket until SIGTERM or SIGINT, then shuts down in order.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <string>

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

}  // namespace

int main(int argc, char** argv) {
  KeepStandardDescriptors();
  RaiseDescriptorLimit();

  krel::rpc::HostOptions options;
  std::string error;
  switch (krel::rpc::ParseHostArguments(argc, argv, &options, &error)) {
    case krel::rpc::ParseOutcome::kHelp:
      std::fputs(krel::rpc::HostHelpText().c_str(), stdout);
      return 0;
    case krel::rpc::ParseOutcome::kError:
      std::fprintf(stderr, "%s\n", error.c_str());
      return 2;
    case krel::rpc::ParseOutcome::kRun:
      break;
  }

  // A client that goes away mid-send must cost an EPIPE, not the process.
  signal(SIGPIPE, SIG_IGN);
  // The stop signals are taken with sigtimedwait on this thread; blocked
  // before any thread exists, so every thread inherits the mask.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  if (options.libraries.empty()) options.libraries.push_back(krel::rpc::DefaultServerLibrary());
  std::vector<krel::rpc::NamedHandler> handlers;
  if (krel::rpc::LoadHandlers(options.libraries, &handlers, &error) != 0) {
    HOST_LOGE("not started: %s", error.c_str());
    std::fprintf(stderr, "krel-host: %s\n", error.c_str());
    return 1;
  }

  krel::rpc::HostConfig config;
  config.socketPath = options.socketPath;
  config.socketMode = options.socketMode;
  config.workers = options.workers;
  config.maxCallsPerConnection = options.maxCallsPerConnection;
  config.replyTimeoutMs = options.replyTimeoutMs;
  krel::rpc::HostServer server(config, std::move(handlers));
  if (server.Start(&error) != 0) {
    HOST_LOGE("not started: %s", error.c_str());
    std::fprintf(stderr, "krel-host: %s\n", error.c_str());
    return 1;
  }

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
