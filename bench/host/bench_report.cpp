/*
 * Turns one finished BenchReport into text files: the markdown tables with their verdicts, and two
 * blank-separated data files for plotting. Each writer builds its whole text in memory from the
 * const report and hands it to WriteWhole, so the writers share no state and can run in any order.
 * Figures are looked up through Ran and FindClients, which give null for a series that did not
 * run; callers then print a dash or skip that size, so a partial run still yields complete tables.
 * The report must be consistent beforehand: one latency row per entry of sizes, and a valid
 * sizeIndex in echo and floor client rows.
 */
#include "bench_report.h"

#include <cerrno>
#include <cstdio>
#include <string>

#include "bench_echo_stamp.h"

namespace krel_bench {

namespace {

// Goals this run is read against (not assertions: a run never fails on them).
constexpr double kFloorRatioGoal = 1.3;    // host p50 at most this times the floor's
constexpr double kCopySpeedupGoal = 20.0;  // at 6 MiB, the host at least this much faster than plain copying
// Goals judges with the full value but prints this goal and kCopySpeedupGoal without decimals, so
// a fractional goal such as 6.4 would be shown as 6.
constexpr double kScalingGoal = 6.0;       // 8 clients at least this times 1 client
// The verdict text in Goals spells out "fewer than 8 cores", and the 8 clients are literals there
// too, so a change here needs those changed with it.
constexpr int kScalingGoalCores = 8;       // ... on a machine with this many cores
constexpr double kTensorCostGoal = 1.3;    // a 6 MiB call at most this times a call without tensors
// One client's mean call at 0 B and 6 MiB: at most this times the blocking
// floor's, and this times the polling floor's.
constexpr double kBlockingFloorGoal = 0.8;
constexpr double kPollingFloorGoal = 2.0;
constexpr size_t k6MiB = 6u * 1024 * 1024;

// `text` written to a new `path`, replacing what was there.
krel::Status WriteWhole(const std::string& text, const std::string& path) {
  // "w" empties an existing file at the open, before anything is written; "e" is the glibc flag
  // that sets close-on-exec, so a child process started meanwhile does not inherit the descriptor.
  FILE* file = std::fopen(path.c_str(), "we");
  if (file == nullptr) return krel::SystemError(path, errno);
  const bool written = std::fwrite(text.data(), 1, text.size(), file) == text.size();
  // Kept before fclose, which may overwrite errno; without the copy a failed write could be
  // reported with the reason of the close.
  const int writeError = errno;
  // fwrite may leave data in the stdio buffer, so an error such as a full disk can first appear
  // here. The close runs after a failed write as well, so the stream is released on both paths.
  const bool closed = std::fclose(file) == 0;
  if (written && closed) return krel::Status();
  // The first failure wins: after a complete write, errno is that of fclose; otherwise it is the
  // saved one.
  return krel::SystemError(path, written ? errno : writeError);
}

// `value` with `decimals` digits after the point.
std::string Fixed(double value, int decimals) {
  // snprintf cuts the text at 63 characters rather than overrun the buffer, which is ample for the
  // timings, rates and ratios formatted here.
  char text[64];
  std::snprintf(text, sizeof(text), "%.*f", decimals, value);
  return text;
}

// Microseconds with fewer decimals as they grow: 9.5 gives "9.50", 42.3 gives "42.3", 1234.6 gives
// "1235". The unrounded value picks the step, so 9.999 prints as "10.00". A negative difference
// falls in the first step and keeps two decimals.
std::string Micros(double us) { return Fixed(us, us < 10 ? 2 : us < 1000 ? 1 : 0); }

// Calls per second, rounded to a whole number.
std::string Rate(double perSecond) { return Fixed(perSecond, 0); }

// Two decimals below 10, where the goals of 0.8 to 6 lie, and none from there on: 1.234 gives
// "1.23×", 23.4 gives "23×".
std::string Ratio(double ratio) { return Fixed(ratio, ratio < 10 ? 2 : 0) + "×"; }

// The factor 2 counts the input and the output tensor, both of size.bytes: 1000 calls/s at 6 MiB
// give 1000 × 2 × 6 = 12000 MiB/s. Without tensors there is no throughput to state, hence the
// dash.
std::string MiBPerSecond(const SizeCase& size, const LatencySummary& summary) {
  if (size.bytes == 0) return "–";
  return Fixed(summary.callsPerSecond * 2.0 * static_cast<double>(size.bytes) / (1024.0 * 1024.0), 0);
}

// Null stands for "did not run", so callers test one pointer instead of the flag. Neither index is
// checked: `size` must be a row of report.latency and `path` must be below kPathCount. The pointer
// refers into the report and lives as long as it does.
const PathResult* Ran(const BenchReport& report, size_t size, int path) {
  const PathResult& result = report.latency[size][path];
  return result.ran ? &result : nullptr;
}

// First row that ran with this path, engine, size and client count, or null. Arguments that mean
// nothing for a row are ignored: the engine for the floor path, and the size for host engines
// other than BenchEcho. A lookup of kTouchEngine with size 0 therefore matches whatever sizeIndex
// that row holds.
const ClientsResult* FindClients(const BenchReport& report, int path, int engine, size_t size, int clients) {
  for (const ClientsResult& result : report.clients) {
    const bool sized = path == kFloorPath || engine == kEchoEngine;
    if (result.path == path && (path == kFloorPath || result.engine == engine) &&
        (!sized || result.sizeIndex == size) && result.clients == clients && result.ran) {
      return &result;
    }
  }
  return nullptr;
}

// One row of the footprint table. Readings that are not valid become four dashes, so the row keeps
// its five columns and zeros are not mistaken for measurements.
std::string Resources(const char* when, const ProcessResources& r) {
  if (!r.valid) return std::string("| ") + when + " | – | – | – | – |\n";
  return std::string("| ") + when + " | " + std::to_string(r.rssKiB) + " | " + std::to_string(r.hwmKiB) + " | " +
         std::to_string(r.threads) + " | " + std::to_string(r.fds) + " |\n";
}

// `measured` is tested first, so callers may pass any `met` when nothing was measured; several in
// Goals start it as true.
std::string Verdict(bool measured, bool met) { return !measured ? "not measured" : met ? "**met**" : "**missed**"; }

// Maps a byte count to its row in sizes, or to sizes.size() when the run did not include it. That
// value equals no valid sizeIndex, so FindClients finds no echo or floor row for it.
size_t SizeIndex(const BenchReport& report, size_t bytes) {
  for (size_t s = 0; s < report.sizes.size(); ++s) {
    if (report.sizes[s].bytes == bytes) return s;
  }
  return report.sizes.size();
}

// One bullet per goal, each computed in a block of its own. Where a goal spans several sizes, a
// size lacking one of its series is skipped, `met` stays true only while each compared size meets
// the goal, and `detail` collects the ratios. An empty `detail` then doubles as the sign that
// nothing could be compared.
std::string Goals(const BenchReport& report) {
  std::string out;
  // Scaling from 1 to 8 clients, with no tensor and with 6 MiB.
  {
    std::string detail;
    bool met = true;
    for (size_t bytes : {size_t{0}, k6MiB}) {
      const size_t s = SizeIndex(report, bytes);
      const ClientsResult* one = FindClients(report, kHostPath, kEchoEngine, s, 1);
      const ClientsResult* eight = FindClients(report, kHostPath, kEchoEngine, s, 8);
      if (one == nullptr || eight == nullptr || one->callsPerSecond <= 0) continue;
      // Throughput of all clients together: 5000 calls/s with one client and 32000 with eight give
      // 6.4, which meets the goal of 6.
      const double factor = eight->callsPerSecond / one->callsPerSecond;
      met = met && factor >= kScalingGoal;
      detail += (detail.empty() ? "" : ", ") + report.sizes[s].label + " " + Ratio(factor);
    }
    // With too few cores the verdict is withheld whatever the factors were, but the factors
    // measured are still printed after it.
    const std::string verdict =
        report.cores < kScalingGoalCores ? "not applicable (fewer than 8 cores)" : Verdict(!detail.empty(), met);
    out += "- 8 clients at least " + Fixed(kScalingGoal, 0) + "× one client's calls/s (0 B and 6 MiB): " + verdict +
           (detail.empty() ? "" : " (" + detail + ")") + "\n";
  }
  // A re-sent 6 MiB tensor against no tensor, one client.
  {
    const PathResult* none = Ran(report, SizeIndex(report, 0), kHostPath);
    const PathResult* big = Ran(report, SizeIndex(report, k6MiB), kHostPath);
    // The null tests come first, so the medians are read only when both series ran, and a zero
    // median is kept out of the division below. When this is false, ratio becomes 0 and Verdict
    // ignores the comparison made with it.
    const bool measured = none != nullptr && big != nullptr && none->summary.p50Us > 0;
    const double ratio = measured ? big->summary.p50Us / none->summary.p50Us : 0;
    out += "- a 6 MiB call at most " + Fixed(kTensorCostGoal, 1) +
           "× a call without tensors (one client, p50): " + Verdict(measured, ratio <= kTensorCostGoal) +
           (measured ? " (" + Ratio(ratio) + ")" : "") + "\n";
  }
  // Host against the floor, every size.
  {
    bool met = true;
    std::string detail;
    for (size_t s = 0; s < report.sizes.size(); ++s) {
      const PathResult* host = Ran(report, s, kHostPath);
      const PathResult* floor = Ran(report, s, kFloorPath);
      if (host == nullptr || floor == nullptr || floor->summary.p50Us <= 0) continue;
      // Medians, so a few slow calls hardly move the result: a host p50 of 12 µs over a floor p50
      // of 10 µs is 1.20 and passes the 1.3 goal.
      const double ratio = host->summary.p50Us / floor->summary.p50Us;
      met = met && ratio <= kFloorRatioGoal;
      detail += (detail.empty() ? "" : ", ") + report.sizes[s].label + " " + Ratio(ratio);
    }
    out += "- p50 of one client at most " + Fixed(kFloorRatioGoal, 1) +
           "× the pread/pwrite floor at every size: " + Verdict(!detail.empty(), met) +
           (detail.empty() ? "" : " (" + detail + ")") + "\n";
  }
  // One client's mean call against both floors, 0 B and 6 MiB.
  {
    bool met = true;
    std::string detail;
    for (size_t bytes : {size_t{0}, k6MiB}) {
      const size_t s = SizeIndex(report, bytes);
      const PathResult* host = Ran(report, s, kHostPath);
      const PathResult* floor = Ran(report, s, kFloorPath);
      const PathResult* polling = Ran(report, s, kFloorPollPath);
      // All three series are needed, as the goal has two halves; a size with only one floor is
      // left out rather than judged on half.
      if (host == nullptr || floor == nullptr || polling == nullptr || floor->summary.meanUs <= 0 ||
          polling->summary.meanUs <= 0) {
        continue;
      }
      const double blocking = host->summary.meanUs / floor->summary.meanUs;
      const double spinning = host->summary.meanUs / polling->summary.meanUs;
      // Both halves must hold. A host mean of 40 µs against 55 µs blocking and 22 µs polling gives
      // 0.73 and 1.82, within 0.8 and 2.0. At 60 µs polling is unchanged in the divisor, so 2.73
      // alone would fail the size.
      met = met && blocking <= kBlockingFloorGoal && spinning <= kPollingFloorGoal;
      detail += (detail.empty() ? "" : ", ") + report.sizes[s].label + " " + Ratio(blocking) + " and " +
                Ratio(spinning);
    }
    out += "- one client's mean call at most " + Fixed(kBlockingFloorGoal, 1) + "× the blocking floor's and " +
           Fixed(kPollingFloorGoal, 1) + "× the polling floor's (0 B and 6 MiB): " +
           Verdict(!detail.empty(), met) + (detail.empty() ? "" : " (" + detail + ")") + "\n";
  }
  // Host CPU per call at 8 clients.
  {
    // Has no goal and thus no verdict; the figure is there to be compared between runs.
    std::string detail;
    for (size_t bytes : {size_t{0}, k6MiB}) {
      const size_t s = SizeIndex(report, bytes);
      const ClientsResult* eight = FindClients(report, kHostPath, kEchoEngine, s, 8);
      // Guards the division: a row can have run and still hold no measured calls. Otherwise 2 s of
      // server CPU over 400000 calls come out as 5.00 µs.
      if (eight == nullptr || eight->measuredCalls <= 0) continue;
      detail += (detail.empty() ? "" : ", ") + report.sizes[s].label + " " +
                Micros(eight->serverCpuSeconds * 1e6 / static_cast<double>(eight->measuredCalls)) + " µs";
    }
    out += "- host CPU per call at 8 clients: " + (detail.empty() ? std::string("not measured") : detail) +
           " (compare with the run before the change: bench/README.md)\n";
  }
  // Against the plain copying peer.
  {
    std::string detail;
    // Set only by the 6 MiB size, the one the goal speaks of. Other sizes still add their ratio to
    // `detail`, so `detail` cannot serve as the sign of a measurement here.
    bool measured = false;
    double at6 = 0;
    for (size_t s = 0; s < report.sizes.size(); ++s) {
      const PathResult* host = Ran(report, s, kHostPath);
      const PathResult* copy = Ran(report, s, kCopyPath);
      if (host == nullptr || copy == nullptr || host->summary.p50Us <= 0) continue;
      // The peer's time is on top, so larger is better: 3000 µs copying against 120 µs through the
      // host is 25×, above the goal of 20.
      const double speedup = copy->summary.p50Us / host->summary.p50Us;
      if (report.sizes[s].bytes == k6MiB) {
        measured = true;
        at6 = speedup;
      }
      detail += (detail.empty() ? "" : ", ") + report.sizes[s].label + " " + Ratio(speedup);
    }
    out += "- at 6 MiB at least " + Fixed(kCopySpeedupGoal, 0) +
           "× faster than the plain copying peer (p50): " + Verdict(measured, at6 >= kCopySpeedupGoal) +
           (detail.empty() ? "" : " (copy/ours: " + detail + ")") + "\n";
  }
  return out;
}

}  // namespace

// Text for readers, with blanks and signs in it. Where a name must stay a single word, PathKey is
// used. An unknown value gives "?" instead of failing.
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
      return "floor + 1 hand-off";
    case kCopyPath:
      return "plain copy";
    case kFloorPollPath:
      return "floor, polling";
    default:
      return "?";
  }
}

