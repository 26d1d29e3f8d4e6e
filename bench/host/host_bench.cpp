// host_bench: the cost of one process call through krel-host, side by side
// with the kernel's floor (and the floor with the host's one thread
// hand-off), a copying gRPC peer and the engine called in process, for
// tensors of 0 B, 64 KiB, 6 MiB and 24 MiB; then the throughput of 1, 2, 4
// and 8 concurrent client processes (krel-host, and the floor with a thread
// per connection), and the host's footprint before and after. The method is
// written down in bench/README.md ("Host benchmarks"); scripts/bench.sh builds
// and runs it all.
//
//   host_bench [--results DIR] [--quick] [Google Benchmark flags]
//
// --results DIR writes DIR/results.md and DIR/latency.dat; --quick runs a
// tenth of the calls (a smoke run, not for publishing).
//
// The same executable is each of the benchmark's helper processes, chosen by
// its first argument:
//   --floor-server PATH --plain|--hand-off|--threads [--file-io [--poll-us N]]
//   --grpc-server PATH
//   --client-worker host|host-touch|host-face|floor|floor-poll SOCKET BYTES MILLISECONDS
// A client worker talks to its parent over standard input and output:
// "ready", then "go", then "done CALLS ELAPSED_NS P50_NS P99_NS CPU_NS" or
// "error TEXT" (CPU_NS: the worker's own CPU time, all its threads, over
// the timed calls).
//
// Processes and descriptors: main starts krel-host (on a socket in a private
// directory made for the run), the floor servers and the gRPC server as child
// processes and stops them at the end; each round opens its own connection
// and regions and closes them before the next one starts.
// Threading: the benchmarks run one after another on the main thread.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench_echo_stamp.h"
#include "bench_report.h"
#include "child_process.h"
#include "common/utils/cv_engine_dll_parser.h"
#include "copy_peer.h"
#include "floor_peer.h"
#include "krel/client/engine_client.h"
#include "krel/client/shared_region.h"
#include "krel/client/tensor_description.h"
#include "krel/engine_adapter.h"
#include "krel/platform/status.h"
#include "krel/platform/unique_fd.h"
#include "krel/rpc/rpc_socket.h"
#include "latency_summary.h"
#include "process_probe.h"
#ifdef KREL_BENCH_HAVE_GRPC
#include "grpc_peer.h"
#endif

namespace krel_bench {

namespace {

using Clock = std::chrono::steady_clock;
using krel::Status;
using krel::StatusCode;
using krel::StatusOr;
using krel::client::EngineClient;
using krel::client::SharedRegion;

constexpr int kConnectWaitMs = 10000;
constexpr int kClientCounts[] = {1, 2, 4, 8, 16};
constexpr size_t kClientSizes[] = {0, 6u * 1024 * 1024};
constexpr double kClientSeconds = 1.0;  // per round
constexpr int kClientWarmup = 200;

// Calls of one round of a series; the warm-up calls run first, on the
// round's fresh connection, and are not recorded.
struct Plan {
  int iterations;
  int warmup;
};

struct SizePlan {
  SizeCase size;
  Plan regions;  // the paths whose tensors are regions
  Plan grpc;     // the gRPC peer, slower at large sizes
  Plan copy;     // the plain copying peer
};

// Each series is measured in kRounds rounds, and the rounds of all paths of a
// size take turns (host, floor, ..., host, floor, ...), so that a change in
// the machine's load during the run falls on every path alike.
constexpr int kRounds = 5;
constexpr int kClientRounds = 3;

const std::vector<SizePlan>& SizePlans() {
  static const std::vector<SizePlan> plans = {
      {{"0 B", "0B", 0}, {1000, 100}, {1000, 100}, {1000, 100}},
      {{"64 KiB", "64KiB", 64u * 1024}, {1000, 100}, {400, 40}, {1000, 100}},
      {{"6 MiB", "6MiB", 6u * 1024 * 1024}, {600, 60}, {60, 6}, {200, 20}},
      {{"24 MiB", "24MiB", 24u * 1024 * 1024}, {400, 40}, {20, 4}, {60, 6}},
  };
  return plans;
}

int64_t Nanoseconds(Clock::duration d) { return std::chrono::duration_cast<std::chrono::nanoseconds>(d).count(); }

// `failed` with its whole line, optionally after `prefix`, as the message:
// what the run prints and records when a status from the SDK stops a path.
Status Described(const Status& failed, const std::string& prefix = "") {
  return Status(failed.code(), prefix + failed.ToString(), failed.detail());
}

// ---------------------------------------------------------------------------
// The four paths

class Path {
 public:
  virtual ~Path() = default;
  // Connects and makes what the calls need for tensors of `bytes` (0: none).
  virtual Status Prepare(size_t bytes) = 0;
  // One process call, checked the way its user would check it.
  virtual Status Call() = 0;
  // Wipes what the calls leave in the client's output region, so that
  // Verify after a series proves the measured calls did the work.
  virtual void ClearOutput() {}
  virtual Status Verify() { return Status(); }
};

// An input and an output region of one size, both resident: the input holds
// a frame, the output has been written once (a client reuses its buffers).
class TensorPair {
 public:
  Status Make(size_t bytes) {
    bytes_ = bytes;
    if (bytes == 0) return Status();
    auto input = SharedRegion::Create(bytes, "bench-input");
    auto output = SharedRegion::Create(bytes, "bench-output");
    if (!input.ok()) return Described(input.status(), "region: ");
    if (!output.ok()) return Described(output.status(), "region: ");
    input_ = std::move(input).value();
    output_ = std::move(output).value();
    std::memset(input_.Data(), 0x5a, bytes);
    std::memset(output_.Data(), 0, bytes);
    return Status();
  }
  size_t Bytes() const { return bytes_; }
  const SharedRegion& Input() const { return input_; }
  const SharedRegion& Output() const { return output_; }
  void Clear() {
    if (bytes_ > 0) std::memset(output_.Data(), 0, kStampLength);
  }
  Status Stamped() const {
    if (bytes_ == 0 || std::memcmp(output_.Data(), kStamp, kStampLength) == 0) return Status();
    return Status(StatusCode::kBadReply, "the output region does not carry the engine's stamp");
  }

