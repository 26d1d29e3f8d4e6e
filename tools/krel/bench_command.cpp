// krel bench: a load generator against a running host.
#include <algorithm>
#include <chrono>
#include <iomanip>
#include <iostream>
#include <optional>
#include <sstream>
#include <thread>

#include "cli_args.h"
#include "commands.h"
#include "image_io.h"
#include "krel/platform/mutex.h"
#include "krel/platform/thread_annotations.h"
#include "latency_stats.h"
#include "session.h"

namespace krel {
namespace cli {

namespace {

using Clock = std::chrono::steady_clock;

// The help text and the --concurrency error message in BenchCommand spell this limit out as 256,
// so all three must change together. Each unit costs one thread and one session while its level
// runs.
constexpr long long kMaxConcurrency = 256;

// The help comes in two halves because BenchCommand prints the shared service and transport
// options between them, under the "Options:" heading that ends this half.
const char kBenchHelpHead[] =
    "Usage: krel bench --lib PATH --type TYPE [--concurrency N[,N...]] [--duration S]\n"
    "                  [--input IMAGE] [--with-output] [--config K=V]... [--param K=V]...\n"
    "                  [--socket PATH]\n"
    "\n"
    "Loads a running krel-host like a load generator. For each concurrency level\n"
    "N, N workers each open their own connection and service, then process as\n"
    "fast as they can for S seconds. Prints one line per level: requests,\n"
    "failures, throughput and latency p50/p90/p99/max.\n"
    "\n"
    "With --input, every request carries that image as its input tensor (its\n"
    "description in \"inputDescription\"); with --with-output, each worker also\n"
    "passes an output image of the same size (\"outputDescription\").\n"
    "\n"
    "Options:\n";
const char kBenchHelpTail[] =
    "  --concurrency N   comma-separated levels, each 1 to 256 (default 1,2,4)\n"
    "  --duration S      seconds per level, decimal allowed (default 3)\n"
    "  --input IMAGE     the input image of every request\n"
    "  --with-output     pass an output image too (needs --input)\n"
    "  --help            this text\n"
    "\n"
    "Exit codes: 0 every request succeeded, 1 a failure, 2 usage error.\n";

// Everything a worker records; written only by its worker, read after join.
struct WorkerResult {
  // Stays false too when the session opened but the output image could not be allocated, because
  // RunWorker then drops the session.
  bool opened = false;               // the worker had its session
  std::vector<double> milliseconds;  // successful requests
  // Counts a failed open or output allocation, each failed request and a failed close.
  size_t failures = 0;
  std::string firstError;
};

// Holds the workers until every one has its session, so the timed part
// measures requests only.
class StartGate {
 public:
  // `workers` must equal the number of ArriveAndWait calls: with fewer calls the opener waits
  // forever, and an extra one would wrap the unsigned count. The gate never closes again, so each
  // level needs a new one.
  explicit StartGate(size_t workers) : waiting_(workers) {}

  // A worker is ready (or gave up); blocks until the gate opens and returns
  // the shared deadline.
  Clock::time_point ArriveAndWait() KREL_EXCLUDES(mutex_) {
    MutexLock lock(&mutex_);
    // Workers and the opener wait on the same condition variable, so this wakes all of them. A
    // single wake-up could go to a worker, which would find the gate shut and sleep again while
    // the opener stays asleep.
    if (--waiting_ == 0) changed_.SignalAll();
    while (!open_) changed_.Wait(&mutex_);
    return deadline_;
  }
  // Waits for every worker, then opens the gate for `duration`; returns the start.
  Clock::time_point OpenWhenAllArrived(std::chrono::duration<double> duration) KREL_EXCLUDES(mutex_) {
    MutexLock lock(&mutex_);
    while (waiting_ != 0) changed_.Wait(&mutex_);
    Clock::time_point start = Clock::now();
    // The cast cuts the fractional seconds down to whole clock ticks. The deadline is set under
    // the same lock as `open_`, so a worker that sees the gate open also reads the final deadline.
    deadline_ = start + std::chrono::duration_cast<Clock::duration>(duration);
    open_ = true;
    changed_.SignalAll();
    return start;
  }

