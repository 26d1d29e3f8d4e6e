#include "worker_main.h"

#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "dispatcher.h"
#include "handler_loader.h"
#include "host_admin.h"
#include "host_log.h"
#include "host_options.h"
#include "host_stats.h"
#include "krel/platform/unique_fd.h"
#include "worker_loop.h"
#include "worker_region.h"
#include "worker_sandbox.h"

namespace krel {
namespace host {

namespace {

// What the worker's command line says: whom it serves, and the host's
// options it was given.
struct WorkerArguments {
  pid_t clientPid = 0;
  pid_t hostPid = 0;
  bool probe = false;
  // --user and --group: the worker user's ids (--worker-user), or -1.
  long long uid = -1;
  long long gid = -1;
  HostOptions options;
};

bool ParseWorkerArguments(int argc, char** argv, WorkerArguments* out) {
  int i = 2;
  for (; i < argc && std::strcmp(argv[i], kWorkerOptionsMark) != 0; ++i) {
    const std::string flag = argv[i];
    if (flag == "--probe") {
      out->probe = true;
      continue;
    }
    if (i + 1 >= argc) return false;
    const long long number = std::atoll(argv[++i]);
    if (flag == "--client-pid") {
      out->clientPid = static_cast<pid_t>(number);
    } else if (flag == "--host-pid") {
      out->hostPid = static_cast<pid_t>(number);
    } else if (flag == "--user") {
      out->uid = number;
    } else if (flag == "--group") {
      out->gid = number;
    } else {
      return false;
    }
  }
  if (i >= argc) return false;
  StatusOr<HostOptions> options = ParseHostArguments(argc, argv, i + 1);
  if (!options.ok()) return false;
  out->options = std::move(options).value();
  return out->clientPid > 0 && out->hostPid > 0 && (out->uid >= 0) == (out->gid >= 0);
}

// Gives up what an engine must not have, before anything is loaded: the
// host's user (then the death signal again, which the switch cleared), the
// capabilities, and the system calls of the filter.
Status EnterSandbox(const WorkerArguments& args) {
  if (args.uid >= 0) {
    const uid_t uid = static_cast<uid_t>(args.uid);
    Status switched = SwitchWorkerUser(uid, static_cast<gid_t>(args.gid));
    if (!switched.ok()) {
      return Status(switched.code(), "cannot run as the worker user (uid " + std::to_string(uid) +
                                         "): " + switched.message());
    }
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != args.hostPid) return Status(StatusCode::kFailedPrecondition, "the host has gone");
  }
  // Nothing in a worker needs a capability; only a root worker (a host run
  // as root without --worker-user) keeps root's.
  if (args.uid >= 0 || getuid() != 0) {
    Status dropped = DropCapabilities();
    if (!dropped.ok()) return dropped;
  }
  if (!args.options.isolation.seccomp) return Status();
  Status filtered = LoadWorkerFilter(kWorkerFilterFd, getpid());
  close(kWorkerFilterFd);  // loaded: the program is not needed any more
  return filtered;
}

// Why the libraries did not load, with what the worker user has to do with
// it: a library it cannot read, or a permission the loader was refused.
std::string LoadFailure(const WorkerArguments& args, const std::string& message) {
  if (args.uid < 0) return message;
  const std::string user = "the worker user (uid " + std::to_string(args.uid) + ")";
  for (const std::string& library : args.options.libraries) {
    if (library.find('/') != std::string::npos && access(library.c_str(), R_OK) != 0 && errno == EACCES) {
      return "engine library " + library + " is not readable by " + user + " (--worker-user): " + message;
    }
  }
  if (message.find("Permission denied") != std::string::npos) {
    return message + " (engine libraries, what they load and their models must be readable by " + user +
           ", --worker-user)";
  }
  return message;
}

void LimitResource(int resource, long long soft, long long hard) {
  if (soft <= 0) return;
  rlimit limit{static_cast<rlim_t>(soft), static_cast<rlim_t>(hard)};
  setrlimit(resource, &limit);
}

}  // namespace

bool IsWorkerInvocation(int argc, char** argv) { return argc > 1 && std::strcmp(argv[1], kWorkerModeFlag) == 0; }

int RunWorker(int argc, char** argv) {
  WorkerArguments args;
  if (!ParseWorkerArguments(argc, argv, &args)) return 2;
  // Every line of a worker is one of its client's: the tag says whose
  // ("ENGINE@<client pid>"), inside the line's usual shape. A probe serves
  // no client.
  if (!args.probe) AI_Log_SetClientPid(static_cast<int>(args.clientPid));
  // Never outlive the host: the death signal, then the check that the host
  // had not already gone before it was set.
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (getppid() != args.hostPid) return 1;
  prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0);
  const IsolationOptions& limits = args.options.isolation;
  LimitResource(RLIMIT_AS, limits.rlimitAs, limits.rlimitAs);
  // SIGXCPU at the soft limit, SIGKILL a second later.
  LimitResource(RLIMIT_CPU, limits.rlimitCpu, limits.rlimitCpu + 1);

