// The host's own view of itself: HostReport gathers what `krel status`,
// SIGHUP and /metrics show (version, uptime, workers, clients, per handler
// and command figures, descriptors, resident memory, shared libraries), and
// HostAdminHandler serves it to clients as the handler "krel_host_admin".
//
// The admin handler is the host's, not a loaded library's: the dispatcher
// calls ExecuteFor with the caller's peer credentials (SO_PEERCRED), so it
// can tell who asks. Commands:
//   kAdminStatusJson (1)  one region: the report as one JSON object
//   kAdminStatusText (2)  one region: the report as lines for people
// Both take no regions and answer 0. Root, the host's own uid and the uid
// that owns the socket file see everything. Everybody else sees only their
// own uid's clients and a count of the others ("other_clients"), and of the
// shared libraries only those the host had mapped when it began to serve:
// one mapped later was loaded for some client (an engine, or what an engine
// pulled in), and its path would tell whose; those are only counted
// ("libraries_not_shown"). The same holds in both isolation modes.
//
// Threading: ReportSource::Report and every handler operation may run on
// any thread at once (the metrics exposer may scrape before the server has
// started); SetServing may race with them (its fields sit under a mutex).
// SetInFlightCounter and SetWorkerProcesses belong to the constructor's
// thread, before any of it.
// Descriptors: each reply region is a memfd the handler creates; DestroyFd
// closes it.
#ifndef KREL_HOST_SRC_HOST_ADMIN_H_
#define KREL_HOST_SRC_HOST_ADMIN_H_

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "client_table.h"
#include "host_stats.h"
#include "krel/platform/mutex.h"
#include "krel/platform/thread_annotations.h"
#include "krel/rpc/rpc_request_handler.h"

namespace krel {
namespace host {

constexpr char kAdminHandlerName[] = "krel_host_admin";
constexpr int kAdminStatusJson = 1;
constexpr int kAdminStatusText = 2;

struct HostReport {
  std::string version;
  pid_t pid = 0;
  double uptimeSeconds = 0;
  int workers = 0;
  std::string socket;
  uid_t socketOwner = 0;
  uid_t hostUid = 0;  // the host process's effective uid
  int callsInFlight = 0;
  bool isolated = false;                   // --isolate=client
  std::map<pid_t, pid_t> workerProcesses;  // client pid -> its worker process (isolated only)
  StatsSnapshot stats;
  int openFds = -1;                    // entries of /proc/self/fd, -1 when unknown
  long long rssBytes = -1;             // resident set size, -1 when unknown
  std::vector<std::string> libraries;  // shared objects mapped, in load order
  // Those of `libraries` the host had mapped when it began to serve (before
  // any client could ask it to load anything); empty before that.
  std::set<std::string> servingLibraries;
};

// Whether a viewer of uid `viewer` may see every client and every library:
// root, the host's own uid and the socket's owner.
bool SeesEverything(const HostReport& report, uid_t viewer);

class ReportSource {
 public:
  explicit ReportSource(const HostStats* stats);
  ReportSource(const ReportSource&) = delete;
  ReportSource& operator=(const ReportSource&) = delete;

  // What the report says about the server itself; set once Start has the
  // socket and the worker count, before the workers run. The shared
  // libraries mapped at this moment are the host's own (servingLibraries).
  void SetServing(const std::string& socket, uid_t socketOwner, int workers) KREL_EXCLUDES(mu_);
  // Calls accepted and not yet finished, all connections (the dispatcher's).
  void SetInFlightCounter(std::function<int()> inFlight) { inFlight_ = std::move(inFlight); }
  // With --isolate=client: the worker process of each client.
  void SetWorkerProcesses(std::function<std::map<pid_t, pid_t>()> workers) { workerProcesses_ = std::move(workers); }

  HostReport Report() const KREL_EXCLUDES(mu_);

 private:
  const HostStats* const stats_;
  const std::chrono::steady_clock::time_point started_;
  mutable Mutex mu_;
  std::string socket_ KREL_GUARDED_BY(mu_);
  uid_t socketOwner_ KREL_GUARDED_BY(mu_) = 0;
  int workers_ KREL_GUARDED_BY(mu_) = 0;
  std::set<std::string> servingLibraries_ KREL_GUARDED_BY(mu_);
  std::function<int()> inFlight_;
  std::function<std::map<pid_t, pid_t>()> workerProcesses_;
};

// The report as JSON, for a viewer of uid `viewer`; `everything` shows every
// client and library (SeesEverything), else the filter above.
std::string ReportJson(const HostReport& report, uid_t viewer, bool everything);
// The report as lines for people, with the same filter.
std::string ReportText(const HostReport& report, uid_t viewer, bool everything);
// One line: the summary SIGHUP logs and STATUS= tells the service manager.
std::string ReportSummary(const HostReport& report);

class HostAdminHandler : public rpc::IRpcRequestHandler {
 public:
  explicit HostAdminHandler(const ReportSource* source) : source_(source) {}

  // With the caller's credentials (what the dispatcher calls).
  int ExecuteFor(const Peer& caller, int command, const std::vector<rpc::RpcHandle>& inputs,
                 std::vector<rpc::RpcHandle>& outputs);

  // IRpcRequestHandler. Execute without credentials shows no client at all.
  int Execute(int pid, int command, const std::vector<rpc::RpcHandle>& inputs,
              std::vector<rpc::RpcHandle>& outputs) override;
  void OnClientDie(int pid) override {}
  int GetModuleID() const override { return 0; }
  int SetListener(int pid, const std::vector<rpc::RpcHandle>& handles,
                  std::shared_ptr<rpc::IRPCListener> listener) override {
    return 1;
  }
  int DestroyFd(std::vector<rpc::RpcHandle>& handles) override;

 private:
  int Answer(const std::string& text, std::vector<rpc::RpcHandle>& outputs);
  const ReportSource* const source_;
};

}  // namespace host
}  // namespace krel

#endif  // KREL_HOST_SRC_HOST_ADMIN_H_