 private:
  size_t bytes_ = 0;
  SharedRegion input_;
  SharedRegion output_;
};

// The frames of the two engines that read their input: a 1080p RGB frame for
// BenchTouch (input and output), a 640x480 BGR frame for FaceDetect (input
// only, a grey gradient: the detector scans it all and finds no face).
constexpr int32_t kTouchWidth = 1920, kTouchHeight = 1080;
constexpr int32_t kFaceWidth = 640, kFaceHeight = 480;

const char* EngineType(int engine) {
  return engine == kTouchEngine ? "BenchTouch" : engine == kFaceEngine ? "FaceDetect" : kEngineType;
}

std::string EnginePath(int engine) {
  if (engine == kTouchEngine) return KREL_BENCH_TOUCH_ENGINE_PATH;
#ifdef KREL_BENCH_FACE_ENGINE_PATH
  if (engine == kFaceEngine) return KREL_BENCH_FACE_ENGINE_PATH;
#endif
  return KREL_BENCH_ENGINE_PATH;
}

class HostPath : public Path {
 public:
  explicit HostPath(std::string socketPath, int engine = kEchoEngine)
      : socketPath_(std::move(socketPath)), engine_(engine), enginePath_(EnginePath(engine)) {}
  ~HostPath() override {
    // A service left behind goes with the connection anyway.
    if (client_ != nullptr && id_ != 0) client_->Destroy(id_).IgnoreError();
  }

  Status Prepare(size_t bytes) override {
    krel::client::EngineClientOptions options;
    options.socketPath = socketPath_;
    auto client = EngineClient::Connect(options);
    if (!client.ok()) return Described(client.status());
    client_ = std::make_unique<EngineClient>(std::move(client).value());
    auto id = client_->Init(EngineType(engine_), enginePath_, krel::Context());
    if (!id.ok()) return Described(id.status());
    id_ = id.value();
    if (engine_ != kEchoEngine) {
      const bool touch = engine_ == kTouchEngine;
      const int32_t width = touch ? kTouchWidth : kFaceWidth;
      const int32_t height = touch ? kTouchHeight : kFaceHeight;
      const krel::PixelFormat format = touch ? krel::PixelFormat::RGB888 : krel::PixelFormat::BGR888;
      bytes = static_cast<size_t>(width) * height * 3;
      const krel::ImageBufferSerializeInfo record{width, height, width * 3, static_cast<int32_t>(format), 0, 0};
      if (krel::client::BuildImageTensorDescription({record}, parameters_.paramMap["inputDescription"]) != 0) {
        return Status(StatusCode::kInvalidArgument, "cannot describe the frame");
      }
      replyKey_ = touch ? kStampedKey : "faces";
    }
    Status made = tensors_.Make(bytes);
    if (!made.ok()) return made;
    if (engine_ == kFaceEngine) {
      uint8_t* pixels = static_cast<uint8_t*>(tensors_.Input().Data());
      for (size_t i = 0; i < bytes; ++i) pixels[i] = static_cast<uint8_t>((i / 3) % kFaceWidth * 255 / kFaceWidth);
    }
    if (bytes > 0) {
      inputs_.push_back(std::cref(tensors_.Input()));
      if (engine_ != kFaceEngine) outputs_.push_back(std::cref(tensors_.Output()));
    }
    return Status();
  }

  Status Call() override {
    auto reply = client_->Process(id_, parameters_, inputs_, outputs_);
    if (!reply.ok()) return Described(reply.status());
    if (reply.value().paramMap.count(replyKey_) != 1) {
      return Status(StatusCode::kBadReply, "the reply has no output parameter");
    }
    return Status();
  }

  void ClearOutput() override {
    if (engine_ != kFaceEngine) tensors_.Clear();
  }
  Status Verify() override { return engine_ == kFaceEngine ? Status() : tensors_.Stamped(); }

 private:
  std::string socketPath_;
  int engine_;
  std::string replyKey_ = kStampedKey;
  std::string enginePath_;
  std::unique_ptr<EngineClient> client_;
  krel::client::ServiceId id_ = 0;
  krel::Context parameters_;
  TensorPair tensors_;
  krel::client::RegionList inputs_;
  krel::client::RegionList outputs_;
};

class FloorPath : public Path {
 public:
  // The client reads its replies on the calling thread, as the SDK does;
  // with `pollUs` it looks for each for that long before it blocks.
  explicit FloorPath(std::string socketPath, RegionIo io = RegionIo::kFileIo, int pollUs = 0)
      : socketPath_(std::move(socketPath)), client_(false, io, pollUs) {}

  Status Prepare(size_t bytes) override {
    Status connected = client_.Connect(socketPath_, kConnectWaitMs);
    if (!connected.ok()) return connected;
    Status made = tensors_.Make(bytes);
    if (!made.ok()) return made;
    if (bytes > 0) {
      inputs_.push_back(tensors_.Input().Handle());
      outputs_.push_back(tensors_.Output().Handle());
    }
    return Status();
  }
  Status Call() override { return client_.Call(inputs_, outputs_); }
  void ClearOutput() override { tensors_.Clear(); }
  Status Verify() override { return tensors_.Stamped(); }

 private:
  std::string socketPath_;
  FloorClient client_;
  TensorPair tensors_;
  std::vector<krel::rpc::RpcHandle> inputs_;
  std::vector<krel::rpc::RpcHandle> outputs_;
};

// The plain copying peer: the frame goes through the socket both ways.
class CopyPath : public Path {
 public:
  explicit CopyPath(std::string socketPath) : socketPath_(std::move(socketPath)) {}

  Status Prepare(size_t bytes) override {
    frame_.assign(bytes, 0x5a);
    output_.reserve(bytes);
    return client_.Connect(socketPath_, kConnectWaitMs);
  }
  // The stamp is checked inside every call: the reply is the output.
  Status Call() override { return client_.Call(frame_, output_); }

 private:
  std::string socketPath_;
  CopyClient client_;
  std::vector<uint8_t> frame_;
  std::vector<uint8_t> output_;
};

#ifdef KREL_BENCH_HAVE_GRPC
class GrpcPath : public Path {
 public:
  explicit GrpcPath(std::string socketPath) : socketPath_(std::move(socketPath)) {}

  Status Prepare(size_t bytes) override {
    frame_.assign(bytes, 0x5a);
    return client_.Connect(socketPath_, kConnectWaitMs);
  }
  // The stamp is checked inside every call: the reply is the output.
  Status Call() override { return client_.Call(frame_.data(), frame_.size()); }

