#include "bench_report.h"

#include <cerrno>
#include <cstdio>
#include <string>

namespace krel_bench {

namespace {

// Goals this run is read against (not assertions: a run never fails on them).
constexpr double kFloorRatioGoal = 1.3;    // host p50 at most this times the floor's
constexpr double kGrpcSpeedupGoal = 50.0;  // at 6 MiB, the host at least this much faster
constexpr double kScalingGoal = 4.0;       // 8 clients at least this times 1 client
constexpr int kScalingGoalCores = 8;       // ... on a machine with this many cores

// `text` written to a new `path`, replacing what was there.
krel::Status WriteWhole(const std::string& text, const std::string& path) {
  FILE* file = std::fopen(path.c_str(), "we");
  if (file == nullptr) return krel::SystemError(path, errno);
  const bool written = std::fwrite(text.data(), 1, text.size(), file) == text.size();
  const int writeError = errno;
  const bool closed = std::fclose(file) == 0;
  if (written && closed) return krel::Status();
  return krel::SystemError(path, written ? errno : writeError);
}

// `value` with `decimals` digits after the point.
std::string Fixed(double value, int decimals) {
  char text[64];
  std::snprintf(text, sizeof(text), "%.*f", decimals, value);
  return text;
}

std::string Micros(double us) { return Fixed(us, us < 10 ? 2 : us < 1000 ? 1 : 0); }

std::string Rate(double perSecond) { return Fixed(perSecond, 0); }

std::string Ratio(double ratio) { return Fixed(ratio, ratio < 10 ? 2 : 0) + "×"; }

std::string MiBPerSecond(const SizeCase& size, const LatencySummary& summary) {
  if (size.bytes == 0) return "–";
  return Fixed(summary.callsPerSecond * 2.0 * static_cast<double>(size.bytes) / (1024.0 * 1024.0), 0);
}

const PathResult* Ran(const BenchReport& report, size_t size, int path) {
  const PathResult& result = report.latency[size][path];
  return result.ran ? &result : nullptr;
}

const ClientsResult* FindClients(const BenchReport& report, int path, bool fileIo, size_t size, int clients) {
  for (const ClientsResult& result : report.clients) {
    if (result.path == path && result.fileIo == fileIo && result.sizeIndex == size && result.clients == clients &&
        result.ran) {
      return &result;
    }
  }
  return nullptr;
}

std::string Resources(const char* when, const ProcessResources& r) {
  if (!r.valid) return std::string("| ") + when + " | – | – | – | – |\n";
  return std::string("| ") + when + " | " + std::to_string(r.rssKiB) + " | " + std::to_string(r.hwmKiB) + " | " +
         std::to_string(r.threads) + " | " + std::to_string(r.fds) + " |\n";
}

std::string Goals(const BenchReport& report) {
  std::string out;
  // 1. Host against the floor, every size.
  bool all = true;
  bool any = false;
  std::string detail;
  for (size_t s = 0; s < report.sizes.size(); ++s) {
    const PathResult* host = Ran(report, s, kHostPath);
    const PathResult* floor = Ran(report, s, kFloorPath);
    if (host == nullptr || floor == nullptr || floor->summary.p50Us <= 0) continue;
    any = true;
    const double ratio = host->summary.p50Us / floor->summary.p50Us;
    if (ratio > kFloorRatioGoal) all = false;
    detail += (detail.empty() ? "" : ", ") + report.sizes[s].label + " " + Ratio(ratio);
  }
  out += "- p50 through krel-host at most " + Fixed(kFloorRatioGoal, 1) + "× the floor at every size: " +
         (!any  ? "not measured"
          : all ? "**met**"
                : "**missed**") +
         (any ? " (" + detail + ")" : "") + "\n";

  // 2. gRPC at 6 MiB.
  std::string grpcLine = "not measured";
  for (size_t s = 0; s < report.sizes.size(); ++s) {
    if (report.sizes[s].bytes != 6u * 1024 * 1024) continue;
    const PathResult* host = Ran(report, s, kHostPath);
    const PathResult* grpc = Ran(report, s, kGrpcPath);
    if (host == nullptr || grpc == nullptr || host->summary.p50Us <= 0) break;
    const double speedup = grpc->summary.p50Us / host->summary.p50Us;
    grpcLine = std::string(speedup >= kGrpcSpeedupGoal ? "**met**" : "**missed**") + " (" + Ratio(speedup) + " at p50)";
  }
  out += "- at 6 MiB at least " + Fixed(kGrpcSpeedupGoal, 0) + "× faster than the gRPC peer: " + grpcLine + "\n";

  // 3. Scaling from 1 to 8 clients.
  std::string scaling;
  bool scaled = true;
  for (size_t s = 0; s < report.sizes.size(); ++s) {
    const ClientsResult* one = FindClients(report, kHostPath, false, s, 1);
    const ClientsResult* eight = FindClients(report, kHostPath, false, s, 8);
    if (one == nullptr || eight == nullptr || one->callsPerSecond <= 0) continue;
    const double factor = eight->callsPerSecond / one->callsPerSecond;
    if (factor < kScalingGoal) scaled = false;
    scaling += (scaling.empty() ? "" : ", ") + report.sizes[s].label + " " + Ratio(factor);
  }
  std::string verdict = scaling.empty()                    ? "not measured"
                        : report.cores < kScalingGoalCores ? "not applicable (fewer than 8 cores)"
                        : scaled                           ? "**met**"
                                                           : "**missed**";
  out += "- throughput with 8 clients at least " + Fixed(kScalingGoal, 0) + "× that with 1 client (" +
         std::to_string(kScalingGoalCores) + "+ cores): " + verdict + (scaling.empty() ? "" : " (" + scaling + ")") +
         "\n";
  return out;
}

}  // namespace

const char* PathLabel(int path) {
  switch (path) {
    case kHostPath:
      return "krel-host";
    case kFloorPath:
      return "floor";
    case kGrpcPath:
      return "gRPC";
    case kInProcessPath:
      return "in-process";
    case kFloorHandOffPath:
      return "floor + 2 hand-offs";
    default:
      return "?";
  }
}

const char* PathKey(int path) {
  switch (path) {
    case kHostPath:
      return "host";
    case kFloorPath:
      return "floor";
    case kGrpcPath:
      return "grpc";
    case kInProcessPath:
      return "inprocess";
    case kFloorHandOffPath:
      return "floorhandoff";
    default:
      return "unknown";
  }
}

krel::Status WriteMarkdown(const BenchReport& report, const std::string& path) {
  std::string md;
  md += "# Host benchmarks: results of one run\n\n";
  md += "Generated by `bench/host/host_bench` (method: bench/README.md, \"Host benchmarks\"). Run " + report.date +
        " with `" + report.command + "` on " + std::to_string(report.cores) + " cores (`nproc`), " + report.cpu +
        ", Linux " + report.kernel + "; " + Fixed(report.runSeconds, 0) + " s in all. Load average when the run " +
        "began: " + report.loadBefore + " (other work on the machine shows in the figures, above all in p99).\n\n";

  md += "## One client: latency and throughput\n\n";
  md +=
      "Each call carries one input and one output tensor of the size shown (0 B: no tensors at all). "
      "calls/s is one client calling back to back; MiB/s counts the input and the output tensor. Every series ran "
      "in " +
      std::to_string(report.rounds) +
      " rounds, the paths of a size taking turns; the figures are over the calls of all rounds.\n\n";
  md += "| Size | Path | p50 µs | p99 µs | mean µs | calls/s | tensor MiB/s | calls (warm-up) |\n";
  md += "|---|---|---:|---:|---:|---:|---:|---:|\n";
  for (size_t s = 0; s < report.sizes.size(); ++s) {
    for (int p : kPathOrder) {
      const PathResult& r = report.latency[s][p];
      md += "| " + report.sizes[s].label + " | " + PathLabel(p) + " | ";
      if (!r.ran) {
        md += "– | – | – | – | – | " + (r.note.empty() ? std::string("not run") : r.note) + " |\n";
        continue;
      }
      const LatencySummary& m = r.summary;
      md += Micros(m.p50Us) + " | " + Micros(m.p99Us) + " | " + Micros(m.meanUs) + " | " + Rate(m.callsPerSecond) +
            " | " + MiBPerSecond(report.sizes[s], m) + " | " + std::to_string(m.calls) + " (" +
            std::to_string(r.warmup) + ") |\n";
    }
  }

  md += "\n## Ratios\n\n";
  md +=
      "ours/floor: krel-host's latency over the floor's (1.00× would be no overhead at all). "
      "hand-offs/floor: what the host's two thread hand-offs alone add to the floor. "
      "gRPC/ours: how many times longer the gRPC call takes.\n\n";
  md +=
      "| Size | ours/floor p50 | ours/floor p99 | hand-offs/floor p50 | gRPC/ours p50 | gRPC/ours p99 | "
      "ours − in-process p50 µs |\n";
  md += "|---|---:|---:|---:|---:|---:|---:|\n";
  for (size_t s = 0; s < report.sizes.size(); ++s) {
    const PathResult* host = Ran(report, s, kHostPath);
    const PathResult* floor = Ran(report, s, kFloorPath);
    const PathResult* grpc = Ran(report, s, kGrpcPath);
    const PathResult* local = Ran(report, s, kInProcessPath);
    const PathResult* handOff = Ran(report, s, kFloorHandOffPath);
    auto ratio = [](const PathResult* a, const PathResult* b, bool p99) -> std::string {
      if (a == nullptr || b == nullptr) return "–";
      const double below = p99 ? b->summary.p99Us : b->summary.p50Us;
      return below > 0 ? Ratio((p99 ? a->summary.p99Us : a->summary.p50Us) / below) : "–";
    };
    md += "| " + report.sizes[s].label + " | " + ratio(host, floor, false) + " | " + ratio(host, floor, true) + " | " +
          ratio(handOff, floor, false) + " | " + ratio(grpc, host, false) + " | " + ratio(grpc, host, true) + " | " +
          (host && local ? Micros(host->summary.p50Us - local->summary.p50Us) : "–") + " |\n";
  }

  md += "\n## Concurrent clients\n\n";
  md += "Each client is a process of its own with its own connection, service and regions, calling back to back for " +
        Fixed(report.clientSeconds, 1) + " s after all have warmed up; " + std::to_string(report.clientRounds) +
        " rounds of every row, taking turns. calls/s is the mean over the rounds; the latencies are those of the "
        "slowest client in the worst round. The floor rows serve every connection on a thread of its own in one "
        "process: what any multi-threaded host that maps regions per call pays. The pread/pwrite rows are the same "
        "server and clients with the two small regions written and read through their descriptors instead of "
        "mapped (a diagnostic).\n\n";
  md += "| Server | Size | Clients | calls/s (all) | × 1 client | slowest client p50 µs | slowest client p99 µs |\n";
  md += "|---|---|---:|---:|---:|---:|---:|\n";
  for (const ClientsResult& c : report.clients) {
    md += std::string("| ") +
          (c.path == kHostPath ? "krel-host"
           : c.fileIo          ? "floor, thread per connection, pread/pwrite"
                               : "floor, thread per connection") +
          " | " + report.sizes[c.sizeIndex].label + " | " + std::to_string(c.clients) + " | ";
    if (!c.ran) {
      md += "– | – | – | " + (c.note.empty() ? std::string("not run") : c.note) + " |\n";
      continue;
    }
    const ClientsResult* one = FindClients(report, c.path, c.fileIo, c.sizeIndex, 1);
    md += Rate(c.callsPerSecond) + " | " +
          (one != nullptr && one->callsPerSecond > 0 ? Ratio(c.callsPerSecond / one->callsPerSecond) : "–") + " | " +
          Micros(c.worstP50Us) + " | " + Micros(c.worstP99Us) + " |\n";
  }

  md += "\n## krel-host footprint\n\n";
  md += "From /proc/PID/status and /proc/PID/fd: before the first call, and after the last client has gone.\n\n";
  md += "| When | VmRSS KiB | VmHWM KiB | threads | descriptors |\n|---|---:|---:|---:|---:|\n";
  md += Resources("before", report.before);
  md += Resources("after", report.after);
  md += "\nLines at the error level in the host's log during the run: " + std::to_string(report.hostErrorLines) +
        " (not counting \"engine_service PullEngineService find\", which the engine server logs at that level for "
        "every service it creates from a library already loaded).\n";

  md += "\n## Goals\n\n" + Goals(report);
  return WriteWhole(md, path);
}

krel::Status WritePlotData(const BenchReport& report, const std::string& path) {
  std::string data = "# index label bytes";
  for (int p = 0; p < kPathCount; ++p) data += std::string(" ") + PathKey(p) + "_p50 " + PathKey(p) + "_p99";
  data += "   (microseconds; - : not run)\n";
  for (size_t s = 0; s < report.sizes.size(); ++s) {
    data += std::to_string(s) + " \"" + report.sizes[s].label + "\" " + std::to_string(report.sizes[s].bytes);
    for (int p = 0; p < kPathCount; ++p) {
      const PathResult* r = Ran(report, s, p);
      data += r ? " " + Fixed(r->summary.p50Us, 3) + " " + Fixed(r->summary.p99Us, 3) : " - -";
    }
    data += "\n";
  }
  return WriteWhole(data, path);
}

}  // namespace krel_bench
