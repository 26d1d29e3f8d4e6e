/*
 * Assembles the serving host from a dispatcher that runs handlers on worker threads and an event
 * loop that feeds it requests, with both sharing one set of statistics. Construction wires the two
 * together and chooses between isolated worker processes and a per-client share of threads. Start
 * then opens the socket, starts the workers and lastly launches the loop's thread. Shutdown goes
 * the other way: a stop request ends the loop, and Wait joins its thread before stopping the
 * dispatcher.
 */
#include "host_server.h"

#include <sched.h>

#include <algorithm>
#include <string>
#include <thread>
#include <utility>

#include "dispatcher.h"
#include "event_loop.h"
#include "host_log.h"
#include "krel/rpc/rpc_socket.h"

namespace krel {
namespace host {

namespace {

// Prefers the affinity mask, so a host pinned to 2 of 16 cores counts 2. If that call fails, the
// hardware count is used; it may be 0 when unknown, hence the floor of 1.
int AvailableCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    int count = CPU_COUNT(&set);
    if (count > 0) return count;
  }
  unsigned hardware = std::thread::hardware_concurrency();
  return hardware > 0 ? static_cast<int>(hardware) : 1;
}

// Once WithIoThreads has stored a positive count in options_, later calls return that same number,
// so the loop and the log line agree.
int IoThreads(const HostOptions& options) {
  return options.ioThreads > 0 ? options.ioThreads : DefaultIoThreads(AvailableCores());
}

// The options with the I/O thread count resolved, so that a worker process
// (which gets it as --io-threads) serves its client on as many as the host.
HostOptions WithIoThreads(HostOptions options) {
  options.ioThreads = IoThreads(options);
  return options;
}

// An explicit count is returned as given; only the default derived from the cores is capped here.
int Workers(const HostOptions& options) {
  if (options.workers > 0) return options.workers;
  // A worker process gets the count as --workers: keep it within that flag's range.
  return std::min(AvailableCores(), kMaxWorkerThreads);
}

}  // namespace

// Integer division rounds down before the bounds apply: 1 core gives 0 and so 1 thread, 6 cores
// give 3, 32 cores give 16 and so 8.
int DefaultIoThreads(int cores) {
  const int threads = cores / 2;
  return threads < 1 ? 1 : threads > 8 ? 8 : threads;
}

// The owner thread's side: what runs where, and in which order things stop.
class HostServer::Impl {
 public:
  // Members initialize in declaration order, which this list relies on: loaded_ and handed_ must
  // read handlers and handedSocket_ before either is moved from. The drain callback names loop_
  // before it is built, so the dispatcher must not call it during its own construction.
  Impl(const HostOptions& options, std::vector<NamedHandler> handlers, UniqueFd handedSocket)
      : options_(WithIoThreads(options)),
        handedSocket_(std::move(handedSocket)),
        reports_(&stats_),
        loaded_(handlers.size()),
        handed_(handedSocket_.valid()),
        dispatcher_(
            std::move(handlers), std::make_unique<HostAdminHandler>(&reports_), [this] { loop_.CallsDrained(); },
            &stats_),
        // Each worker process runs calls on as many threads as the host would.
        loop_(&dispatcher_, options_.limits, &stats_, IoThreads(options_),
              options_.isolation.clients ? &options_ : nullptr, Workers(options_)) {
    loop_.SetStopTimeout(std::chrono::seconds(options_.stopTimeoutSeconds));
    // Adds the calls counted in stats_ as running elsewhere to the dispatcher's own, so the
    // reported figure covers both.
    reports_.SetInFlightCounter([this] { return dispatcher_.InFlight() + stats_.InFlightElsewhere(); });
    if (options_.isolation.clients) {
      dispatcher_.HandOverCalls();
      reports_.SetWorkerProcesses([this] { return loop_.WorkerPids(); });
    } else {
      // Without --max-client-calls, 8 workers give each client 4 threads, and 1 worker still gives
      // 1.
      dispatcher_.LimitClients(ClientShareOf(options_, Workers(options_)));
    }
  }

  // Also fine after a failed Start or an earlier Wait, since Wait returns at once when started_ is
  // false.
  ~Impl() {
    RequestStop();
    Wait();
  }