 private:
  std::string socketPath_;
  GrpcClient client_;
  std::vector<uint8_t> frame_;
};
#endif

// The engine loaded the way the engine server loads it (the loader resolves
// "Create_" + type), then called directly with memory tensors.
class InProcessPath : public Path {
 public:
  explicit InProcessPath(std::string enginePath) : enginePath_(std::move(enginePath)) {}

  Status Prepare(size_t bytes) override {
    loader_ = std::make_unique<krel::CVEngineDllParser>(enginePath_, false);
    loader_->Init();
    auto* create = loader_->GetFunction<krel::EngineAdapterCreator>(std::string("Create_") + kEngineType);
    if (create == nullptr) return Status(StatusCode::kNotFound, "in-process: cannot load " + enginePath_);
    create(adapter_);
    krel::Context configuration;
    if (adapter_ == nullptr || adapter_->Init(configuration) != 0) {
      return Status(StatusCode::kFailedPrecondition, "in-process: the engine did not start");
    }
    return tensors_.Make(bytes);
  }

  Status Call() override {
    // What the server's process command hands the engine: fresh tensor
    // vectors over the request's descriptors and a fresh output Context.
    std::vector<std::shared_ptr<krel::SharedMemoryTensor>> inputs;
    std::vector<std::shared_ptr<krel::SharedMemoryTensor>> outputs;
    if (tensors_.Bytes() > 0) {
      const auto size = static_cast<int32_t>(tensors_.Bytes());
      inputs.push_back(std::make_shared<krel::SharedMemoryTensor>(tensors_.Input().Fd(), size));
      outputs.push_back(std::make_shared<krel::SharedMemoryTensor>(tensors_.Output().Fd(), size));
    }
    krel::Context outPara;
    if (adapter_->Process(parameters_, inputs, outputs, outPara) != 0 || outPara.paramMap.count(kStampedKey) != 1) {
      return Status(StatusCode::kCommandFailed, "in-process: Process failed");
    }
    return Status();
  }
  void ClearOutput() override { tensors_.Clear(); }
  Status Verify() override { return tensors_.Stamped(); }

