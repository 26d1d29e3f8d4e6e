// The results of one host benchmark run and the two files made from them:
// the markdown tables (results.md) and the gnuplot data of the latency chart
// (latency.dat).
//
// latency.dat, one line per payload size, blank-separated, "-" where a path
// did not run:
//   index  "label"  bytes  then p50 over the floor's p50 of
//   host  floorhandoff  copy  grpc
// clients.dat, one line per client count: clients, then calls/s of
//   host-echo-0B  host-echo-6MiB  floor-0B  floor-6MiB  host-touch  host-face
//
// Plain values; the writers open, write and close their own files.
#ifndef KREL_BENCH_HOST_BENCH_REPORT_H_
#define KREL_BENCH_HOST_BENCH_REPORT_H_

#include <array>
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "krel/platform/status.h"
#include "latency_summary.h"
#include "process_probe.h"

namespace krel_bench {

// The paths of the comparison: the host, the two floors (blocking, and
// polling on both sides before it blocks, floor_peer.h), with the diagnostic
// one: the floor with the host's one thread hand-off added; and the two
// copying peers, the plain one (copy_peer.h) and gRPC.
enum PathIndex {
  kHostPath = 0,
  kFloorPath,
  kGrpcPath,
  kInProcessPath,
  kFloorHandOffPath,
  kCopyPath,
  kFloorPollPath,
  kPathCount
};
// The order in which the paths run and are listed.
constexpr int kPathOrder[] = {kHostPath,         kFloorPath, kFloorPollPath, kFloorHandOffPath,
                              kCopyPath,         kGrpcPath,  kInProcessPath};
// How long each side of the polling floor looks before it blocks.
constexpr int kFloorPollUs = 50;

// The engines of the concurrent-client series.
enum EngineIndex {
  kEchoEngine = 0,  // BenchEcho: stamps its output with pwrite, maps nothing
  kTouchEngine,     // BenchTouch: maps its 1080p input, reads a byte of every page
  kFaceEngine,      // FaceDetect on a 640x480 frame
};

// The name of a path in tables and benchmark names.
const char* PathLabel(int path);
const char* PathKey(int path);

struct SizeCase {
  std::string label;  // "0 B", "64 KiB", ...
  std::string key;    // "0B", "64KiB", ... (benchmark names)
  size_t bytes = 0;   // of the input tensor, and of the output tensor; 0: no tensors
};

struct PathResult {
  bool ran = false;
  std::string note;  // why it did not run
  int warmup = 0;
  LatencySummary summary;
};

struct ClientsResult {
  int path = kHostPath;      // kHostPath, or kFloorPath: the floor server with a thread per connection
  int engine = kEchoEngine;  // host only
  size_t sizeIndex = 0;      // echo and floor only
  int clients = 0;
  bool ran = false;
  std::string note;
  int rounds = 0;
  long calls = 0;             // over all rounds
  double seconds = 0;         // over all rounds
  double callsPerSecond = 0;  // all clients together, mean over the rounds
  double worstP50Us = 0;      // the slowest client's median, worst round
  double worstP99Us = 0;
  // The server process's CPU time and page faults while the clients called
  // (from /proc/PID/stat), over all rounds, and the calls they made meanwhile.
  double serverCpuSeconds = 0;
  long serverFaults = 0;
  long measuredCalls = 0;
};

// One client's calls (BenchEcho, 0 B) while another client creates
// BenchSlowCreate services one after another, and the same client's calls
// in the same rounds with nothing else going on.
struct LoadingResult {
  bool ran = false;
  std::string note;
  LatencySummary quiet;
  LatencySummary busy;
  int creations = 0;  // finished while the busy calls ran
};

struct BenchReport {
  std::vector<SizeCase> sizes;
  std::vector<std::array<PathResult, kPathCount>> latency;  // [size][path]
  std::vector<ClientsResult> clients;
  LoadingResult loading;
  ProcessResources before;
  ProcessResources after;
  long hostErrorLines = 0;  // lines of the host's log at the error level
  int cores = 0;
  std::string cpu;
  std::string kernel;
  std::string date;
  std::string command;
  std::string loadBefore;    // /proc/loadavg's three averages when the run began
  std::string loadAfter;     // ... and when it ended
  // How idle CPUs of this machine wait (guest halt polling, the kernel's
  // halt_poll_ns, the cpuidle driver), as read at the start.
  std::string haltPolling;
  // What one system call of a call's path costs here, measured before the run:
  // name and mean ns.
  std::vector<std::pair<std::string, double>> systemCalls;
  double clientSeconds = 0;  // how long each concurrent client runs per round
  int rounds = 0;            // of each latency series
  int clientRounds = 0;      // of each concurrency figure
  double runSeconds = 0;
};

// Each writes `path` whole. A file that cannot be opened is kSystem with
// "<path>: <strerror>"; a failed write or close is kSystem with the errno as
// detail and no message.
krel::Status WriteMarkdown(const BenchReport& report, const std::string& path);
krel::Status WritePlotData(const BenchReport& report, const std::string& path);
krel::Status WriteClientsData(const BenchReport& report, const std::string& path);

}  // namespace krel_bench

#endif  // KREL_BENCH_HOST_BENCH_REPORT_H_
