// neural_bench: what the neural engines cost through krel-host against the
// same engine called in process, what their models' forward passes cost
// alone, and how krel batch scales with --jobs. The method is written down in
// bench/README.md ("Neural engine benchmarks"); scripts/bench-neural.sh builds
// and runs it.
//
//   neural_bench [--results DIR] [--quick] [--rounds N] [--gap-us N] [--per-image-only]
//
// --per-image-only measures the per-image times alone.
// --gap-us N makes every client pause N µs between its calls (an experiment:
// the pause a call through the host has anyway; p50 then compares the calls
// alone).
//
// Three parts:
//  1. Per-image time: NeuralFaceDetect on samples/astronaut.png and TextDetect
//     on samples/cafe-sign.png, with 1 and 8 clients. A client is a thread
//     with its own service and its own input region, calling Process as fast
//     as it can; through the host each client has its own connection. In
//     process, each client has its own adapter, made by the engine's creator
//     the way the engine server makes it, and calls Process with the same
//     tensors the server would hand it, its thread owning its mappings as a
//     server worker does (so the mapping cache works the same). Per-image
//     time = wall time / images. Rounds alternate host and in-process so that
//     the machine's load falls on both alike; the median round counts.
//  2. Forward pass: each model alone through cv::dnn at the engine's input
//     shape (BlazeFace 1x128x128x3, PP-OCRv4 det 1x3x640x640), one thread
//     calling forward(), OpenCV's own threads as configured.
//  3. krel batch over 100 FaceDetect images (the samples, flipped, scaled and
//     shifted) with --jobs 1 and --jobs 8, alternating, the median of the
//     rounds; with the CPU time krel-host and krel used in each run.
//
// Processes and descriptors: main starts krel-host on a socket in a private
// directory (removed at the end) and stops it at the end; krel runs as a
// child per batch. Threading: the clients of a round are threads joined
// before the next round starts.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <opencv2/core.hpp>
#include <opencv2/dnn.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "common/utils/cv_engine_dll_parser.h"
#include "krel/buffer/mapping_cache.h"
#include "krel/client/engine_client.h"
#include "krel/client/tensor_regions.h"
#include "krel/engine_adapter.h"
#include "krel/platform/status.h"

namespace {

using Clock = std::chrono::steady_clock;
using krel::Status;
using krel::StatusCode;
using krel::StatusOr;
using krel_bench::ChildProcess;
using krel_bench::SpawnOptions;

namespace fs = std::filesystem;

struct EngineCase {
  const char* type;
  const char* library;
  const char* sample;  // in samples/
  const char* replyKey;
};

const EngineCase kEngines[] = {
    {"NeuralFaceDetect", KREL_BENCH_NEURAL_FACE, "astronaut.png", "faces"},
    {"TextDetect", KREL_BENCH_TEXT_DETECT, "cafe-sign.png", "count"},
};

double Median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

std::string Fixed(double value, int digits) {
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", digits, value);
  return text;
}

StatusOr<krel::client::ImageTensor> LoadImage(const std::string& path) {
  cv::Mat bgr = cv::imread(path, cv::IMREAD_COLOR);
  if (bgr.empty()) return Status(StatusCode::kInvalidArgument, path + ": cannot read");
  auto image = krel::client::AllocateImage(bgr.cols, bgr.rows, krel::PixelFormat::BGR888);
  if (!image.ok()) return image;
  for (int y = 0; y < bgr.rows; ++y) std::memcpy(image.value().Row(y), bgr.ptr(y), static_cast<size_t>(bgr.cols) * 3);
  return image;
}

// One client of a round: Prepare (connect or create, outside the timing),
// then Call as often as the round says.
class Client {
 public:
  virtual ~Client() = default;
  virtual Status Prepare() = 0;
  virtual Status Call() = 0;
};

class HostClient : public Client {
 public:
  HostClient(const EngineCase& engine, std::string socket) : engine_(engine), socket_(std::move(socket)) {}
  ~HostClient() override {
    if (client_ && id_ != 0) client_->Destroy(id_).IgnoreError();
  }
  Status Prepare() override {
    auto image = LoadImage(std::string(KREL_BENCH_SAMPLES_DIR) + "/" + engine_.sample);
    if (!image.ok()) return image.status();
    image_ = std::move(image).value();
    parameters_.paramMap[krel::client::kInputDescriptionKey] = image_.description;
    krel::client::EngineClientOptions options;
    options.socketPath = socket_;
    auto client = krel::client::EngineClient::Connect(options);
    if (!client.ok()) return client.status();
    client_ = std::make_unique<krel::client::EngineClient>(std::move(client).value());
    auto id = client_->Init(engine_.type, engine_.library, krel::Context());
    if (!id.ok()) return id.status();
    id_ = id.value();
    return Call();  // the first call makes the nets; not measured
  }
  Status Call() override {
    auto reply = client_->Process(id_, parameters_, {image_.region});
    if (!reply.ok()) return reply.status();
    if (reply.value().paramMap.count(engine_.replyKey) != 1) return Status(StatusCode::kBadReply, "no result");
    return Status();
  }

