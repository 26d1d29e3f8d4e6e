#include "host_server.h"

#include <sched.h>

#include <thread>
#include <utility>

#include "dispatcher.h"
#include "event_loop.h"
#include "host_log.h"
#include "krel/rpc/rpc_socket.h"

namespace krel {
namespace host {

namespace {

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

int IoThreads(const HostConfig& config) {
  return config.ioThreads > 0 ? config.ioThreads : DefaultIoThreads(AvailableCores());
}

ConnectionLimits Limits(const HostConfig& config) {
  ConnectionLimits limits;
  limits.maxCalls = config.maxCallsPerConnection;
  limits.maxFds = config.maxFdsPerConnection;
  limits.maxBacklog = config.maxBacklogPerConnection;
  limits.stallMs = config.replyTimeoutMs;
  return limits;
}

}  // namespace

int DefaultIoThreads(int cores) {
  const int threads = cores / 2;
  return threads < 1 ? 1 : threads > 8 ? 8 : threads;
}

// The owner thread's side: what runs where, and in which order things stop.
class HostServer::Impl {
 public:
  Impl(HostConfig config, std::vector<NamedHandler> handlers)
      : config_(std::move(config)),
        reports_(&stats_),
        loaded_(handlers.size()),
        handed_(config_.handedSocket.valid()),
        dispatcher_(
            std::move(handlers), std::make_unique<HostAdminHandler>(&reports_), [this] { loop_.CallsDrained(); },
            &stats_),
        loop_(&dispatcher_, Limits(config_), &stats_, IoThreads(config_)) {
    reports_.SetInFlightCounter([this] { return dispatcher_.InFlight(); });
    if (config_.isolateClients) {
      WorkerSettings worker = config_.worker;
      if (worker.threads <= 0) worker.threads = config_.workers > 0 ? config_.workers : AvailableCores();
      dispatcher_.Isolate(std::move(worker));
      reports_.SetWorkerProcesses([this] { return dispatcher_.WorkerPids(); });
    }
  }

  ~Impl() {
    RequestStop();
    Wait();
  }

  Status Start() {
    if (loaded_ == 0) return Status(StatusCode::kFailedPrecondition, "no handlers to serve");
    Status opened;
    if (config_.handedSocket.valid()) {
      opened = loop_.Adopt(std::move(config_.handedSocket));
    } else {
      // The default directory is the host's own; one the operator named
      // (--socket, KREL_SOCKET) must exist.
      const bool privateDirectory = config_.socketPath.empty() && !rpc::RpcSocketFromEnvironment();
      const std::string path = config_.socketPath.empty() ? rpc::DefaultRpcSocketPath() : config_.socketPath;
      opened = loop_.Open(path, config_.socketMode, privateDirectory, config_.socketGroup);
    }
    if (!opened.ok()) return opened;
    const int workers = config_.workers > 0 ? config_.workers : AvailableCores();
    reports_.SetServing(loop_.path(), loop_.socketOwner(), workers);
    const Status running = dispatcher_.Start(workers);
    if (!running.ok()) return running;
    HOST_LOGI("started: handlers [%s], %d workers, %d I/O threads, at most %d calls in flight per connection",
              dispatcher_.Names().c_str(), workers, IoThreads(config_), config_.maxCallsPerConnection);
    HOST_LOGI("per connection: at most %d descriptors held by calls, %d answers waiting unread for at most %d ms",
              config_.maxFdsPerConnection, config_.maxBacklogPerConnection, config_.replyTimeoutMs);
    if (config_.isolateClients) {
      HOST_LOGI("isolated: each client's calls run in a worker process of its own (at most %d at once)",
                config_.worker.maxWorkers);
    }
    if (handed_) {
      HOST_LOGI("listening on %s (handed over by the service manager)", loop_.path().c_str());
    } else {
      HOST_LOGI("listening on %s (mode %04o)", loop_.path().c_str(), static_cast<unsigned>(config_.socketMode));
    }
    started_ = true;
    ioThread_ = std::thread([this] { loop_.Run(); });
    return Status();
  }

  void RequestStop() { loop_.RequestStop(); }
  bool Finished() const { return loop_.Finished(); }

  void Wait() {
    if (!started_) return;
    if (ioThread_.joinable()) ioThread_.join();
    dispatcher_.Stop();
    started_ = false;
  }

  std::string SocketPath() const { return loop_.path(); }
  HostReport Report() const { return reports_.Report(); }

 private:
  HostConfig config_;  // its handed socket is taken by Start
  HostStats stats_;
  ReportSource reports_;
  const size_t loaded_;  // handlers of the loaded libraries
  const bool handed_;
  Dispatcher dispatcher_;  // built before the loop, which hands it the requests
  EventLoop loop_;
  std::thread ioThread_;
  bool started_ = false;
};

HostServer::HostServer(HostConfig config, std::vector<NamedHandler> handlers)
    : impl_(std::make_unique<Impl>(std::move(config), std::move(handlers))) {}
HostServer::~HostServer() = default;
Status HostServer::Start() { return impl_->Start(); }
void HostServer::RequestStop() { impl_->RequestStop(); }
bool HostServer::Finished() const { return impl_->Finished(); }
void HostServer::Wait() { impl_->Wait(); }
std::string HostServer::SocketPath() const { return impl_->SocketPath(); }
HostReport HostServer::Report() const { return impl_->Report(); }

}  // namespace host
}  // namespace krel