 private:
  std::string enginePath_;
  std::unique_ptr<krel::CVEngineDllParser> loader_;
  std::shared_ptr<krel::IEngineAdapter> adapter_;
  krel::Context parameters_;
  TensorPair tensors_;
};

// ---------------------------------------------------------------------------
// The run

struct Run {
  std::string self;  // this executable
  std::string dir;   // private directory of sockets and logs
  std::string hostSocket;
  std::string floorSocket;
  std::string floorPollSocket;
  std::string floorHandOffSocket;
  std::string floorThreadsSocket;
  std::string copySocket;
  std::string grpcSocket;
  std::string hostLog;
  ChildProcess host;
  ChildProcess floor;
  ChildProcess floorPoll;
  ChildProcess floorHandOff;
  ChildProcess floorThreads;
  ChildProcess copy;
  ChildProcess grpc;
  std::string grpcNote;  // why the gRPC peer does not run; empty when it does
  bool quick = false;
  BenchReport report;
  // What the rounds of each [size][path] series have gathered so far.
  struct Series {
    std::vector<int64_t> samples;
    int64_t wallNs = 0;
    int warmup = 0;
    std::string failure;  // the first round that failed says why
  };
  std::vector<std::array<Series, kPathCount>> series;
};

Run* theRun = nullptr;

Plan Scaled(Plan plan) {
  if (!theRun->quick) return plan;
  return Plan{plan.iterations / 10 > 10 ? plan.iterations / 10 : 10, plan.warmup / 10 > 1 ? plan.warmup / 10 : 1};
}

// The path, or why it does not run (the note its rows carry).
StatusOr<std::unique_ptr<Path>> MakePath(int path) {
  switch (path) {
    case kHostPath:
      return std::unique_ptr<Path>(std::make_unique<HostPath>(theRun->hostSocket));
    case kFloorPath:
      return std::unique_ptr<Path>(std::make_unique<FloorPath>(theRun->floorSocket));
    case kFloorPollPath:
      return std::unique_ptr<Path>(
          std::make_unique<FloorPath>(theRun->floorPollSocket, RegionIo::kFileIo, kFloorPollUs));
    case kFloorHandOffPath:
      return std::unique_ptr<Path>(std::make_unique<FloorPath>(theRun->floorHandOffSocket));
    case kCopyPath:
      return std::unique_ptr<Path>(std::make_unique<CopyPath>(theRun->copySocket));
    case kGrpcPath:
#ifdef KREL_BENCH_HAVE_GRPC
      if (theRun->grpcNote.empty()) return std::unique_ptr<Path>(std::make_unique<GrpcPath>(theRun->grpcSocket));
#endif
      return Status(StatusCode::kFailedPrecondition, theRun->grpcNote);
    case kInProcessPath:
      return std::unique_ptr<Path>(std::make_unique<InProcessPath>(KREL_BENCH_ENGINE_PATH));
    default:
      return Status(StatusCode::kInvalidArgument, "unknown path");
  }
}

// One round of the series [sizeIndex][path]: a fresh connection and fresh
// regions, the warm-up, then plan.iterations timed calls.
void RunLatency(benchmark::State& state, size_t sizeIndex, int path, Plan plan) {
  Run::Series& series = theRun->series[sizeIndex][path];
  auto fail = [&](const std::string& text) {
    if (series.failure.empty()) series.failure = text;
    state.SkipWithError(text.c_str());
  };
  StatusOr<std::unique_ptr<Path>> made = MakePath(path);
  if (!made.ok()) return fail(made.status().message());
  std::unique_ptr<Path> impl = std::move(made).value();
  Status prepared = impl->Prepare(theRun->report.sizes[sizeIndex].bytes);
  if (!prepared.ok()) return fail(prepared.message());
  for (int i = 0; i < plan.warmup; ++i) {
    Status warmed = impl->Call();
    if (!warmed.ok()) return fail(warmed.message());
  }
  impl->ClearOutput();

  std::vector<int64_t> samples;
  samples.reserve(static_cast<size_t>(plan.iterations));
  const Clock::time_point start = Clock::now();
  Status called;
  for (auto _ : state) {
    const Clock::time_point before = Clock::now();
    called = impl->Call();
    const Clock::time_point after = Clock::now();
    if (!called.ok()) {
      fail(called.message());
      break;
    }
    samples.push_back(Nanoseconds(after - before));
    state.SetIterationTime(std::chrono::duration<double>(after - before).count());
  }
  const int64_t wall = Nanoseconds(Clock::now() - start);
  if (!called.ok()) return;
  Status verified = impl->Verify();
  if (!verified.ok()) return fail(verified.message());

  series.samples.insert(series.samples.end(), samples.begin(), samples.end());
  series.wallNs += wall;
  series.warmup += plan.warmup;
  const LatencySummary round = Summarise(samples, wall);
  state.counters["p50_us"] = round.p50Us;
  state.counters["p99_us"] = round.p99Us;
  state.counters["calls_per_s"] = round.callsPerSecond;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 2 *
                          static_cast<int64_t>(theRun->report.sizes[sizeIndex].bytes));
}

// Turns the rounds gathered into the report's figures: percentiles over the
// samples of all rounds together.
void SummariseSeries(Run& run) {
  for (size_t s = 0; s < run.series.size(); ++s) {
    for (int p = 0; p < kPathCount; ++p) {
      Run::Series& series = run.series[s][p];
      PathResult& result = run.report.latency[s][p];
      if (!series.failure.empty() || series.samples.empty()) {
        result.note = series.failure.empty() ? "not run" : series.failure;
        continue;
      }
      result.summary = Summarise(series.samples, series.wallNs);
      result.warmup = series.warmup;
      result.ran = true;
    }
  }
}

// One round of `clients` client processes on the host (or the floor server
// with a thread per connection) at once, each with its own connection,
// service and regions.
void RunClients(benchmark::State& state, size_t resultIndex, int clients) {
  ClientsResult& result = theRun->report.clients[resultIndex];
  const size_t bytes = theRun->report.sizes[result.sizeIndex].bytes;
  const double seconds = theRun->quick ? kClientSeconds / 4 : kClientSeconds;
  const int durationMs = static_cast<int>(seconds * 1000);
  auto fail = [&](const std::string& text) {
    result.note = text;
    state.SkipWithError(text.c_str());
  };

  for (auto _ : state) {
    std::vector<ChildProcess> workers(static_cast<size_t>(clients));
    const bool host = result.path == kHostPath;
    const pid_t server = host ? theRun->host.Pid() : theRun->floorThreads.Pid();
    for (ChildProcess& worker : workers) {
      SpawnOptions options;
      options.args = {theRun->self,
                      "--client-worker",
                      !host                           ? "floor"
                      : result.engine == kTouchEngine ? "host-touch"
                      : result.engine == kFaceEngine  ? "host-face"
                                                      : "host",
                      host ? theRun->hostSocket : theRun->floorThreadsSocket,
                      std::to_string(bytes),
                      std::to_string(durationMs)};
      options.pipes = true;
      Status spawned = worker.Spawn(options);
      if (!spawned.ok()) return fail(spawned.message());
    }
    std::string line;
    for (ChildProcess& worker : workers) {
      if (!worker.ReadLine(&line, 30000) || line != "ready") return fail("client: " + line);
    }
    long ticksBefore = 0, faultsBefore = 0;
    const bool probed = ReadCpuAndFaults(server, &ticksBefore, &faultsBefore);
    for (ChildProcess& worker : workers) worker.WriteLine("go");
    double rate = 0;
    long roundCalls = 0;
    for (ChildProcess& worker : workers) {
      long calls = 0;
      int64_t elapsedNs = 0;
      int64_t p50 = 0;
      int64_t p99 = 0;
      if (!worker.ReadLine(&line, durationMs + 30000) ||
          std::sscanf(line.c_str(), "done %ld %" SCNd64 " %" SCNd64 " %" SCNd64, &calls, &elapsedNs, &p50, &p99) != 4 ||
          elapsedNs <= 0) {
        return fail("client: " + line);
      }
      result.calls += calls;
      roundCalls += calls;
      rate += static_cast<double>(calls) * 1e9 / static_cast<double>(elapsedNs);
      result.worstP50Us = std::max(result.worstP50Us, static_cast<double>(p50) / 1000.0);
      result.worstP99Us = std::max(result.worstP99Us, static_cast<double>(p99) / 1000.0);
    }
    // Every client has reported, so the server has answered every timed call.
    long ticksAfter = 0, faultsAfter = 0;
    if (probed && ReadCpuAndFaults(server, &ticksAfter, &faultsAfter)) {
      result.serverCpuSeconds +=
          static_cast<double>(ticksAfter - ticksBefore) / static_cast<double>(sysconf(_SC_CLK_TCK));
      result.serverFaults += faultsAfter - faultsBefore;
      result.measuredCalls += roundCalls;
    }
    for (ChildProcess& worker : workers) worker.Stop(10000, true);
    state.SetIterationTime(seconds);
    // The mean over the rounds of the clients' summed call rates.
    result.callsPerSecond = (result.callsPerSecond * result.rounds + rate) / (result.rounds + 1);
    ++result.rounds;
    state.counters["calls_per_s"] = rate;
  }
  result.seconds += seconds;
  result.ran = result.note.empty();
  state.counters["worst_p99_us"] = result.worstP99Us;
}

// One round of the loading series: kLoadingCalls calls alone, then
// kLoadingCalls calls while a second connection creates and destroys
// BenchSlowCreate services one after another.
constexpr int kLoadingRounds = 3;
constexpr int kLoadingCalls = 2000;

struct LoadingSamples {
  std::vector<int64_t> quiet;
  std::vector<int64_t> busy;
  int64_t quietWallNs = 0;
  int64_t busyWallNs = 0;
};
LoadingSamples loadingSamples;

void RunLoading(benchmark::State& state) {
  LoadingResult& result = theRun->report.loading;
  auto fail = [&](const std::string& text) {
    if (result.note.empty()) result.note = text;
    state.SkipWithError(text.c_str());
  };
  const int calls = theRun->quick ? kLoadingCalls / 10 : kLoadingCalls;
  for (auto _ : state) {
    HostPath path(theRun->hostSocket);
    Status ready = path.Prepare(0);
    for (int i = 0; ready.ok() && i < 100; ++i) ready = path.Call();
    if (!ready.ok()) return fail(ready.message());
    krel::client::EngineClientOptions options;
    options.socketPath = theRun->hostSocket;
    auto creating = EngineClient::Connect(options);
    if (!creating.ok()) return fail(creating.status().message());
    EngineClient creator = std::move(creating).value();

    auto timed = [&](std::vector<int64_t>& samples, int64_t& wall) -> bool {
      const Clock::time_point start = Clock::now();
      for (int i = 0; i < calls; ++i) {
        const Clock::time_point before = Clock::now();
        if (!path.Call().ok()) return false;
        samples.push_back(Nanoseconds(Clock::now() - before));
      }
      wall += Nanoseconds(Clock::now() - start);
      return true;
    };
    if (!timed(loadingSamples.quiet, loadingSamples.quietWallNs)) return fail("a call failed");

    std::atomic<bool> done{false};
    std::atomic<int> created{0};
    std::atomic<bool> creatorFailed{false};
    std::thread loader([&] {
      while (!done.load()) {
        auto id = creator.Init("BenchSlowCreate", KREL_BENCH_ENGINE_PATH, krel::Context());
        if (!id.ok()) {
          creatorFailed.store(true);
          return;
        }
        if (!done.load()) created.fetch_add(1);
        creator.Destroy(id.value()).IgnoreError();
      }
    });
    // The first creation is under way before the calls start.
    std::this_thread::sleep_for(std::chrono::milliseconds(kSlowCreateMs / 4));
    const int64_t busyBefore = loadingSamples.busyWallNs;
    const bool called = timed(loadingSamples.busy, loadingSamples.busyWallNs);
    done.store(true);
    loader.join();
    if (!called) return fail("a call failed");
    if (creatorFailed.load()) return fail("BenchSlowCreate could not be created");
    result.creations += created.load();
    state.SetIterationTime(static_cast<double>(loadingSamples.busyWallNs - busyBefore) / 1e9);
  }
  result.quiet = Summarise(loadingSamples.quiet, loadingSamples.quietWallNs);
  result.busy = Summarise(loadingSamples.busy, loadingSamples.busyWallNs);
  result.ran = result.note.empty();
  state.counters["busy_p99_us"] = result.busy.p99Us;
  state.counters["busy_max_us"] = result.busy.maxUs;
}

// One concurrent client (a child process of the benchmark).
// This process's CPU time so far (user + system, every thread), ns.
int64_t OwnCpuNs() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return (static_cast<int64_t>(usage.ru_utime.tv_sec) + usage.ru_stime.tv_sec) * 1000000000 +
         (static_cast<int64_t>(usage.ru_utime.tv_usec) + usage.ru_stime.tv_usec) * 1000;
}