  const Status sandboxed = EnterSandbox(args);
  StatusOr<std::vector<NamedHandler>> loaded =
      sandboxed.ok() ? LoadHandlers(args.options.libraries) : StatusOr<std::vector<NamedHandler>>(sandboxed);
  if (!loaded.ok() && sandboxed.ok()) {
    loaded = Status(loaded.status().code(), LoadFailure(args, loaded.status().message()));
  }
  if (args.probe) {
    std::string text;
    if (loaded.ok()) {
      text = "ok ";
      for (size_t i = 0; i < loaded->size(); ++i) text += (i == 0 ? "" : ",") + (*loaded)[i].name;
    } else {
      text = "error " + loaded.status().message();
    }
    const ssize_t sent = send(kWorkerChannelFd, text.data(), text.size(), MSG_NOSIGNAL);
    return sent == static_cast<ssize_t>(text.size()) && loaded.ok() ? 0 : 1;
  }
  if (!loaded.ok()) {
    HOST_LOGE("worker for client %d: %s", args.clientPid, loaded.status().message().c_str());
    return 1;
  }
  std::vector<NamedHandler> handlers = std::move(loaded).value();
  // The host's admin handler is the host's: its calls are passed on.
  bool taken = false;
  for (const NamedHandler& entry : handlers) taken = taken || entry.name == kAdminHandlerName;
  if (!taken) {
    for (NamedHandler& admin : PlaceholderHandlers({kAdminHandlerName})) handlers.push_back(std::move(admin));
  }

  WorkerRegion region;
  Status attached = region.Attach(kWorkerRegionFd);
  close(kWorkerRegionFd);  // mapped: the descriptor is not needed any more
  if (!attached.ok()) {
    HOST_LOGE("worker for client %d: %s", args.clientPid, attached.message().c_str());
    return 1;
  }
  HostStats stats;
  stats.WriteTo(&region);
  WorkerLoop* serving = nullptr;  // set below, before any call runs
  Dispatcher dispatcher(std::move(handlers), nullptr, [&serving] { serving->CallsDrained(); }, &stats);
  dispatcher.KeepLedger(&region);
  // The client's connections spread over the host's count of I/O threads
  // (each with its standby); calls run in place or on the pool, as in the
  // host. A lone connection's calls stay on one thread.
  const int ioThreads = args.options.ioThreads > 0 ? args.options.ioThreads : 1;
  WorkerLoop loop(&dispatcher, args.options.limits, &stats, ioThreads, args.clientPid, region.stopping());
  serving = &loop;
  if (!taken) {
    dispatcher.RunElsewhere(kAdminHandlerName, [&loop](Dispatcher::PendingCall call) { loop.PassOn(std::move(call)); });
  }
  region.SetHandlerNames(dispatcher.HandlerNames());
  Status opened = loop.Open(UniqueFd(kWorkerChannelFd));
  if (opened.ok()) opened = dispatcher.Start(args.options.workers);
  if (!opened.ok()) {
    HOST_LOGE("worker for client %d: %s", args.clientPid, opened.message().c_str());
    return 1;
  }
  loop.Run();
  // Every connection is gone, so every call has been answered: the death
  // notice, then the handlers go.
  dispatcher.DeliverDeath(args.clientPid, [] {});
  dispatcher.Stop();
  return 0;
}

}  // namespace host
}  // namespace krel
