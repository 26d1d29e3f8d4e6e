#include "metrics_exposer.h"

#include <prometheus/collectable.h>
#include <prometheus/exposer.h>
#include <prometheus/metric_family.h>

#include <exception>
#include <utility>
#include <vector>

namespace krel {
namespace host {

namespace {

using prometheus::ClientMetric;
using prometheus::MetricFamily;
using prometheus::MetricType;

MetricFamily Family(const char* name, const char* help, MetricType type) {
  MetricFamily family;
  family.name = name;
  family.help = help;
  family.type = type;
  return family;
}

MetricFamily Gauge(const char* name, const char* help, double value) {
  MetricFamily family = Family(name, help, MetricType::Gauge);
  ClientMetric metric;
  metric.gauge.value = value;
  family.metric.push_back(metric);
  return family;
}

MetricFamily Counter(const char* name, const char* help, double value) {
  MetricFamily family = Family(name, help, MetricType::Counter);
  ClientMetric metric;
  metric.counter.value = value;
  family.metric.push_back(metric);
  return family;
}

std::vector<ClientMetric::Label> CallLabels(const CallFigures& figures) {
  const std::string command = figures.command == kListenerCommand ? "listener" : std::to_string(figures.command);
  return {{"handler", figures.handler}, {"command", command}};
}

class ReportCollector : public prometheus::Collectable {
 public:
  explicit ReportCollector(std::function<HostReport()> report) : report_(std::move(report)) {}

  std::vector<MetricFamily> Collect() const override {
    const HostReport report = report_();
    std::vector<MetricFamily> families;
    MetricFamily info = Family("krel_host_info", "The running krel-host: its version", MetricType::Gauge);
    ClientMetric versioned;
    versioned.label = {{"version", report.version}};
    versioned.gauge.value = 1;
    info.metric.push_back(versioned);
    families.push_back(std::move(info));
    int connections = 0;
    for (const ClientFigures& client : report.stats.clients) connections += client.connections;
    families.push_back(Gauge("krel_host_uptime_seconds", "Seconds since the host started", report.uptimeSeconds));
    families.push_back(Gauge("krel_host_workers", "Worker threads that run calls", report.workers));
    families.push_back(
        Gauge("krel_host_clients", "Client processes connected", static_cast<double>(report.stats.clients.size())));
    families.push_back(Gauge("krel_host_connections", "Client connections open", connections));
    if (report.isolated) {
      families.push_back(Gauge("krel_host_worker_processes", "Worker processes serving clients (--isolate=client)",
                               static_cast<double>(report.workerProcesses.size())));
    }
    families.push_back(Gauge("krel_host_calls_in_flight", "Calls accepted and not yet answered", report.callsInFlight));
    families.push_back(Counter("krel_host_refusals_total", "Records the host refused itself (negative answer codes)",
                               static_cast<double>(report.stats.refusals)));
    families.push_back(Counter("krel_host_connections_accepted_total", "Client connections served since start",
                               static_cast<double>(report.stats.connectionsAccepted)));
    families.push_back(Gauge("krel_host_open_fds", "Descriptors the host has open", report.openFds));
    families.push_back(Gauge("krel_host_resident_memory_bytes", "Resident set size of the host",
                             static_cast<double>(report.rssBytes)));
    families.push_back(Gauge("krel_host_shared_libraries", "Shared libraries loaded, engines included",
                             static_cast<double>(report.libraries.size())));

    MetricFamily calls = Family("krel_host_calls_total", "Calls answered by a handler", MetricType::Counter);
    MetricFamily failures = Family("krel_host_call_failures_total", "Calls a handler answered with a code other than 0",
                                   MetricType::Counter);
    MetricFamily durations = Family("krel_host_call_duration_seconds",
                                    "Time from a call's arrival until its handler returned", MetricType::Histogram);
    for (const CallFigures& figures : report.stats.calls) {
      ClientMetric count;
      count.label = CallLabels(figures);
      count.counter.value = static_cast<double>(figures.calls);
      calls.metric.push_back(count);
      ClientMetric failed;
      failed.label = CallLabels(figures);
      failed.counter.value = static_cast<double>(figures.failures);
      failures.metric.push_back(failed);
      ClientMetric histogram;
      histogram.label = CallLabels(figures);
      histogram.histogram.sample_count = figures.latency.count();
      histogram.histogram.sample_sum = figures.latency.sumMicros() / 1e6;
      // One bucket per doubling of the finer histogram underneath.
      uint64_t cumulative = 0;
      for (int i = 0; i < LatencyHistogram::kBuckets; ++i) {
        cumulative += figures.latency.bucket(i);
        const bool last = i == LatencyHistogram::kBuckets - 1;
        if (i % LatencyHistogram::kBucketsPerDoubling == 0 || last) {
          ClientMetric::Bucket bucket;
          bucket.cumulative_count = cumulative;
          bucket.upper_bound = LatencyHistogram::UpperBoundMicros(i) / 1e6;
          histogram.histogram.bucket.push_back(bucket);
        }
      }
      durations.metric.push_back(histogram);
    }
    families.push_back(std::move(calls));
    families.push_back(std::move(failures));
    families.push_back(std::move(durations));
    return families;
  }

 private:
  const std::function<HostReport()> report_;
};

}  // namespace

class MetricsExposer::Impl {
 public:
  explicit Impl(std::function<HostReport()> report)
      : collector_(std::make_shared<ReportCollector>(std::move(report))) {}

  Status Start(const std::string& address) {
    try {
      exposer_ = std::make_unique<prometheus::Exposer>(address, 2);
    } catch (const std::exception& failure) {
      return Status(StatusCode::kFailedPrecondition, "cannot serve metrics on " + address + ": " + failure.what());
    }
    exposer_->RegisterCollectable(collector_, "/metrics");
    return Status();
  }

  int port() const {
    if (exposer_ == nullptr) return 0;
    const std::vector<int> ports = exposer_->GetListeningPorts();
    return ports.empty() ? 0 : ports.front();
  }

  ~Impl() { exposer_.reset(); }  // its threads stop before the collector goes

 private:
  std::shared_ptr<ReportCollector> collector_;
  std::unique_ptr<prometheus::Exposer> exposer_;
};

MetricsExposer::MetricsExposer(std::function<HostReport()> report) : impl_(std::make_unique<Impl>(std::move(report))) {}
MetricsExposer::~MetricsExposer() = default;
Status MetricsExposer::Start(const std::string& address) { return impl_->Start(address); }
int MetricsExposer::port() const { return impl_->port(); }

}  // namespace host
}  // namespace krel