int ClientWorkerMain(const std::string& kind, const std::string& socket, size_t bytes, int durationMs) {
  std::unique_ptr<Path> path;
  if (kind == "host") {
    path = std::make_unique<HostPath>(socket);
  } else if (kind == "host-touch") {
    path = std::make_unique<HostPath>(socket, kTouchEngine);
  } else if (kind == "host-face") {
    path = std::make_unique<HostPath>(socket, kFaceEngine);
  } else if (kind == "floor-poll") {
    path = std::make_unique<FloorPath>(socket, RegionIo::kFileIo, kFloorPollUs);
  } else {
    path = std::make_unique<FloorPath>(socket);
  }
  Status ready = path->Prepare(bytes);
  for (int i = 0; ready.ok() && i < kClientWarmup; ++i) ready = path->Call();
  if (!ready.ok()) {
    std::printf("error %s\n", ready.message().c_str());
    return 1;
  }
  std::printf("ready\n");
  std::fflush(stdout);
  char go[16];
  if (std::fgets(go, sizeof(go), stdin) == nullptr) return 1;

  std::vector<int64_t> samples;
  samples.reserve(static_cast<size_t>(durationMs) * 100);
  const int64_t cpuBefore = OwnCpuNs();
  const Clock::time_point start = Clock::now();
  const Clock::time_point end = start + std::chrono::milliseconds(durationMs);
  Clock::time_point now = start;
  while (now < end) {
    const Clock::time_point before = now;
    Status called = path->Call();
    if (!called.ok()) {
      std::printf("error %s\n", called.message().c_str());
      return 1;
    }
    now = Clock::now();
    samples.push_back(Nanoseconds(now - before));
  }
  const int64_t elapsed = Nanoseconds(now - start);
  const int64_t cpu = OwnCpuNs() - cpuBefore;
  std::sort(samples.begin(), samples.end());
  std::printf("done %zu %" PRId64 " %" PRId64 " %" PRId64 " %" PRId64 "\n", samples.size(), elapsed,
              NearestRank(samples, 0.50), NearestRank(samples, 0.99), cpu);
  std::fflush(stdout);
  return 0;
}

// ---------------------------------------------------------------------------
// Set-up and report

std::string SelfPath() {
  char buffer[4096];
  const ssize_t n = readlink("/proc/self/exe", buffer, sizeof(buffer) - 1);
  if (n <= 0) return std::string();
  buffer[n] = '\0';
  return buffer;
}

int CountCores() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof(set), &set) == 0) return CPU_COUNT(&set);
  return static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN));
}

std::string CpuModel() {
  std::ifstream info("/proc/cpuinfo");
  std::string line;
  while (std::getline(info, line)) {
    if (line.rfind("model name", 0) == 0) {
      const size_t colon = line.find(':');
      if (colon != std::string::npos) return line.substr(line.find_first_not_of(' ', colon + 1));
    }
  }
  return "unknown CPU";
}

std::string Kernel() {
  utsname name{};
  return uname(&name) == 0 ? name.release : "unknown";
}

