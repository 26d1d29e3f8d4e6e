/*
 * Builds the Prometheus text for a scrape and serves it at /metrics. When the HTTP server needs a
 * page, it runs the callback set up in Impl, which takes a report and hands it to MetricsText
 * together with the server's own counters. Families turns both into metric families, adding
 * process figures read from the kernel at that moment, and the library's serializer writes them
 * out. No family outlives its scrape; what stays between scrapes is the report callback and the
 * HTTP server, both held by Impl.
 */
#include "metrics_exposer.h"

#include <prometheus/metric_family.h>
#include <prometheus/text_serializer.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <utility>
#include <vector>

#include "krel/engine_command_schema.h"

namespace krel {
namespace host {

namespace {

using prometheus::ClientMetric;
using prometheus::MetricFamily;
using prometheus::MetricType;

// The figures of the process_* metrics, from /proc/self/stat and /proc/stat
// (as every exporter reads them; -1 when unknown).
struct ProcessFigures {
  // The -1 defaults carry through to Families, which leaves out a family whose figure is negative.
  // A figure that could not be read is thus missing from the page instead of showing a false zero.
  double cpuSeconds = -1;
  double virtualBytes = -1;
  double residentBytes = -1;
  double startTimeSeconds = -1;
  double maxFds = -1;
};

// Fills in what it can and returns early at the first obstacle, so the figures not yet reached
// keep their -1. The descriptor limit comes first because it does not depend on /proc.
ProcessFigures ReadProcessFigures() {
  ProcessFigures figures;
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0) {
    // An unlimited soft limit is reported as unknown, so the family is dropped rather than given a
    // huge number.
    figures.maxFds = limit.rlim_cur == RLIM_INFINITY ? -1 : static_cast<double>(limit.rlim_cur);
  }
  std::ifstream statFile("/proc/self/stat");
  const std::string stat((std::istreambuf_iterator<char>(statFile)), std::istreambuf_iterator<char>());
  // The fields after the command name, which may itself hold spaces and
  // parentheses: from field 3 (state) on.
  const size_t close = stat.rfind(')');
  // Also the way out when the file could not be opened: the text is then empty and holds no
  // parenthesis.
  if (close == std::string::npos) return figures;
  // The last parenthesis ends the name even if the name contains one: in "12 (a) b) S 1" the split
  // starts at "S", which becomes after[0].
  std::istringstream fields(stat.substr(close + 1));
  std::vector<std::string> after;
  for (std::string field; fields >> field;) after.push_back(field);
  // Fields 14 utime, 15 stime, 22 starttime (clock ticks), 23 vsize
  // (bytes), 24 rss (pages): index field - 3.
  if (after.size() < 22) return figures;
  // A double, so that the divisions below keep fractions of a second.
  const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
  auto number = [](const std::string& text) { return std::strtod(text.c_str(), nullptr); };
  // Fields 14 and 15 sit at indexes 11 and 12. With 100 ticks a second, 250 user and 50 system
  // ticks give 3 seconds.
  figures.cpuSeconds = (number(after[11]) + number(after[12])) / ticks;
  figures.virtualBytes = number(after[20]);
  // The kernel gives this one in pages, unlike the virtual size: 1000 pages of 4096 bytes are
  // 4096000 bytes.
  figures.residentBytes = number(after[21]) * static_cast<double>(sysconf(_SC_PAGESIZE));
  std::ifstream system("/proc/stat");
  // The start time in the process's own figures counts from boot, so the boot time is needed to
  // make it a point on the calendar clock. Without a "btime" line only startTimeSeconds stays
  // unknown.
  for (std::string line; std::getline(system, line);) {
    if (line.rfind("btime ", 0) == 0) {
      // Skips the six characters of "btime ". A boot time of 1700000000 and a start 5000 ticks
      // later, at 100 ticks a second, give 1700000050.
      figures.startTimeSeconds = number(line.substr(6)) + number(after[19]) / ticks;
      break;
    }
  }
  return figures;
}

// Returns a family without series; the caller has to append its metrics, and must set the value
// member that matches `type`.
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

// A counter with one series per value of `label`.
MetricFamily LabelledCounter(const char* name, const char* help, const char* label,
                             const std::vector<std::pair<const char*, double>>& values) {
  MetricFamily family = Family(name, help, MetricType::Counter);
  // A count of 0 still gets its series, so a query sees the label value before the first event.
  for (const auto& [value, count] : values) {
    ClientMetric metric;
    metric.label = {{label, value}};
    metric.counter.value = count;
    family.metric.push_back(metric);
  }
  return family;
}

// The names docs/protocol.md gives the commands of the handlers the host
// knows; nullptr for others.
const char* CommandName(const std::string& handler, int command) {
  // Tested ahead of the handler's name, so this command has the same label for handlers the host
  // does not know.
  if (command == kListenerCommand) return "listener";
  if (handler == kEngineHandlerName) {
    switch (command) {
      case kEngineCommandInit:
        return "init";
      case kEngineCommandProcess:
        return "process";
      case kEngineCommandDeinit:
        return "de-init";
      case kEngineCommandRegisterListener:
        return "register listener";
      case kEngineCommandDestroy:
        return "destroy";
      // Leaves the choice of a fallback to CallLabels, which then writes the number.
      default:
        return nullptr;
    }
  }
  if (handler == kAdminHandlerName) {
    if (command == kAdminStatusJson) return "status json";
    if (command == kAdminStatusText) return "status text";
  }
  return nullptr;
}

// The three call families share these labels, so their series can be matched with one another in a
// query. A command without a name appears as its decimal code, 7 as "7".
std::vector<ClientMetric::Label> CallLabels(const CallFigures& figures) {
  const char* name = CommandName(figures.handler, figures.command);
  return {{"handler", figures.handler},
          {"command", name != nullptr ? std::string(name) : std::to_string(figures.command)},
          {"engine_type", figures.engineType}};
}

std::vector<MetricFamily> Families(const HostReport& report, const MetricsHttpServer::Counters* server) {
  std::vector<MetricFamily> families;
  // The value is a constant 1; the information is in the label.
  MetricFamily info = Family("krel_host_info", "The running krel-host: its version", MetricType::Gauge);
  ClientMetric versioned;
  versioned.label = {{"version", report.version}};
  versioned.gauge.value = 1;
  info.metric.push_back(versioned);
  families.push_back(std::move(info));

  const ProcessFigures process = ReadProcessFigures();
  // Zero passes the test on purpose: a process that has just started may truly have used no
  // measurable CPU time.
  if (process.cpuSeconds >= 0) {
    families.push_back(Counter("process_cpu_seconds_total", "User and system CPU time the host spent, in seconds",
                               process.cpuSeconds));
  }
  if (report.openFds >= 0) {
    families.push_back(Gauge("process_open_fds", "Descriptors the host has open", report.openFds));
  }
  if (process.maxFds >= 0) {
    families.push_back(Gauge("process_max_fds", "The host's soft limit on open descriptors", process.maxFds));
  }
  if (process.residentBytes >= 0) {
    families.push_back(Gauge("process_resident_memory_bytes", "Resident set size of the host", process.residentBytes));
  }
  if (process.virtualBytes >= 0) {
    families.push_back(Gauge("process_virtual_memory_bytes", "Virtual memory size of the host", process.virtualBytes));
  }
  if (process.startTimeSeconds >= 0) {
    families.push_back(Gauge("process_start_time_seconds", "When the host started, in seconds since the Unix epoch",
                             process.startTimeSeconds));
  }

  int connections = 0;
  // Clients are counted as processes and connections as their sum: one client with three
  // connections adds 1 to the first gauge and 3 to the second.
  for (const ClientFigures& client : report.stats.clients) connections += client.connections;
  families.push_back(Gauge("krel_host_workers", "Worker threads that run calls", report.workers));
  families.push_back(
      Gauge("krel_host_clients", "Client processes connected", static_cast<double>(report.stats.clients.size())));
  families.push_back(Gauge("krel_host_connections", "Client connections open", connections));
  // A host that is not isolated leaves these two families out altogether, rather than showing them
  // as zero.
  if (report.isolated) {
    families.push_back(Gauge("krel_host_worker_processes", "Worker processes serving clients (--isolate=client)",
                             static_cast<double>(report.workerProcesses.size())));
    const auto& ends = report.stats.workerEnds;
    families.push_back(LabelledCounter(
        "krel_host_worker_ends_total", "Worker processes that ended without being asked to, by how", "how",
        {{"signal", static_cast<double>(ends[static_cast<size_t>(WorkerEnd::kSignal)])},
         {"exit", static_cast<double>(ends[static_cast<size_t>(WorkerEnd::kExit)])},
         {"killed", static_cast<double>(ends[static_cast<size_t>(WorkerEnd::kKilled)])}}));
  }
  families.push_back(Gauge("krel_host_calls_in_flight", "Calls accepted and not yet answered", report.callsInFlight));
  families.push_back(Counter("krel_host_refusals_total", "Records the host refused itself (negative answer codes)",
                             static_cast<double>(report.stats.refusals)));
  families.push_back(Counter("krel_host_connections_accepted_total", "Client connections served since start",
                             static_cast<double>(report.stats.connectionsAccepted)));
  families.push_back(Gauge("krel_host_shared_libraries", "Shared libraries loaded, engines included",
                           static_cast<double>(report.libraries.size())));
  // Null when the text is made without an HTTP server. The three counters are loaded one after
  // another, so they need not belong to the same instant.
  if (server != nullptr) {
    families.push_back(LabelledCounter("krel_host_metrics_connections_closed_total",
                                       "Connections to /metrics the host closed itself, by why", "reason",
                                       {{"evicted", static_cast<double>(server->evicted.load())},
                                        {"deadline", static_cast<double>(server->timedOut.load())},
                                        {"no_descriptor", static_cast<double>(server->refused.load())}}));
  }

  // Three families are filled side by side in one loop and added after it, because the text format
  // wants the series of a family kept together.
  MetricFamily calls = Family("krel_host_calls_total", "Calls answered by a handler", MetricType::Counter);
  MetricFamily failures =
      Family("krel_host_call_failures_total", "Calls a handler answered with a code other than 0", MetricType::Counter);
  MetricFamily durations = Family("krel_host_call_duration_seconds",
                                  "Time from a call's arrival until its handler returned", MetricType::Histogram);
  for (const CallFigures& figures : report.stats.typedCalls) {
    const std::vector<ClientMetric::Label> labels = CallLabels(figures);
    ClientMetric count;
    count.label = labels;
    count.counter.value = static_cast<double>(figures.calls);
    calls.metric.push_back(count);
    ClientMetric failed;
    failed.label = labels;
    failed.counter.value = static_cast<double>(figures.failures);
    failures.metric.push_back(failed);
    ClientMetric histogram;
    histogram.label = labels;
    histogram.histogram.sample_count = figures.latency.count();
    // The histogram sums microseconds, while the metric is in seconds, as its name says; the
    // bucket bounds below are converted the same way.
    histogram.histogram.sample_sum = figures.latency.sumMicros() / 1e6;
    // One bucket per doubling of the finer histogram underneath.
    uint64_t cumulative = 0;
    // Prometheus buckets are cumulative, so the running sum takes in each fine bucket, including
    // those that get no line of their own. With 4 fine buckets per doubling, indexes 0, 4 and 8
    // would be written, and the one at 4 would include the counts of 1 to 3. The last index is
    // written even when it is no multiple, or the counts after the previous bound would appear in
    // no bucket.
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

}  // namespace

std::string MetricsText(const HostReport& report, const MetricsHttpServer::Counters* server) {
  std::ostringstream out;
  prometheus::TextSerializer().Serialize(out, Families(report, server));
  return out.str();
}

class MetricsExposer::Impl {
 public:
  // The page callback captures `this` and reads server_ from within server_'s own callback, so it
  // may run only once construction is complete, and an Impl must stay at its address. Holding it
  // through a pointer in MetricsExposer ensures the latter.
  Impl(std::function<HostReport()> report, MetricsHttpServer::Limits limits)
      : report_(std::move(report)),
        server_(
            "/metrics", "text/plain; version=0.0.4; charset=utf-8",
            [this] { return MetricsText(report_(), &server_.counters()); }, limits) {}

  Status Start(const std::string& address) { return server_.Start(address); }
  int port() const { return server_.port(); }

 private:
  const std::function<HostReport()> report_;
  MetricsHttpServer server_;  // its thread stops before report_ goes
};

MetricsExposer::MetricsExposer(std::function<HostReport()> report, MetricsHttpServer::Limits limits)
    : impl_(std::make_unique<Impl>(std::move(report), limits)) {}
// Defined here because destroying the unique_ptr needs the complete Impl, which the header only
// declares.
MetricsExposer::~MetricsExposer() = default;
Status MetricsExposer::Start(const std::string& address) { return impl_->Start(address); }
int MetricsExposer::port() const { return impl_->port(); }

}  // namespace host
}  // namespace krel