// Names without blanks, so each stays one word in the blank-separated header that WritePlotData
// writes.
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
    case kCopyPath:
      return "copy";
    case kFloorPollPath:
      return "floorpoll";
    default:
      return "unknown";
  }
}

// Assembles the document section by section in reading order and writes it once at the end. Each
// table row must supply as many cells as its header line, so a new column needs a change in the
// header, in the alignment line, and in both the measured and the "did not run" rows.
krel::Status WriteMarkdown(const BenchReport& report, const std::string& path) {
  std::string md;
  md += "# Host benchmarks: results of one run\n\n";
  md += "Generated by `bench/host/host_bench` (method: bench/README.md, \"Host benchmarks\"). Run " + report.date +
        " with `" + report.command + "` on " + std::to_string(report.cores) + " cores (`nproc`), " + report.cpu +
        ", Linux " + report.kernel + "; " + Fixed(report.runSeconds, 0) + " s in all. Load average when the run " +
        "began: " + report.loadBefore + "; when it ended: " + report.loadAfter +
        " (other work on the machine shows in the figures, above all in p99). Idle CPUs: " + report.haltPolling +
        ".\n\n";

  md += "## System calls\n\n";
  md +=
      "What one system call of a call's path costs on this machine, each called alone in a loop on one thread "
      "before the run (mean ns, the best of 5 loops). A call's round trip is dearer than its system calls: what "
      "costs is the wake-up of a thread that blocked (the blocking floor against the polling floor below).\n\n";
  md += "| System call | ns |\n|---|---:|\n";
  // Kept in the order in which the report lists them.
  for (const auto& entry : report.systemCalls) md += "| " + entry.first + " | " + Fixed(entry.second, 0) + " |\n";
  if (report.systemCalls.empty()) md += "| not measured | – |\n";
  md += "\n";

  md += "## One client: latency and throughput\n\n";
  // The round count and the polling time are taken from the report and from kFloorPollUs, so the
  // prose follows them when they change.
  md +=
      "Each call carries one input and one output tensor of the size shown (0 B: no tensors at all). "
      "calls/s is one client calling back to back; MiB/s counts the input and the output tensor. Every series ran "
      "in " +
      std::to_string(report.rounds) +
      " rounds, the sizes and the paths of a size taking turns (round 1 of every size and path, then round 2, "
      "...); the figures are over the calls of all rounds. The floor blocks in recvmsg on both sides; the polling "
      "floor looks for " +
      std::to_string(kFloorPollUs) +
      " µs without blocking first, on both sides; krel-host and its client spin as their defaults say "
      "(--spin-us, KREL_SPIN_US).\n\n";
  md += "| Size | Path | p50 µs | p99 µs | mean µs | calls/s | tensor MiB/s | calls (warm-up) |\n";
  md += "|---|---|---:|---:|---:|---:|---:|---:|\n";
  for (size_t s = 0; s < report.sizes.size(); ++s) {
    // kPathOrder sets the order of the rows, while its values index the latency array; reordering
    // the list changes the table without touching the data.
    for (int p : kPathOrder) {
      const PathResult& r = report.latency[s][p];
      md += "| " + report.sizes[s].label + " | " + PathLabel(p) + " | ";
      if (!r.ran) {
        // Five dashes for the figures, then the reason in the calls column, which makes up the
        // same eight cells as a measured row.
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
      "ours/floor: krel-host's latency over the blocking floor's (1.00× would be no overhead at all); ours/polling: "
      "over the polling floor's; polling/floor: what looking before blocking gives the bare round trip. "
      "hand-off/floor: what the host's one thread hand-off (its I/O thread to a worker) alone adds to the floor. "
      "copy/ours and gRPC/ours: how many times longer the plain copying call and the gRPC call take.\n\n";
  md +=
      "| Size | ours/floor p50 | ours/floor mean | ours/floor p99 | ours/polling p50 | ours/polling mean | "
      "polling/floor mean | hand-off/floor p50 | copy/ours p50 | gRPC/ours p50 | gRPC/ours p99 | "
      "ours − in-process p50 µs |\n";
  md += "|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|\n";
  for (size_t s = 0; s < report.sizes.size(); ++s) {
    const PathResult* host = Ran(report, s, kHostPath);
    const PathResult* floor = Ran(report, s, kFloorPath);
    const PathResult* grpc = Ran(report, s, kGrpcPath);
    const PathResult* local = Ran(report, s, kInProcessPath);
    const PathResult* handOff = Ran(report, s, kFloorHandOffPath);
    const PathResult* copy = Ran(report, s, kCopyPath);
    const PathResult* polling = Ran(report, s, kFloorPollPath);
    // Takes the figure as a pointer to member, so one lambda serves p50, p99 and mean. A dash
    // results when either series did not run or the divisor is not positive. Argument order
    // matters: the first path is divided by the second.
    auto ratio = [](const PathResult* a, const PathResult* b, double LatencySummary::*figure) -> std::string {
      if (a == nullptr || b == nullptr) return "–";
      const double below = b->summary.*figure;
      return below > 0 ? Ratio(a->summary.*figure / below) : "–";
    };
    constexpr double LatencySummary::*p50 = &LatencySummary::p50Us;
    constexpr double LatencySummary::*p99 = &LatencySummary::p99Us;
    constexpr double LatencySummary::*mean = &LatencySummary::meanUs;
    // In the copy and gRPC columns the host is the divisor, so above 1 means the host is faster;
    // in the columns over a floor, above 1 means slower than that floor. The last cell is a
    // difference in µs, not a ratio, and is negative when the host's median is the lower one.
    md += "| " + report.sizes[s].label + " | " + ratio(host, floor, p50) + " | " + ratio(host, floor, mean) + " | " +
          ratio(host, floor, p99) + " | " + ratio(host, polling, p50) + " | " + ratio(host, polling, mean) + " | " +
          ratio(polling, floor, mean) + " | " + ratio(handOff, floor, p50) + " | " + ratio(copy, host, p50) + " | " +
          ratio(grpc, host, p50) + " | " + ratio(grpc, host, p99) + " | " +
          (host && local ? Micros(host->summary.p50Us - local->summary.p50Us) : "–") + " |\n";
  }

  md += "\n## Concurrent clients\n\n";
  md += "Each client is a process of its own with its own connection, service and regions, calling back to back for " +
        Fixed(report.clientSeconds, 1) + " s after all have warmed up; " + std::to_string(report.clientRounds) +
        " rounds of every row, taking turns. calls/s is the mean over the rounds; the latencies are those of the "
        "slowest client in the worst round. Server CPU and page faults per call: the server process's utime + stime "
        "and minor + major faults from /proc/PID/stat over the timed seconds, divided by the calls made meanwhile "
        "(the clients' own CPU is not in them). The floor rows serve every connection on a thread of its own in one "
        "process, regions written and read with pwrite/pread.\n\n";
  md +=
      "| Server | Engine, frame | Clients | calls/s (all) | × 1 client | slowest client p50 µs | slowest client p99 µs "
      "| server CPU µs/call | server faults/call |\n";
  md += "|---|---|---:|---:|---:|---:|---:|---:|---:|\n";
  for (const ClientsResult& c : report.clients) {
    std::string engine;
    // sizeIndex has a meaning only for floor and BenchEcho rows, so only these look up a size
    // label; the other engines have their frame named in the text.
    if (c.path == kFloorPath || c.engine == kEchoEngine) {
      engine = std::string(c.path == kFloorPath ? "stamp" : "BenchEcho") + ", " + report.sizes[c.sizeIndex].label;
    } else {
      // Whatever is not kTouchEngine is labelled FaceDetect here, so a new EngineIndex value needs
      // its own case.
      engine = c.engine == kTouchEngine ? "BenchTouch, 1080p RGB mapped" : "FaceDetect, 640×480 BGR";
    }
    md += std::string("| ") + (c.path == kHostPath ? "krel-host" : "floor, thread per connection") + " | " + engine +
          " | " + std::to_string(c.clients) + " | ";
    if (!c.ran) {
      // The reason takes the fourth of the six remaining cells, with dashes around it to keep the
      // row's width.
      md += "– | – | – | " + (c.note.empty() ? std::string("not run") : c.note) + " | – | – |\n";
      continue;
    }
    // The baseline is the one-client row of the same path, engine and size. A one-client row
    // normally finds itself and shows 1.00×; with no such row the scaling cell is a dash.
    const ClientsResult* one = FindClients(report, c.path, c.engine, c.sizeIndex, 1);
    // As a double, so that faults per call keep their fraction: 30 faults over 1000 calls print as
    // 0.03, where integer division would give 0.
    const double calls = static_cast<double>(c.measuredCalls);
    md += Rate(c.callsPerSecond) + " | " +
          (one != nullptr && one->callsPerSecond > 0 ? Ratio(c.callsPerSecond / one->callsPerSecond) : "–") + " | " +
          Micros(c.worstP50Us) + " | " + Micros(c.worstP99Us) + " | " +
          (calls > 0 ? Micros(c.serverCpuSeconds * 1e6 / calls) : "–") + " | " +
          (calls > 0 ? Fixed(static_cast<double>(c.serverFaults) / calls, 2) : "–") + " |\n";
  }

  md += "\n## Calls while another client's engine is created\n\n";
  // The creator's delay is printed from kSlowCreateMs, the same constant the BenchSlowCreate
  // creator sleeps for, so text and engine agree.
  md +=
      "One client calls krel-host back to back (BenchEcho, 0 B), first alone, then while a second client on its "
      "own connection creates BenchSlowCreate services one after another (each creator takes " +
      std::to_string(kSlowCreateMs) +
      " ms, as a creator that loads a model does) and destroys each. Were creation under the registry lock, "
      "the first client's calls would wait for it.\n\n";
  md += "| Calls | p50 µs | p99 µs | max µs | calls | creations meanwhile |\n|---|---:|---:|---:|---:|---:|\n";
  if (!report.loading.ran) {
    md += "| – | – | – | – | – | " + (report.loading.note.empty() ? std::string("not run") : report.loading.note) +
          " |\n";
  } else {
    const LoadingResult& l = report.loading;
    // Quiet and busy calls come from the same client and rounds, so the two rows can be compared
    // directly. The first has a dash for creations because none belong to it.
    md += "| alone | " + Micros(l.quiet.p50Us) + " | " + Micros(l.quiet.p99Us) + " | " + Micros(l.quiet.maxUs) + " | " +
          std::to_string(l.quiet.calls) + " | – |\n";
    md += "| during creations | " + Micros(l.busy.p50Us) + " | " + Micros(l.busy.p99Us) + " | " + Micros(l.busy.maxUs) +
          " | " + std::to_string(l.busy.calls) + " | " + std::to_string(l.creations) + " |\n";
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
  // Order of the data columns. The floor is missing because it is the divisor, and would be 1
  // throughout.
  const int paths[] = {kHostPath, kFloorHandOffPath, kCopyPath, kGrpcPath};
  std::string data = "# index label bytes";
  // The header is built from the same array as the rows, so the names stay in step with the
  // columns. gnuplot takes a line starting with # as a comment.
  for (int p : paths) data += std::string(" ") + PathKey(p) + "/floor";
  data += "   (p50 over the floor's p50; - : not run)\n";
  for (size_t s = 0; s < report.sizes.size(); ++s) {
    // The label is quoted because it holds a blank, as in "64 KiB"; gnuplot reads a quoted string
    // as one column.
    data += std::to_string(s) + " \"" + report.sizes[s].label + "\" " + std::to_string(report.sizes[s].bytes);
    const PathResult* floor = Ran(report, s, kFloorPath);
    for (int p : paths) {
      const PathResult* r = Ran(report, s, p);
      // A missing or unusable figure still fills its column with "-", so later columns do not
      // shift. 12.5 µs over a floor of 10 µs is written as 1.2500.
      data += r && floor && floor->summary.p50Us > 0 ? " " + Fixed(r->summary.p50Us / floor->summary.p50Us, 4) : " -";
    }
    data += "\n";
  }
  return WriteWhole(data, path);
}

krel::Status WriteClientsData(const BenchReport& report, const std::string& path) {
  std::string data = "# clients host-echo-0B host-echo-6MiB floor-0B floor-6MiB host-touch host-face (calls/s)\n";
  // If the run left out one of these sizes, the index is one past the end, no valid row matches
  // it, and its columns read "-".
  const size_t zero = SizeIndex(report, 0);
  const size_t six = SizeIndex(report, k6MiB);
  // Fixed client counts, independent of what was run: a count without results still gets a line,
  // with "-" in all six columns.
  for (int clients : {1, 2, 4, 8, 16}) {
    // The order must match the header text above, which is written by hand. For the floor rows
    // FindClients ignores the engine, and for the touch and face rows it ignores the size, so
    // those arguments are placeholders.
    const ClientsResult* rows[] = {FindClients(report, kHostPath, kEchoEngine, zero, clients),
                                   FindClients(report, kHostPath, kEchoEngine, six, clients),
                                   FindClients(report, kFloorPath, kEchoEngine, zero, clients),
                                   FindClients(report, kFloorPath, kEchoEngine, six, clients),
                                   FindClients(report, kHostPath, kTouchEngine, 0, clients),
                                   FindClients(report, kHostPath, kFaceEngine, 0, clients)};
    data += std::to_string(clients);
    for (const ClientsResult* row : rows) data += row ? " " + Fixed(row->callsPerSecond, 0) : " -";
    data += "\n";
  }
  return WriteWhole(data, path);
}

}  // namespace krel_bench
