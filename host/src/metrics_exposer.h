// MetricsExposer: the host's figures in the Prometheus text format at
// http://ADDRESS/metrics (--metrics-address), served by MetricsHttpServer
// (metrics_http_server.h: one thread, a bound on connections that evicts the
// oldest idle one, a deadline for each request head) and written with
// prometheus-cpp's text serializer. Nothing is counted twice: every scrape
// takes a fresh HostReport from the server and turns it into metric families.
//
// Metrics: krel_host_info{version} (1); the host process's own
// process_cpu_seconds_total, process_open_fds, process_max_fds,
// process_resident_memory_bytes, process_virtual_memory_bytes and
// process_start_time_seconds, under the names every exporter uses;
// krel_host_workers, krel_host_clients, krel_host_connections,
// krel_host_calls_in_flight, krel_host_calls_total,
// krel_host_call_failures_total and krel_host_call_duration_seconds (a
// histogram with a bucket per doubling from 1 us), each by
// {handler,command,engine_type}; krel_host_refusals_total,
// krel_host_connections_accepted_total, krel_host_shared_libraries; with
// --isolate=client krel_host_worker_processes and
// krel_host_worker_ends_total{how="signal"|"exit"|"killed"}; and
// krel_host_metrics_connections_closed_total{reason="evicted"|"deadline"|
// "no_descriptor"}, what the server did to hold under abuse.
//
// `command` is the command's name where the handler's are known (the engine
// server's five: "init", "process", "de-init", "register listener",
// "destroy"; the admin handler's "status json" and "status text"; "listener"
// for SET_LISTENER), else its code. `engine_type` is the service type of the
// engine server's calls, bounded as HostStats bounds it ("other" past
// kMaxEngineTypes types), "" for every other call. Clients are not labels
// (pids would make the series unbounded); `krel status` lists them.
//
// Threading: Start belongs to the owner thread; scrapes run on the server's
// thread and only call `report`, which must be safe from any thread. The
// destructor stops that thread at once.
// Descriptors: the server owns its listening TCP socket and its connections.
#ifndef KREL_HOST_SRC_METRICS_EXPOSER_H_
#define KREL_HOST_SRC_METRICS_EXPOSER_H_

#include <functional>
#include <memory>
#include <string>

#include "host_admin.h"
#include "krel/platform/status.h"
#include "metrics_http_server.h"

namespace krel {
namespace host {

class MetricsExposer {
 public:
  explicit MetricsExposer(std::function<HostReport()> report,
                          MetricsHttpServer::Limits limits = MetricsHttpServer::Limits());
  ~MetricsExposer();
  MetricsExposer(const MetricsExposer&) = delete;
  MetricsExposer& operator=(const MetricsExposer&) = delete;

  // Listens on `address` (HOST:PORT as MetricsBindAddress gives it). The
  // failure's message() names the address and why.
  Status Start(const std::string& address);

  // The TCP port in use (useful with port 0), or 0.
  int port() const;

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

// The metrics text of `report`, as a scrape gets it; `server` (may be null)
// adds what the HTTP server counted.
std::string MetricsText(const HostReport& report, const MetricsHttpServer::Counters* server);

}  // namespace host
}  // namespace krel

#endif  // KREL_HOST_SRC_METRICS_EXPOSER_H_