 private:
  Mutex mutex_;
  CondVar changed_;  // a worker arrived, or the gate opened
  size_t waiting_ KREL_GUARDED_BY(mutex_);
  bool open_ KREL_GUARDED_BY(mutex_) = false;
  Clock::time_point deadline_ KREL_GUARDED_BY(mutex_);
};

// Appends to `levels`, so the caller passes an empty vector. Order and repeats are kept: "4,1,4"
// runs three levels.
bool ParseLevels(const std::string& text, std::vector<int>& levels) {
  std::stringstream words(text);
  std::string word;
  while (std::getline(words, word, ',')) {
    long long level = 0;
    if (!ParseInteger(word, 1, kMaxConcurrency, level)) return false;
    levels.push_back(static_cast<int>(level));
  }
  // getline yields no empty word after a final comma, so "1,2," would pass as 1 and 2 without the
  // back() test. Testing levels.empty() first also keeps back() from running on an empty string.
  return !levels.empty() && text.back() != ',';
}

// Body of one worker thread. It must reach the gate exactly once on every path, and `withOutput`
// requires a non-null `input`, because the output image takes its size from there; BenchCommand
// enforces this.
void RunWorker(const ServiceOptions& options, const Context& parameters, const client::ImageTensor* input,
               bool withOutput, StartGate& gate, WorkerResult& result) {
  std::optional<Session> session;
  std::optional<client::ImageTensor> output;
  StatusOr<Session> opened = Session::Open(options);
  if (!opened.ok()) {
    result.failures = 1;
    result.firstError = opened.status().ToString();
  } else {
    session.emplace(std::move(opened).value());
  }
  // Each worker adds the description of its own output image, so it works on a copy; `parameters`
  // is shared by all threads of the level.
  Context workerParameters = parameters;
  if (session && withOutput) {
    StatusOr<client::ImageTensor> made =
        client::AllocateImage(input->record.width, input->record.height, PixelFormat::BGR888);
    if (made.ok()) {
      output = std::move(made).value();
      workerParameters.paramMap[client::kOutputDescriptionKey] = output->description;
    } else {
      result.failures = 1;
      result.firstError = made.status().ToString();
      session.reset();
    }
  }
  // A worker without a session arrives here too and leaves only afterwards; returning earlier
  // would keep the gate shut for the whole level.
  const Clock::time_point deadline = gate.ArriveAndWait();
  if (!session) return;
  result.opened = true;

  client::RegionList inputs;
  if (input != nullptr) inputs.push_back(input->region);
  client::RegionList outputs;
  if (output) outputs.push_back(output->region);
  // The deadline is checked only between requests. One that starts just before it runs to its end
  // and is counted, so a level can outlast the requested duration.
  while (Clock::now() < deadline) {
    Clock::time_point start = Clock::now();
    StatusOr<Context> processed = session->Client().Process(session->Id(), workerParameters, inputs, outputs);
    if (processed.ok()) {
      result.milliseconds.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    } else {
      // The test sees the count before the increment, so only the first failure stores its text.
      // Failed requests leave no latency sample.
      if (result.failures++ == 0) result.firstError = processed.status().ToString();
      if (!session->Client().Connected()) break;  // nothing more to measure
    }
  }
  Status closed = session->Close();
  // A failed close makes the level fail even if all its requests succeeded.
  if (!closed.ok() && result.failures++ == 0) result.firstError = closed.ToString();
}

}  // namespace

int BenchCommand(const std::vector<std::string>& args) {
  std::vector<OptionSpec> specs = ServiceOptionSpecs();
  specs.insert(specs.end(), {{"concurrency"}, {"duration"}, {"input"}, {"with-output", false}, {"help", false}});
  ParsedArgs parsed;
  Status usage = ParseArgs(args, specs, parsed);
  if (!usage.ok()) return UsageError("bench", usage.message());
  // Help is answered before the service options are read, so it does not depend on them.
  if (parsed.Has("help")) {
    std::cout << kBenchHelpHead << kServiceOptionsHelp << kTransportOptionsHelp << kBenchHelpTail;
    return kExitSuccess;
  }
  if (!parsed.Positionals().empty()) {
    return UsageError("bench", "unexpected argument '" + parsed.Positionals()[0] + "'");
  }
  ServiceOptions options;
  Status read = ReadServiceOptions(parsed, options);
  if (!read.ok()) return UsageError("bench", read.message());
  std::vector<int> levels;
  if (!ParseLevels(parsed.Get("concurrency", "1,2,4"), levels)) {
    return UsageError("bench", "--concurrency needs levels from 1 to 256, separated by commas");
  }
  double seconds = 3;
  // Without --duration the first test stops the check and `seconds` keeps its default of 3.
  // Exactly 3600 is accepted.
  if (parsed.Has("duration") && (!ParsePositiveSeconds(parsed.Get("duration"), seconds) || seconds > 3600)) {
    return UsageError("bench", "--duration needs seconds, more than 0 and at most 3600");
  }
  const bool withOutput = parsed.Has("with-output");
  if (withOutput && !parsed.Has("input")) return UsageError("bench", "--with-output needs --input");

  StatusOr<ServiceHost> host = ServiceHost::Prepare(options.transport, options.libraryPath, options.socketPath);
  if (!host.ok()) {
    std::cerr << "krel bench: " << host.status().ToString() << "\n";
    return kExitFailure;
  }

  std::vector<client::ImageTensor> inputs;
  if (parsed.Has("input")) {
    StatusOr<client::ImageTensor> image = LoadImageFile(parsed.Get("input"));
    if (!image.ok()) {
      std::cerr << "krel bench: " << image.status().ToString() << "\n";
      return kExitFailure;
    }
    inputs.push_back(std::move(image).value());
  }
  // Covers the input side only; RunWorker adds the output description, since each worker allocates
  // its own image.
  StatusOr<Context> parameters = WithDescriptions(options.parameters, inputs, nullptr);
  if (!parameters.ok()) {
    std::cerr << "krel bench: " << parameters.status().ToString() << "\n";
    return kExitFailure;
  }
  // Points into `inputs`, which must therefore stay unchanged while workers run.
  const client::ImageTensor* input = inputs.empty() ? nullptr : &inputs[0];

  std::cout << std::setw(11) << "concurrency" << std::setw(10) << "requests" << std::setw(10) << "failures"
            << std::setw(14) << "throughput/s" << std::setw(10) << "p50 ms" << std::setw(10) << "p90 ms"
            << std::setw(10) << "p99 ms" << std::setw(10) << "max ms"
            << "\n";
  bool anyFailure = false;
  for (int level : levels) {
    // Sized before any thread starts, so the references handed to the workers stay valid. Each
    // worker writes only its own element, which is why no lock is needed.
    std::vector<WorkerResult> results(static_cast<size_t>(level));
    StartGate gate(static_cast<size_t>(level));
    std::vector<std::thread> workers;
    for (int w = 0; w < level; ++w) {
      // std::thread copies its arguments, so the shared objects go in through reference wrappers.
      // They outlive the threads because all workers are joined before the loop body ends.
      workers.emplace_back(RunWorker, std::cref(options), std::cref(parameters.value()), input, withOutput,
                           std::ref(gate), std::ref(results[static_cast<size_t>(w)]));
    }
    const Clock::time_point start = gate.OpenWhenAllArrived(std::chrono::duration<double>(seconds));
    for (std::thread& worker : workers) worker.join();
    // Taken after the joins, so it includes the last running requests and the session closes. With
    // a 3 s duration, 610 requests and 3.05 s elapsed, the throughput is 200 per second, not 203.
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();

    std::vector<double> all;
    size_t failures = 0;
    size_t opened = 0;
    std::string firstError;
    for (const WorkerResult& result : results) {
      if (result.opened) ++opened;
      // The samples of all workers are pooled before the percentiles are taken, since percentiles
      // of single workers cannot simply be averaged.
      all.insert(all.end(), result.milliseconds.begin(), result.milliseconds.end());
      failures += result.failures;
      if (firstError.empty()) firstError = result.firstError;
    }
    LatencySummary summary = Summarize(all);
    std::cout << std::fixed << std::setprecision(2) << std::setw(11) << level << std::setw(10) << summary.count
              << std::setw(10) << failures << std::setw(14) << (elapsed > 0 ? summary.count / elapsed : 0)
              << std::setw(10) << summary.p50 << std::setw(10) << summary.p90 << std::setw(10) << summary.p99
              << std::setw(10) << summary.max << "\n"
              << std::flush;
    // A level that completed no request counts as failed even when no error was recorded, for
    // example when a very short duration ended before any worker started a request.
    if (failures != 0 || summary.count == 0) {
      anyFailure = true;
      std::cerr << "krel bench: concurrency " << level << ": " << failures << " failures"
                << (firstError.empty() ? "" : ", first: " + firstError) << "\n";
    }
    // No worker got a session (no host, a bad library): higher levels would
    // only repeat that.
    if (opened == 0) break;
  }
  return anyFailure ? kExitFailure : kExitSuccess;
}

}  // namespace cli
}  // namespace krel