 private:
  const EngineCase& engine_;
  std::string socket_;
  krel::client::ImageTensor image_;
  krel::Context parameters_;
  std::unique_ptr<krel::client::EngineClient> client_;
  krel::client::ServiceId id_ = 0;
};

class InProcessClient : public Client {
 public:
  InProcessClient(const EngineCase& engine, krel::EngineAdapterCreator* create) : engine_(engine), create_(create) {}
  ~InProcessClient() override {
    if (adapter_) adapter_->Deinit();
  }
  Status Prepare() override {
    auto image = LoadImage(std::string(KREL_BENCH_SAMPLES_DIR) + "/" + engine_.sample);
    if (!image.ok()) return image.status();
    image_ = std::move(image).value();
    create_(adapter_);
    krel::Context configuration;
    if (adapter_ == nullptr || adapter_->Init(configuration) != 0) {
      return Status(StatusCode::kFailedPrecondition, std::string("in process: ") + engine_.type + " did not start");
    }
    return Call();
  }
  Status Call() override {
    // What the server's process command does: the client as the owner of
    // the mappings made on this thread, fresh tensors over the request's
    // descriptors, a copy of the parameters, a fresh output Context.
    const int previous = KREL_SetMappingOwner(static_cast<int>(::getpid()));
    krel::Context parameters;
    parameters.paramMap[krel::client::kInputDescriptionKey] = image_.description;
    std::vector<std::shared_ptr<krel::SharedMemoryTensor>> inputs{std::make_shared<krel::SharedMemoryTensor>(
        image_.region.Fd(), static_cast<int32_t>(image_.region.Size()))};
    std::vector<std::shared_ptr<krel::SharedMemoryTensor>> outputs;
    krel::Context reply;
    const int result = adapter_->Process(parameters, inputs, outputs, reply);
    KREL_SetMappingOwner(previous);
    if (result != 0 || reply.paramMap.count(engine_.replyKey) != 1) {
      return Status(StatusCode::kCommandFailed, "in process: Process failed");
    }
    return Status();
  }