std::string LoadAverage() {
  std::ifstream file("/proc/loadavg");
  std::string one, five, fifteen;
  file >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

// One line of a small sysfs file, or "" when it cannot be read.
std::string ReadFirstLine(const char* path) {
  std::ifstream file(path);
  std::string line;
  std::getline(file, line);
  return line;
}

// How idle CPUs wait on this machine: a guest's halt polling (cpuidle-haltpoll,
// in use only when it is the cpuidle driver) and the KVM module's
// halt_poll_ns where this kernel has one.
std::string HaltPolling() {
  std::string out;
  const std::string driver = ReadFirstLine("/sys/devices/system/cpu/cpuidle/current_driver");
  const std::string guest = ReadFirstLine("/sys/module/haltpoll/parameters/guest_halt_poll_ns");
  const std::string kvm = ReadFirstLine("/sys/module/kvm/parameters/halt_poll_ns");
  out += "cpuidle driver " + (driver.empty() ? std::string("unreadable") : driver);
  out += ", guest_halt_poll_ns " + (guest.empty() ? std::string("unreadable") : guest);
  if (!guest.empty()) out += driver == "haltpoll" ? " (in use)" : " (not in use: another cpuidle driver)";
  out += ", kvm halt_poll_ns " + (kvm.empty() ? std::string("unreadable") : kvm);
  return out;
}

// Mean ns of `call` over `count` calls, the best of 5 runs (the least
// disturbed by other work).
template <typename Call>
double MeanNs(int count, Call&& call) {
  double best = 0;
  for (int run = 0; run < 5; ++run) {
    const Clock::time_point start = Clock::now();
    for (int i = 0; i < count; ++i) call();
    const double mean = static_cast<double>(Nanoseconds(Clock::now() - start)) / count;
    if (run == 0 || mean < best) best = mean;
  }
  return best;
}

// What the system calls of a call's path cost on this machine, each alone on
// one thread: the region work of the client and the engine server, the looks
// a spinning wait makes, and a record with one descriptor through a socket
// pair (sent and received on the same thread, so no wake-up is in it).
std::vector<std::pair<std::string, double>> MeasureSystemCalls() {
  std::vector<std::pair<std::string, double>> out;
  krel::UniqueFd region(memfd_create("bench-syscalls", MFD_CLOEXEC | MFD_ALLOW_SEALING));
  int pair[2] = {-1, -1};
  krel::UniqueFd epoll(epoll_create1(EPOLL_CLOEXEC));
  if (!region.valid() || ftruncate(region.get(), 4096) != 0 || !epoll.valid() ||
      socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) {
    return out;
  }
  krel::UniqueFd one(pair[0]);
  krel::UniqueFd other(pair[1]);
  epoll_event watch{};
  watch.events = EPOLLIN;
  epoll_ctl(epoll.get(), EPOLL_CTL_ADD, other.get(), &watch);
  uint8_t bytes[64] = {};
  const int count = theRun->quick ? 2000 : 20000;
  struct stat info {};
  out.emplace_back("fstat of a region", MeanNs(count, [&] { fstat(region.get(), &info); }));
  out.emplace_back("pread of 32 bytes", MeanNs(count, [&] { (void)!pread(region.get(), bytes, 32, 0); }));
  out.emplace_back("pwrite of 8 bytes", MeanNs(count, [&] { (void)!pwrite(region.get(), bytes, 8, 0); }));
  out.emplace_back("memfd_create + close", MeanNs(count / 4, [&] {
                     close(memfd_create("bench-request", MFD_CLOEXEC | MFD_ALLOW_SEALING));
                   }));
  out.emplace_back("a request region: memfd_create, ftruncate, F_ADD_SEALS, pwrite, close", MeanNs(count / 4, [&] {
                     const int fd = memfd_create("bench-request", MFD_CLOEXEC | MFD_ALLOW_SEALING);
                     (void)!ftruncate(fd, 32);
                     fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL);
                     (void)!pwrite(fd, bytes, 32, 0);
                     close(fd);
                   }));
  out.emplace_back("recvmsg with nothing queued (EAGAIN)",
                   MeanNs(count, [&] { (void)!recv(other.get(), bytes, sizeof(bytes), MSG_DONTWAIT); }));
  out.emplace_back("poll, timeout 0, nothing ready", MeanNs(count, [&] {
                     pollfd look{other.get(), POLLIN, 0};
                     poll(&look, 1, 0);
                   }));
  out.emplace_back("epoll_wait, timeout 0, nothing ready", MeanNs(count, [&] {
                     epoll_event ready[4];
                     epoll_wait(epoll.get(), ready, 4, 0);
                   }));
  const int lent = region.get();
  out.emplace_back("sendmsg + recvmsg of a 49-byte record with one descriptor (+ close)", MeanNs(count / 4, [&] {
                     if (krel::rpc::SendRpcMessage(one.get(), bytes, 49, &lent, 1, 0) != 0) return;
                     krel::rpc::RpcMessage message;
                     krel::rpc::ReceiveRpcMessage(other.get(), bytes, sizeof(bytes), &message);
                   }));
  return out;
}

std::string UtcNow() {
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  char text[32];
  std::strftime(text, sizeof(text), "%Y-%m-%d %H:%M UTC", &utc);
  return text;
}

// Lines of the host's log whose level field (the fourth) is "E", but for the
// one the engine server writes on a normal path; the first few go to `first`.
long CountErrorLines(const std::string& path, std::vector<std::string>* first) {
  std::ifstream log(path);
  std::string line;
  long count = 0;
  while (std::getline(log, line)) {
    size_t at = 0;
    for (int field = 0; field < 3 && at != std::string::npos; ++field) {
      at = line.find(' ', at);
      if (at != std::string::npos) ++at;
    }
    // The engine server logs, at the error level, each service it creates
    // from a library it has loaded already: every round makes one.
    if (at != std::string::npos && line.compare(at, 2, "E ") == 0 &&
        line.find("\"engine_service PullEngineService find\"") == std::string::npos) {
      if (first->size() < 5) first->push_back(line);
      ++count;
    }
  }
  return count;
}