  // The socket is opened before any thread starts, so a bad path fails with nothing to join.
  Status Start() {
    if (loaded_ == 0) return Status(StatusCode::kFailedPrecondition, "no handlers to serve");
    Status opened;
    if (handedSocket_.valid()) {
      opened = loop_.Adopt(std::move(handedSocket_));
    } else {
      // The default directory is the host's own; one the operator named
      // (--socket, KREL_SOCKET) must exist.
      const bool privateDirectory = options_.socketPath.empty() && !rpc::RpcSocketFromEnvironment();
      const std::string path = options_.socketPath.empty() ? rpc::DefaultRpcSocketPath() : options_.socketPath;
      opened = loop_.Open(path, options_.socketMode, privateDirectory, options_.socketGid);
    }
    if (!opened.ok()) return opened;
    const int workers = Workers(options_);
    // The path and owner are known only once the loop has its socket, and are published before the
    // worker and I/O threads start.
    reports_.SetServing(loop_.path(), loop_.socketOwner(), workers);
    const Status running = dispatcher_.Start(workers);
    if (!running.ok()) return running;
    HOST_LOGI("started: handlers [%s], %d workers, %d I/O threads, at most %d calls in flight per connection",
              dispatcher_.Names().c_str(), workers, IoThreads(options_), options_.limits.maxCalls);
    HOST_LOGI("per connection: at most %d descriptors held by calls, %d answers waiting unread for at most %d ms",
              options_.limits.maxFds, options_.limits.maxBacklog, options_.limits.stallMs);
    if (options_.isolation.clients) {
      const IsolationOptions& isolation = options_.isolation;
      const std::string user = isolation.workerUser.empty()
                                   ? std::string("the host's user")
                                   : "user " + isolation.workerUser + " (uid " + std::to_string(isolation.workerUid) + ")";
      HOST_LOGI("isolated: each client's calls run in a worker process of its own (at most %d at once, %d per user), "
                "as %s, system call filter %s",
                isolation.maxWorkers, MaxWorkersPerUser(isolation), user.c_str(), isolation.seccomp ? "on" : "off");
      if (options_.isolation.callTimeoutMs > 0) {
        HOST_LOGI("a call running longer than %d ms ends its worker process (--call-timeout)",
                  options_.isolation.callTimeoutMs);
      }
    } else {
      HOST_LOGI("per client: at most %d calls hold a thread at once (--max-client-calls), the rest wait their turn",
                ClientShareOf(options_, workers));
    }
    // handed_ is tested because handedSocket_ was moved into the loop above.
    if (handed_) {
      HOST_LOGI("listening on %s (handed over by the service manager)", loop_.path().c_str());
    } else {
      HOST_LOGI("listening on %s (mode %04o)", loop_.path().c_str(), static_cast<unsigned>(options_.socketMode));
    }
    // Set before the thread is created: if that throws, Wait still stops the dispatcher and skips
    // the join.
    started_ = true;
    ioThread_ = std::thread([this] { loop_.Run(); });
    return Status();
  }

  void RequestStop() { loop_.RequestStop(); }
  bool Finished() const { return loop_.Finished(); }
  bool Abandoned() const { return loop_.Abandoned(); }

  // The loop hands requests to the dispatcher, so its thread must end first. Clearing started_
  // makes a second Wait, such as the destructor's, do nothing.
  void Wait() {
    if (!started_) return;
    if (ioThread_.joinable()) ioThread_.join();
    dispatcher_.Stop();
    started_ = false;
  }

  std::string SocketPath() const { return loop_.path(); }
  HostReport Report() const { return reports_.Report(); }

 private:
  // Declared first, hence destroyed last: loop_ may hold a pointer to it.
  const HostOptions options_;
  UniqueFd handedSocket_;  // taken by Start
  HostStats stats_;
  ReportSource reports_;
  const size_t loaded_;  // handlers of the loaded libraries
  const bool handed_;
  Dispatcher dispatcher_;  // built before the loop, which hands it the requests
  EventLoop loop_;
  std::thread ioThread_;
  // A plain bool without a lock, so only the owner thread may touch it.
  bool started_ = false;
};

HostServer::HostServer(const HostOptions& options, std::vector<NamedHandler> handlers, UniqueFd handedSocket)
    : impl_(std::make_unique<Impl>(options, std::move(handlers), std::move(handedSocket))) {}
// Defined here because unique_ptr needs the complete Impl to delete it.
HostServer::~HostServer() = default;
Status HostServer::Start() { return impl_->Start(); }
void HostServer::RequestStop() { impl_->RequestStop(); }
bool HostServer::Finished() const { return impl_->Finished(); }
bool HostServer::Abandoned() const { return impl_->Abandoned(); }
void HostServer::Wait() { impl_->Wait(); }
std::string HostServer::SocketPath() const { return impl_->SocketPath(); }
HostReport HostServer::Report() const { return impl_->Report(); }

}  // namespace host
}  // namespace krel