 private:
  const EngineCase& engine_;
  krel::EngineAdapterCreator* create_;
  std::shared_ptr<krel::IEngineAdapter> adapter_;
  krel::client::ImageTensor image_;
};

struct RoundResult {
  double wallSeconds = 0;
  size_t images = 0;
  std::vector<double> latenciesMs;
  std::string failure;
  double PerImageMs() const { return images == 0 ? 0 : wallSeconds * 1000 / static_cast<double>(images); }
};

// `clients` clients, each calling `calls` times once all are prepared.
// Microseconds a client waits between its calls (--gap-us, an experiment:
// in-process calls with the pause a host call has between them).
int g_gapUs = 0;

RoundResult RunRound(const std::function<std::unique_ptr<Client>()>& make, int clients, int calls) {
  std::vector<std::unique_ptr<Client>> all;
  for (int i = 0; i < clients; ++i) all.push_back(make());
  std::vector<std::string> failures(static_cast<size_t>(clients));
  std::vector<std::vector<double>> latencies(static_cast<size_t>(clients));
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < clients; ++i) {
    threads.emplace_back([&, i] {
      Status prepared = all[static_cast<size_t>(i)]->Prepare();
      if (!prepared.ok()) failures[static_cast<size_t>(i)] = prepared.ToString();
      ++ready;
      while (!go.load()) std::this_thread::yield();
      if (!prepared.ok()) return;
      for (int c = 0; c < calls; ++c) {
        const Clock::time_point start = Clock::now();
        Status called = all[static_cast<size_t>(i)]->Call();
        if (!called.ok()) {
          failures[static_cast<size_t>(i)] = called.ToString();
          return;
        }
        latencies[static_cast<size_t>(i)].push_back(
            std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        if (g_gapUs > 0) std::this_thread::sleep_for(std::chrono::microseconds(g_gapUs));
      }
    });
  }
  while (ready.load() < clients) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const Clock::time_point start = Clock::now();
  go.store(true);
  for (std::thread& thread : threads) thread.join();
  RoundResult result;
  result.wallSeconds = std::chrono::duration<double>(Clock::now() - start).count();
  for (size_t i = 0; i < all.size(); ++i) {
    if (result.failure.empty()) result.failure = failures[i];
    result.images += latencies[i].size();
    result.latenciesMs.insert(result.latenciesMs.end(), latencies[i].begin(), latencies[i].end());
  }
  return result;
}

std::string LoadAverage() {
  std::ifstream file("/proc/loadavg");
  std::string one, five, fifteen;
  file >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

std::string CpuModel() {
  std::ifstream file("/proc/cpuinfo");
  for (std::string line; std::getline(file, line);) {
    if (line.rfind("model name", 0) == 0) return line.substr(line.find(':') + 2);
  }
  return "unknown";
}

// utime + stime of `pid` in seconds.
double CpuSecondsOf(pid_t pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  const size_t close = all.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(all.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

struct BatchRun {
  double wallSeconds = 0;
  double hostCpuSeconds = 0;
  double toolCpuSeconds = 0;
  std::string failure;
};

// krel batch over `dir` with `jobs`, timed from outside; the CPU time of the
// tool from its rusage, of the host from /proc.
BatchRun RunBatch(const std::string& socket, pid_t host, const std::string& dir, int jobs, const std::string& log) {
  BatchRun run;
  const double hostBefore = CpuSecondsOf(host);
  const Clock::time_point start = Clock::now();
  const pid_t child = ::fork();
  if (child == 0) {
    const std::string jobsText = std::to_string(jobs);
    const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (out >= 0) {
      ::dup2(out, 1);
      ::dup2(out, 2);
    }
    ::execl(KREL_BENCH_TOOL, KREL_BENCH_TOOL, "batch", "--socket", socket.c_str(), "--lib", KREL_BENCH_FACE_DETECT,
            "--type", "FaceDetect", "--input-dir", dir.c_str(), "--jobs", jobsText.c_str(),
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  struct rusage usage {};
  if (child < 0 || ::wait4(child, &status, 0, &usage) != child) {
    run.failure = "krel batch could not run";
    return run;
  }
  run.wallSeconds = std::chrono::duration<double>(Clock::now() - start).count();
  run.hostCpuSeconds = CpuSecondsOf(host) - hostBefore;
  run.toolCpuSeconds = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                       static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) run.failure = "krel batch failed; its output: " + log;
  return run;
}

// 100 different 640x480 photos made from the samples.
Status WriteBatchImages(const std::string& dir) {
  std::vector<cv::Mat> samples;
  for (const char* name : {"astronaut.png", "coffee.png", "cafe-sign.png"}) {
    cv::Mat image = cv::imread(std::string(KREL_BENCH_SAMPLES_DIR) + "/" + name, cv::IMREAD_COLOR);
    if (image.empty()) return Status(StatusCode::kNotFound, std::string("sample ") + name);
    samples.push_back(image);
  }
  for (int i = 0; i < 100; ++i) {
    cv::Mat image = samples[static_cast<size_t>(i) % samples.size()];
    cv::Mat scaled;
    const double scale = 0.8 + 0.01 * (i % 40);
    cv::resize(image, scaled, cv::Size(), scale, scale);
    if (i % 2 == 1) cv::flip(scaled, scaled, 1);
    cv::Mat canvas(480, 640, CV_8UC3, cv::Scalar(90 + i, 120, 150));
    const int x = (i * 7) % 64, y = (i * 5) % 48;
    cv::Rect target(x, y, std::min(scaled.cols, 640 - x), std::min(scaled.rows, 480 - y));
    scaled(cv::Rect(0, 0, target.width, target.height)).copyTo(canvas(target));
    char name[32];
    std::snprintf(name, sizeof name, "/img%03d.png", i);
    if (!cv::imwrite(dir + name, canvas)) return Status(StatusCode::kSystem, std::string("cannot write ") + name);
  }
  return Status();
}

struct ForwardCase {
  const char* model;
  std::vector<int> shape;
};

// Median ms of `iterations` forward passes of one net, after two warm-ups.
StatusOr<double> ForwardMs(const ForwardCase& c, int iterations) {
  try {
    cv::dnn::Net net = cv::dnn::readNetFromONNX(std::string(KREL_BENCH_MODELS_DIR) + "/" + c.model);
    cv::Mat blob(static_cast<int>(c.shape.size()), c.shape.data(), CV_32F);
    cv::randu(blob, -1.0, 1.0);
    std::vector<double> times;
    for (int i = 0; i < iterations + 2; ++i) {
      net.setInput(blob);
      std::vector<cv::Mat> outputs;
      const Clock::time_point start = Clock::now();
      net.forward(outputs, net.getUnconnectedOutLayersNames());
      if (i >= 2) times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    return Median(times);
  } catch (const std::exception& e) {
    return Status(StatusCode::kFailedPrecondition, std::string(c.model) + ": " + e.what());
  }
}

bool WaitForHost(const std::string& socket) {
  for (int i = 0; i < 500; ++i) {
    krel::client::EngineClientOptions options;
    options.socketPath = socket;
    if (krel::client::EngineClient::Connect(options).ok()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

int Fail(const std::string& text) {
  std::fprintf(stderr, "neural_bench: %s\n", text.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::string resultsDir;
  bool quick = false;
  bool perImageOnly = false;
  int rounds = 5;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--results" && i + 1 < argc) {
      resultsDir = argv[++i];
    } else if (arg == "--quick") {
      quick = true;
    } else if (arg == "--per-image-only") {
      perImageOnly = true;
    } else if (arg == "--gap-us" && i + 1 < argc) {
      g_gapUs = std::max(0, std::atoi(argv[++i]));
    } else if (arg == "--rounds" && i + 1 < argc) {
      rounds = std::max(1, std::atoi(argv[++i]));
    } else {
      std::fprintf(stderr, "usage: neural_bench [--results DIR] [--quick] [--rounds N] [--gap-us N] [--per-image-only]\n");
      return 2;
    }
  }
  if (quick) rounds = 1;
  // Errors only, here as in the host: the engines' info lines (two a call)
  // would be measured too.
  ::setenv("KREL_LOG_LEVEL", "error", 1);
  const std::string loadBefore = LoadAverage();

  char pattern[] = "/tmp/krel-neural-bench-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) return Fail("mkdtemp failed");
  const std::string dir = pattern;
  const std::string socket = dir + "/host.sock";
  ChildProcess host;
  SpawnOptions spawn;
  spawn.args = {KREL_BENCH_HOST_EXE, "--socket", socket};
  // Errors only: info lines would be measured too.
  spawn.extraEnv = {"KREL_LOG_LEVEL=error"};
  spawn.stderrPath = dir + "/host.log";
  spawn.stdoutPath = dir + "/host.log";
  Status spawned = host.Spawn(spawn);
  if (!spawned.ok()) return Fail(spawned.ToString());
  if (!WaitForHost(socket)) return Fail("krel-host did not come up; its log: " + dir + "/host.log");

  std::ostringstream md;
  struct utsname machine {};
  ::uname(&machine);
  md << "# Neural engine benchmarks\n\n"
     << "Machine: " << CpuModel() << ", " << std::thread::hardware_concurrency() << " cores, " << machine.sysname
     << " " << machine.release << "; OpenCV " << CV_VERSION << " with " << cv::getNumThreads()
     << " threads.\n\n"
     << "Command: `" << (std::getenv("KREL_BENCH_COMMAND") ? std::getenv("KREL_BENCH_COMMAND") : "neural_bench")
     << "`" << (quick ? " (quick: one round, not for publishing)" : "") << "\n\n"
     << "Load average (1, 5, 15 min) at the start: " << loadBefore << ".\n\n";

  // 1. Host against in process.
  md << "## Per-image time, through krel-host and in process\n\n"
     << "Median of " << rounds << " rounds (host and in-process rounds alternate). Per-image time = wall time of "
     << "the round / images; p50 is the latency of one call.\n\n"
     << "| Engine | Clients | Images per round | In process ms/image | Host ms/image | Host / in process | "
        "In process p50 ms | Host p50 ms | Host − in process p50 ms |\n|---|---|---|---|---|---|---|---|---|\n";
  std::vector<std::unique_ptr<krel::CVEngineDllParser>> loaders;
  for (const EngineCase& engine : kEngines) {
    auto loader = std::make_unique<krel::CVEngineDllParser>(engine.library, false);
    loader->Init();
    auto* create = loader->GetFunction<krel::EngineAdapterCreator>(std::string("Create_") + engine.type);
    if (create == nullptr) return Fail(std::string("cannot load ") + engine.library);
    loaders.push_back(std::move(loader));
    for (int clients : {1, 8}) {
      const bool text = std::strcmp(engine.type, "TextDetect") == 0;
      int calls = (text ? 40 : 300) / (clients == 1 ? 1 : 4);
      if (quick) calls = std::max(5, calls / 10);
      std::vector<double> hostMs, inProcessMs, hostP50, inProcessP50;
      for (int round = 0; round < rounds; ++round) {
        RoundResult inProcess =
            RunRound([&] { return std::make_unique<InProcessClient>(engine, create); }, clients, calls);
        RoundResult viaHost = RunRound([&] { return std::make_unique<HostClient>(engine, socket); }, clients, calls);
        if (!inProcess.failure.empty()) return Fail(inProcess.failure);
        if (!viaHost.failure.empty()) return Fail(viaHost.failure + "; host log: " + dir + "/host.log");
        inProcessMs.push_back(inProcess.PerImageMs());
        hostMs.push_back(viaHost.PerImageMs());
        inProcessP50.push_back(Median(inProcess.latenciesMs));
        hostP50.push_back(Median(viaHost.latenciesMs));
      }
      const double in = Median(inProcessMs), through = Median(hostMs);
      md << "| " << engine.type << " | " << clients << " | " << calls * clients << " | " << Fixed(in, 3) << " | "
         << Fixed(through, 3) << " | " << Fixed(through / in, 3) << "x | " << Fixed(Median(inProcessP50), 3) << " | "
         << Fixed(Median(hostP50), 3) << " | " << Fixed(Median(hostP50) - Median(inProcessP50), 3) << " |\n";
      std::fprintf(stderr, "neural_bench: %s, %d clients: in process %.3f ms, host %.3f ms per image\n", engine.type,
                   clients, in, through);
    }
  }

  if (perImageOnly) {
    host.Stop(0);
    std::error_code ignored;
    fs::remove_all(dir, ignored);
    std::fputs(md.str().c_str(), stdout);
    return 0;
  }

  // 2. Forward passes alone.
  const int openCvThreads = cv::getNumThreads();
  md << "\n## Forward pass of each model alone\n\n"
     << "cv::dnn, one thread calling `forward()` on random input of the engine's shape; median of "
     << (quick ? 5 : 50) << " passes, with OpenCV's " << openCvThreads << " threads and with one.\n\n"
     << "| Model | Input | ms, " << openCvThreads << " threads | ms, 1 thread |\n|---|---|---|---|\n";
  const ForwardCase forwards[] = {{"blazeface-front-128.onnx", {1, 128, 128, 3}},
                                  {"ppocr-v4-det.onnx", {1, 3, 640, 640}}};
  for (const ForwardCase& c : forwards) {
    StatusOr<double> ms = ForwardMs(c, quick ? 5 : 50);
    if (!ms.ok()) return Fail(ms.status().ToString());
    cv::setNumThreads(1);
    StatusOr<double> alone = ForwardMs(c, quick ? 5 : 50);
    cv::setNumThreads(openCvThreads);
    if (!alone.ok()) return Fail(alone.status().ToString());
    std::string shape;
    for (int d : c.shape) shape += (shape.empty() ? "" : "x") + std::to_string(d);
    md << "| " << c.model << " | " << shape << " | " << Fixed(ms.value(), 3) << " | " << Fixed(alone.value(), 3)
       << " |\n";
  }

  // 3. krel batch --jobs 1 against --jobs 8.
  const std::string images = dir + "/images";
  fs::create_directory(images);
  Status written = WriteBatchImages(images);
  if (!written.ok()) return Fail(written.ToString());
  std::vector<double> wall1, wall8, host1, host8, tool1, tool8;
  const int batchRounds = quick ? 1 : 3;
  for (int round = 0; round < batchRounds; ++round) {
    for (int jobs : {1, 8}) {
      BatchRun run = RunBatch(socket, host.Pid(), images, jobs, dir + "/batch.log");
      if (!run.failure.empty()) return Fail(run.failure);
      (jobs == 1 ? wall1 : wall8).push_back(run.wallSeconds);
      (jobs == 1 ? host1 : host8).push_back(run.hostCpuSeconds);
      (jobs == 1 ? tool1 : tool8).push_back(run.toolCpuSeconds);
    }
  }
  const double w1 = Median(wall1), w8 = Median(wall8);
  md << "\n## krel batch, FaceDetect, 100 images of 640x480\n\n"
     << "Median of " << batchRounds << " runs each (alternating). CPU seconds: krel-host and krel during the run; "
     << "CPU / wall is how many cores the run kept busy.\n\n"
     << "| Jobs | Wall s | ms/image | krel-host CPU s | krel CPU s | (host + tool) CPU / wall |\n"
     << "|---|---|---|---|---|---|\n";
  for (int jobs : {1, 8}) {
    const double w = jobs == 1 ? w1 : w8;
    const double h = Median(jobs == 1 ? host1 : host8), t = Median(jobs == 1 ? tool1 : tool8);
    md << "| " << jobs << " | " << Fixed(w, 3) << " | " << Fixed(w * 10, 2) << " | " << Fixed(h, 2) << " | "
       << Fixed(t, 2) << " | " << Fixed((h + t) / w, 2) << " |\n";
  }
  md << "\n--jobs 8 is " << Fixed(w1 / w8, 2) << "x as fast as --jobs 1.\n\n"
     << "Load average at the end: " << LoadAverage() << ".\n";

  host.Stop(0);
  std::error_code ignored;
  fs::remove_all(dir, ignored);
  std::fputs(md.str().c_str(), stdout);
  if (!resultsDir.empty()) {
    const std::string file = resultsDir + "/neural.md";
    std::ofstream out(file);
    out << md.str();
    if (!out) return Fail("cannot write " + file);
    std::fprintf(stderr, "neural_bench: wrote %s\n", file.c_str());
  }
  return 0;
}