bool WaitForHost(const std::string& socket) {
  krel::client::EngineClientOptions options;
  options.socketPath = socket;
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(kConnectWaitMs);
  while (Clock::now() < deadline) {
    if (EngineClient::Connect(options).ok()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

Status StartServers(Run& run) {
  char pattern[] = "/tmp/krel-bench-XXXXXX";
  if (mkdtemp(pattern) == nullptr) return krel::SystemError("mkdtemp", errno);
  run.dir = pattern;
  run.hostSocket = run.dir + "/host.sock";
  run.floorSocket = run.dir + "/floor.sock";
  run.floorPollSocket = run.dir + "/floor-poll.sock";
  run.floorHandOffSocket = run.dir + "/floor-hand-off.sock";
  run.floorThreadsSocket = run.dir + "/floor-threads.sock";
  run.copySocket = run.dir + "/copy.sock";
  run.grpcSocket = run.dir + "/grpc.sock";
  run.hostLog = run.dir + "/host.log";

  SpawnOptions host;
  // KREL_BENCH_HOST runs another build's krel-host (and so its engine
  // server) against the same clients: a before-and-after comparison.
  const char* hostExe = std::getenv("KREL_BENCH_HOST");
  // The handlers in the host process, as these figures have always been
  // measured; isolation_bench.py compares that with --isolate=client (the
  // default), and KREL_BENCH_HOST_ARGS="--isolate=client" measures it here.
  host.args = {hostExe != nullptr && *hostExe != '\0' ? hostExe : KREL_BENCH_HOST_EXE, "--socket", run.hostSocket,
               "--isolate=none"};
  // Extra flags for experiments (e.g. "--workers 1"), split at blanks.
  if (const char* extra = std::getenv("KREL_BENCH_HOST_ARGS")) {
    std::string word;
    for (const char* c = extra;; ++c) {
      if (*c == ' ' || *c == '\0') {
        if (!word.empty()) host.args.push_back(word);
        word.clear();
        if (*c == '\0') break;
      } else {
        word += *c;
      }
    }
  }
  // Errors only: at the info level the server writes two lines per call,
  // which would be measured as well.
  host.extraEnv = {"KREL_LOG_LEVEL=error"};
  host.stderrPath = run.hostLog;
  host.stdoutPath = run.hostLog;
  Status spawned = run.host.Spawn(host);
  if (!spawned.ok()) return spawned;
  if (!WaitForHost(run.hostSocket)) {
    return Status(StatusCode::kHostUnreachable, "krel-host did not come up; its log: " + run.hostLog);
  }

  SpawnOptions floor;
  floor.args = {run.self, "--floor-server", run.floorSocket, "--plain", "--file-io"};
  spawned = run.floor.Spawn(floor);
  if (!spawned.ok()) return spawned;
  SpawnOptions floorPoll;
  floorPoll.args = {run.self,    "--floor-server", run.floorPollSocket, "--plain", "--file-io", "--poll-us",
                    std::to_string(kFloorPollUs)};
  spawned = run.floorPoll.Spawn(floorPoll);
  if (!spawned.ok()) return spawned;
  SpawnOptions floorHandOff;
  floorHandOff.args = {run.self, "--floor-server", run.floorHandOffSocket, "--hand-off", "--file-io"};
  spawned = run.floorHandOff.Spawn(floorHandOff);
  if (!spawned.ok()) return spawned;
  SpawnOptions floorThreads;
  floorThreads.args = {run.self, "--floor-server", run.floorThreadsSocket, "--threads", "--file-io"};
  spawned = run.floorThreads.Spawn(floorThreads);
  if (!spawned.ok()) return spawned;
  SpawnOptions copy;
  copy.args = {run.self, "--copy-server", run.copySocket};
  spawned = run.copy.Spawn(copy);
  if (!spawned.ok()) return spawned;

#ifdef KREL_BENCH_HAVE_GRPC
  SpawnOptions grpc;
  grpc.args = {run.self, "--grpc-server", run.grpcSocket};
  grpc.stderrPath = run.dir + "/grpc.log";
  spawned = run.grpc.Spawn(grpc);
  if (!spawned.ok()) run.grpcNote = "gRPC server: " + spawned.message();
#else
  run.grpcNote = "skipped: gRPC was not found when the benchmarks were configured";
#endif
  return Status();
}

void StopServers(Run& run) {
  run.grpc.Stop(0);
  run.floor.Stop(0);
  run.floorPoll.Stop(0);
  run.floorHandOff.Stop(0);
  run.floorThreads.Stop(0);
  run.copy.Stop(0);
  run.host.Stop(0);
  // The host leaves its lock file next to the socket (host/README.md).
  for (const std::string& file :
       {run.hostSocket, run.hostSocket + ".lock", run.floorSocket, run.floorPollSocket, run.floorHandOffSocket,
        run.floorThreadsSocket,
        run.copySocket, run.grpcSocket, run.hostLog, run.dir + "/grpc.log"}) {
    unlink(file.c_str());
  }
  if (!run.dir.empty()) rmdir(run.dir.c_str());
}

void RegisterAll(Run& run) {
  const std::vector<SizePlan>& plans = SizePlans();
  // Round by round, the sizes take turns as well as the paths within a size,
  // so that a drift in the machine's load falls on every size alike.
  for (int round = 1; round <= kRounds; ++round) {
    for (size_t s = 0; s < plans.size(); ++s) {
      for (int p : kPathOrder) {
        const Plan plan = Scaled(p == kGrpcPath ? plans[s].grpc : p == kCopyPath ? plans[s].copy : plans[s].regions);
        const std::string name =
            std::string("latency/") + PathKey(p) + "/" + plans[s].size.key + "/round:" + std::to_string(round);
        benchmark::RegisterBenchmark(name.c_str(),
                                     [s, p, plan](benchmark::State& state) { RunLatency(state, s, p, plan); })
            ->Iterations(plan.iterations)
            ->UseManualTime()
            ->Unit(benchmark::kMicrosecond);
      }
    }
  }
  // krel-host with BenchEcho and the floor with a thread per connection, at
  // 0 B and 6 MiB; krel-host with the two engines that read their frame.
  for (int path : {kHostPath, kFloorPath}) {
    for (size_t bytes : kClientSizes) {
      size_t sizeIndex = 0;
      while (sizeIndex < plans.size() && plans[sizeIndex].size.bytes != bytes) ++sizeIndex;
      for (int clients : kClientCounts) {
        ClientsResult entry;
        entry.path = path;
        entry.sizeIndex = sizeIndex;
        entry.clients = clients;
        run.report.clients.push_back(entry);
      }
    }
  }
  for (int engine : {kTouchEngine, kFaceEngine}) {
#ifndef KREL_BENCH_FACE_ENGINE_PATH
    if (engine == kFaceEngine) continue;
#endif
    for (int clients : kClientCounts) {
      ClientsResult entry;
      entry.engine = engine;
      entry.clients = clients;
      run.report.clients.push_back(entry);
    }
  }
  for (int round = 1; round <= kLoadingRounds; ++round) {
    benchmark::RegisterBenchmark(("loading/host/0B/round:" + std::to_string(round)).c_str(), RunLoading)
        ->Iterations(1)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
  }
  for (int round = 1; round <= kClientRounds; ++round) {
    for (size_t index = 0; index < run.report.clients.size(); ++index) {
      const ClientsResult& entry = run.report.clients[index];
      const int clients = entry.clients;
      const std::string what = entry.path == kFloorPath       ? "floorthreads/" + plans[entry.sizeIndex].size.key
                               : entry.engine == kTouchEngine ? std::string("host/touch1080p")
                               : entry.engine == kFaceEngine  ? std::string("host/facedetect")
                                                              : "host/" + plans[entry.sizeIndex].size.key;
      const std::string name = "clients/" + what + "/" + std::to_string(clients) + "/round:" + std::to_string(round);
      benchmark::RegisterBenchmark(name.c_str(),
                                   [index, clients](benchmark::State& state) { RunClients(state, index, clients); })
          ->Iterations(1)
          ->UseManualTime()
          ->Unit(benchmark::kMillisecond);
    }
  }
}

int BenchMain(int argc, char** argv) {
  // The engine loader of the in-process path logs at the info level, and so
  // would the clients; only errors belong in the benchmark's output.
  setenv("KREL_LOG_LEVEL", "error", 0);
  Run run;
  theRun = &run;
  std::string resultsDir;
  std::vector<char*> rest = {argv[0]};
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--results") == 0 && i + 1 < argc) {
      resultsDir = argv[++i];
    } else if (std::strcmp(argv[i], "--quick") == 0) {
      run.quick = true;
    } else {
      rest.push_back(argv[i]);
    }
  }
  int restCount = static_cast<int>(rest.size());
  benchmark::Initialize(&restCount, rest.data());
  if (benchmark::ReportUnrecognizedArguments(restCount, rest.data())) return 2;

  const Clock::time_point begin = Clock::now();
  run.self = SelfPath();
  for (const SizePlan& plan : SizePlans()) run.report.sizes.push_back(plan.size);
  run.report.latency.resize(run.report.sizes.size());
  run.series.resize(run.report.sizes.size());
  run.report.rounds = kRounds;
  run.report.clientRounds = kClientRounds;
  run.report.cores = CountCores();
  run.report.cpu = CpuModel();
  run.report.kernel = Kernel();
  run.report.date = UtcNow();
  run.report.loadBefore = LoadAverage();
  run.report.haltPolling = HaltPolling();
  run.report.systemCalls = MeasureSystemCalls();
  const char* command = std::getenv("KREL_BENCH_COMMAND");
  run.report.command = command != nullptr ? command : "host_bench";
  run.report.clientSeconds = run.quick ? kClientSeconds / 4 : kClientSeconds;

  Status started = StartServers(run);
  if (!started.ok()) {
    std::fprintf(stderr, "host_bench: %s\n", started.message().c_str());
    StopServers(run);
    return 1;
  }
  // The host settles after the readiness probe's connection has gone.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  run.report.before = ProbeProcess(run.host.Pid());
  // For attaching a profiler to the host while the run goes on.
  std::fprintf(stderr, "host_bench: krel-host pid %d on %s\n", static_cast<int>(run.host.Pid()),
               run.hostSocket.c_str());

  RegisterAll(run);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  SummariseSeries(run);

  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  run.report.after = ProbeProcess(run.host.Pid());
  std::vector<std::string> errorLines;
  run.report.hostErrorLines = CountErrorLines(run.hostLog, &errorLines);
  for (const std::string& line : errorLines) std::fprintf(stderr, "host_bench: krel-host logged: %s\n", line.c_str());
  run.report.runSeconds = std::chrono::duration<double>(Clock::now() - begin).count();
  run.report.loadAfter = LoadAverage();
  StopServers(run);

  std::printf(
      "krel-host before: VmRSS %ld KiB, %ld threads, %ld descriptors; after: VmRSS %ld KiB (peak %ld), "
      "%ld threads, %ld descriptors\n",
      run.report.before.rssKiB, run.report.before.threads, run.report.before.fds, run.report.after.rssKiB,
      run.report.after.hwmKiB, run.report.after.threads, run.report.after.fds);
  if (!resultsDir.empty()) {
    Status written = WriteMarkdown(run.report, resultsDir + "/results.md");
    if (written.ok()) written = WritePlotData(run.report, resultsDir + "/latency.dat");
    if (written.ok()) written = WriteClientsData(run.report, resultsDir + "/clients.dat");
    if (!written.ok()) {
      std::fprintf(stderr, "host_bench: %s\n", written.message().c_str());
      return 1;
    }
    std::printf("wrote %s/results.md and %s/latency.dat\n", resultsDir.c_str(), resultsDir.c_str());
  }
  return 0;
}

}  // namespace

}  // namespace krel_bench

