// MetricsExposer: the host's figures in the Prometheus text format at
// http://ADDRESS/metrics (--metrics-address), served by prometheus-cpp's
// pull exposer. Nothing is counted twice: every scrape takes a fresh
// HostReport from the server and turns it into metric families.
//
// Metrics: krel_host_info{version} (1), krel_host_uptime_seconds,
// krel_host_workers, krel_host_clients, krel_host_connections,
// krel_host_calls_in_flight, krel_host_calls_total{handler,command},
// krel_host_call_failures_total{handler,command},
// krel_host_call_duration_seconds{handler,command} (a histogram with a
// bucket per doubling from 1 us), krel_host_refusals_total,
// krel_host_connections_accepted_total, krel_host_open_fds,
// krel_host_resident_memory_bytes, krel_host_shared_libraries. Clients are
// not labels (pids would make the series unbounded); `krel status` lists
// them.
//
// Threading: Start belongs to the owner thread; scrapes run on the
// exposer's own threads and only call `report`, which must be safe from
// any thread. The destructor stops the exposer's threads.
// Descriptors: the exposer owns its listening TCP socket and its
// connections (inside prometheus-cpp).
#ifndef KREL_HOST_SRC_METRICS_EXPOSER_H_
#define KREL_HOST_SRC_METRICS_EXPOSER_H_

#include <functional>
#include <memory>
#include <string>

#include "host_admin.h"
#include "krel/platform/status.h"

namespace krel {
namespace host {

class MetricsExposer {
 public:
  explicit MetricsExposer(std::function<HostReport()> report);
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

}  // namespace host
}  // namespace krel

#endif  // KREL_HOST_SRC_METRICS_EXPOSER_H_