int main(int argc, char** argv) {
  if (argc >= 3 && std::strcmp(argv[1], "--floor-server") == 0) {
    krel_bench::FloorServerMode mode = krel_bench::FloorServerMode::kPlain;
    if (argc >= 4 && std::strcmp(argv[3], "--hand-off") == 0) mode = krel_bench::FloorServerMode::kHandOff;
    if (argc >= 4 && std::strcmp(argv[3], "--threads") == 0) mode = krel_bench::FloorServerMode::kThreadPerConnection;
    const bool fileIo = argc >= 5 && std::strcmp(argv[4], "--file-io") == 0;
    const int pollUs = argc >= 7 && std::strcmp(argv[5], "--poll-us") == 0 ? std::atoi(argv[6]) : 0;
    return krel_bench::RunFloorServer(argv[2], mode, fileIo ? krel_bench::RegionIo::kFileIo : krel_bench::RegionIo::kMap,
                                      pollUs);
  }
  if (argc >= 3 && std::strcmp(argv[1], "--copy-server") == 0) return krel_bench::RunCopyServer(argv[2]);
  if (argc >= 3 && std::strcmp(argv[1], "--grpc-server") == 0) {
#ifdef KREL_BENCH_HAVE_GRPC
    return krel_bench::RunGrpcServer(argv[2]);
#else
    return 2;
#endif
  }
  if (argc >= 6 && std::strcmp(argv[1], "--client-worker") == 0) {
    return krel_bench::ClientWorkerMain(argv[2], argv[3], std::strtoull(argv[4], nullptr, 10), std::atoi(argv[5]));
  }
  return krel_bench::BenchMain(argc, argv);
}
