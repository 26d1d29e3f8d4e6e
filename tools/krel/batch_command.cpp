// krel batch: one service over every image of a folder.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <filesystem>
#include <iomanip>
#include <iostream>
#include <optional>
#include <sstream>
#include <system_error>

#include "cli_args.h"
#include "commands.h"
#include "image_io.h"
#include "latency_stats.h"
#include "session.h"
#include "video_run.h"

namespace krel {
namespace cli {

namespace {

namespace fs = std::filesystem;

// The help is split in two so that BatchCommand can print the shared service, transport and video
// options between the halves.
const char kBatchHelpHead[] =
    "Usage: krel batch --lib PATH --type TYPE --input-dir DIR [--output-dir DIR]\n"
    "                  [--jobs N] [--config K=V]... [--param K=V]... [--json]\n"
    "                  [--socket PATH]\n"
    "       krel batch --lib PATH --type TYPE (--video FILE | --camera DEVICE)\n"
    "                  [--frames N] [--output-video FILE] [--jobs N] [--json] ...\n"
    "\n"
    "Creates one service and processes every image in DIR (by name order; .png,\n"
    ".jpg, .jpeg, .bmp, .tif, .tiff, .webp), each as one input tensor with its\n"
    "description in \"inputDescription\". With --output-dir, each image also gets\n"
    "an output tensor (\"outputDescription\"), written under the same file name.\n"
    "\n"
    "Prints one line per image on stdout (\"NAME: key=value; ...\", or one JSON\n"
    "object per line with --json) and a summary line at the end:\n"
    "  summary: N images, F failures, per image p50 X ms, p95 Y ms\n"
    "(time per image: read, process and write). Progress goes to stderr: a bar\n"
    "on a terminal, plain lines otherwise.\n"
    "\n"
    "With --jobs N, N connections (each with its own service) work at once, each\n"
    "taking the next image; results and progress still come in name order.\n"
    "\n"
    "With --video or --camera, the frames take the place of the images: N jobs\n"
    "work on consecutive frames, one line per frame in frame order, and\n"
    "--output-video names the annotated video.\n"
    "\n"
    "Options:\n";
// The 1 to 64 range for --jobs is also written in both ParseInteger calls and their error
// messages; change them together.
const char kBatchHelpTail[] =
    "  --input-dir DIR   folder of images\n"
    "  --output-dir DIR  folder for output images (created if missing)\n"
    "  --output-video F  the annotated video (with --video or --camera)\n"
    "  --jobs N          images in flight, on N connections, 1 to 64 (default 1)\n"
    "  --json            JSON lines instead of text\n"
    "  --help            this text\n"
    "\n"
    "Exit codes: 0 every image processed, 1 a failure (host, engine, any image),\n"
    "2 usage error.\n";

// Decides by extension alone, ignoring case, so "A.PNG" matches and the contents are not looked
// at. A file named just ".png" has no extension for std::filesystem and is skipped.
bool IsImageName(const fs::path& path) {
  std::string extension = path.extension().string();
  // The unsigned char parameter matters: std::tolower is undefined for negative values, which a
  // plain char can hold for bytes above 127.
  std::transform(extension.begin(), extension.end(), extension.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  for (const char* known : {".png", ".jpg", ".jpeg", ".bmp", ".tif", ".tiff", ".webp"}) {
    if (extension == known) return true;
  }
  return false;
}

// Progress on stderr: a bar redrawn in place on a terminal, a plain line per
// image otherwise.
class Progress {
 public:
  explicit Progress(size_t total) : total_(total), terminal_(::isatty(STDERR_FILENO) == 1) {}

  // Before writing a result line to stdout that may share the terminal.
  void Clear() {
    // The carriage return goes back to column one and the escape sequence erases to the end of the
    // line. Without this, a result line would be appended to the bar.
    if (terminal_ && drawn_) std::cerr << "\r\033[K" << std::flush;
    drawn_ = false;
  }
  void Step(size_t done, const std::string& name, const std::string& outcome, double milliseconds) {
    if (terminal_) {
      constexpr size_t kWidth = 30;
      // Multiplying before dividing keeps the integer result useful: 3 of 12 gives 3 * 30 / 12 = 7
      // marks, while 3 / 12 first would give 0. done must not exceed total_, or kWidth - filled
      // would wrap around.
      size_t filled = total_ == 0 ? kWidth : done * kWidth / total_;
      std::cerr << "\r\033[K[" << std::string(filled, '#') << std::string(kWidth - filled, '.') << "] " << done << "/"
                << total_ << " " << name << std::flush;
      drawn_ = true;
    } else {
      std::cerr << "[" << done << "/" << total_ << "] " << name << ": " << outcome << " (" << std::fixed
                << std::setprecision(1) << milliseconds << " ms)\n";
    }
  }
  void Finish() { Clear(); }

 private:
  const size_t total_;
  const bool terminal_;
  bool drawn_ = false;
};

// One slot per image, filled by a worker and emptied by the printing thread. An empty failure
// means success, and result is only filled in that case.
struct ImageResult {
  bool done = false;
  std::string failure;
  Context result;
  double milliseconds = 0.0;
};

// Reads, processes and (with an output folder) writes one image on `session`.
ImageResult ProcessImage(Session& session, const ServiceOptions& options, const fs::path& image,
                         bool writeOutputs, const fs::path& outputDir) {
  ImageResult outcome;
  auto start = std::chrono::steady_clock::now();
  // Every later step runs or records its error only while this is still empty, so the first
  // failure is the one reported.
  std::string& failure = outcome.failure;
  StatusOr<client::ImageTensor> input = LoadImageFile(image.string());
  if (!input.ok()) {
    failure = input.status().ToString();
  } else {
    // Stays empty without an output folder; then no output description and no output region are
    // passed on.
    std::optional<client::ImageTensor> output;
    if (writeOutputs) {
      // The output takes the input's width and height but is BGR888 whatever format the input has.
      // The size is read here, before the input is moved into the list below.
      StatusOr<client::ImageTensor> made =
          client::AllocateImage(input.value().record.width, input.value().record.height, PixelFormat::BGR888);
      if (made.ok()) {
        output = std::move(made).value();
      } else {
        failure = made.status().ToString();
      }
    }
    std::vector<client::ImageTensor> inputs;
    inputs.push_back(std::move(input).value());
    // This also runs when the allocation above failed, so its status is looked at only if failure
    // is still empty.
    StatusOr<Context> parameters = WithDescriptions(options.parameters, inputs, output ? &*output : nullptr);
    if (failure.empty() && !parameters.ok()) failure = parameters.status().ToString();
    if (failure.empty()) {
      client::RegionList outputRegions;
      if (output) outputRegions.push_back(output->region);
      StatusOr<Context> processed =
          session.Client().Process(session.Id(), parameters.value(), {inputs[0].region}, outputRegions);
      if (processed.ok()) {
        outcome.result = std::move(processed).value();
      } else {
        failure = processed.status().ToString();
      }
    }
    if (failure.empty() && output) {
      Status saved = SaveImageFile(*output, (outputDir / image.filename()).string());
      if (!saved.ok()) failure = saved.ToString();
    }
  }
  // Taken on success and failure alike, so a failed image also carries the time it used up.
  outcome.milliseconds = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  return outcome;
}

// Gives, for example, "a.png: k=v; k2=v2"; an empty map leaves just "a.png:".
std::string TextLine(const std::string& name, const Context& context) {
  std::ostringstream line;
  line << name << ":";
  bool first = true;
  for (const auto& entry : context.paramMap) {
    line << (first ? " " : "; ") << Readable(entry.first) << "=" << Readable(entry.second);
    first = false;
  }
  return line.str();
}

// krel batch over a video or camera: --jobs sessions on consecutive frames.
int BatchVideoCommand(const ParsedArgs& parsed, const ServiceOptions& options) {
  VideoRunOptions video;
  video.command = "batch";
  Status read = ReadVideoOptions(parsed, video);
  if (!read.ok()) return UsageError("batch", read.message());
  if (!WantsVideo(parsed)) return UsageError("batch", "--output-video needs --video or --camera");
  if (parsed.Has("input-dir") || parsed.Has("output-dir")) {
    return UsageError("batch", "--input-dir and --output-dir do not go with --video or --camera");
  }
  if (parsed.Has("output-video") && parsed.Get("output-video").empty()) {
    return UsageError("batch", "--output-video needs a file name");
  }
  long long jobs = 1;
  if (parsed.Has("jobs") && !ParseInteger(parsed.Get("jobs"), 1, 64, jobs)) {
    return UsageError("batch", "--jobs needs a whole number from 1 to 64");
  }
  // The range check leaves 1 to 64, so the cast to an unsigned type loses nothing.
  video.jobs = static_cast<size_t>(jobs);
  video.outputVideo = parsed.Get("output-video");
  video.json = parsed.Has("json");
  return RunVideo(video, options);
}

}  // namespace

// Works in stages: check the arguments, list the images, open the sessions, run one worker thread
// per session, and print on the calling thread. Everything that can return early for a usage,
// folder or connection error comes before the first thread starts.
int BatchCommand(const std::vector<std::string>& args) {
  std::vector<OptionSpec> specs = ServiceOptionSpecs();
  // The false marks an option that takes no value.
  specs.insert(specs.end(), {{"input-dir"}, {"output-dir"}, {"jobs"}, {"json", false}, {"help", false}});
  specs.push_back({"output-video"});
  for (const OptionSpec& spec : VideoOptionSpecs()) specs.push_back(spec);
  ParsedArgs parsed;
  Status usage = ParseArgs(args, specs, parsed);
  if (!usage.ok()) return UsageError("batch", usage.message());
  // Tested before the required options are read, so "krel batch --help" works without --lib or
  // --type.
  if (parsed.Has("help")) {
    std::cout << kBatchHelpHead << kServiceOptionsHelp << kTransportOptionsHelp << kVideoOptionsHelp << kBatchHelpTail;
    return kExitSuccess;
  }
  if (!parsed.Positionals().empty()) {
    return UsageError("batch", "unexpected argument '" + parsed.Positionals()[0] + "'");
  }
  ServiceOptions options;
  Status read = ReadServiceOptions(parsed, options);
  if (!read.ok()) return UsageError("batch", read.message());
  // Has to come before the --input-dir check, because a video run has no image folder.
  if (WantsVideo(parsed) || parsed.Has("frames") || parsed.Has("output-video")) {
    return BatchVideoCommand(parsed, options);
  }
  if (parsed.Get("input-dir").empty()) return UsageError("batch", "--input-dir DIR is required");
  const fs::path inputDir = parsed.Get("input-dir");
  const bool writeOutputs = parsed.Has("output-dir");
  const fs::path outputDir = parsed.Get("output-dir");
  if (writeOutputs && outputDir.empty()) return UsageError("batch", "--output-dir needs a folder");
  const bool json = parsed.Has("json");
  long long jobs = 1;
  if (parsed.Has("jobs") && !ParseInteger(parsed.Get("jobs"), 1, 64, jobs)) {
    return UsageError("batch", "--jobs needs a whole number from 1 to 64");
  }

  std::error_code error;
  std::vector<fs::path> images;
  // The error_code overloads are used because a plain ++ would throw. Subfolders are not entered,
  // and a folder named "x.png" is left out because it is not a regular file.
  for (fs::directory_iterator it(inputDir, error), end; !error && it != end; it.increment(error)) {
    if (it->is_regular_file(error) && IsImageName(it->path())) images.push_back(it->path());
  }
  if (error) {
    std::cerr << "krel batch: " << inputDir.string() << ": " << error.message() << "\n";
    return kExitFailure;
  }
  // Directory iteration has no specified order; sorting here is what gives results their name
  // order, since they are printed by index.
  std::sort(images.begin(), images.end());
  if (images.empty()) {
    std::cerr << "krel batch: no images in " << inputDir.string() << "\n";
    return kExitFailure;
  }
  // create_directories returns false without an error when the folder already exists, so only
  // false together with an error is a failure.
  if (writeOutputs && !fs::create_directories(outputDir, error) && error) {
    std::cerr << "krel batch: " << outputDir.string() << ": " << error.message() << "\n";
    return kExitFailure;
  }

  // Declared before the sessions, so it is destroyed after them on every return path.
  StatusOr<ServiceHost> host = ServiceHost::Prepare(options.transport, options.libraryPath, options.socketPath);
  if (!host.ok()) {
    std::cerr << "krel batch: " << host.status().ToString() << "\n";
    return kExitFailure;
  }
  // One session per job, each on its own connection; fewer when there are
  // fewer images.
  std::vector<Session> sessions;
  // With --jobs 8 and 3 images, 3 sessions are opened; an eighth would never get an image.
  const size_t sessionCount = std::min(static_cast<size_t>(jobs), images.size());
  for (size_t i = 0; i < sessionCount; ++i) {
    StatusOr<Session> opened = Session::Open(options);
    if (!opened.ok()) {
      std::cerr << "krel batch: " << opened.status().ToString() << "\n";
      return kExitFailure;
    }
    sessions.push_back(std::move(opened).value());
  }

  // Started after the sessions are open, so the total leaves out the time spent connecting.
  const auto batchStart = std::chrono::steady_clock::now();
  // Workers take the next image and store its result; this thread prints the
  // results in name order as they complete.
  std::vector<ImageResult> results(images.size());
  std::mutex mutex;
  std::condition_variable completed;
  std::atomic<size_t> next{0};
  std::vector<std::thread> workers;
  for (Session& session : sessions) {
    // The pointer is copied into each thread, so sessions must not grow or be moved until the
    // workers are joined.
    workers.emplace_back([&, sessionPtr = &session] {
      // The atomic increment hands out each index once. With 3 images and 2 workers, 0, 1 and 2
      // are processed, and 3 and 4 end the two loops.
      for (size_t i = next++; i < images.size(); i = next++) {
        // Runs without the lock, so images are processed in parallel; the mutex is held only while
        // the result is stored.
        ImageResult outcome = ProcessImage(*sessionPtr, options, images[i], writeOutputs, outputDir);
        std::lock_guard<std::mutex> lock(mutex);
        results[i] = std::move(outcome);
        // Set after the move, because the assignment copies the false that outcome.done still has.
        results[i].done = true;
        completed.notify_all();
      }
    });
  }

  Progress progress(images.size());
  std::vector<double> milliseconds;
  size_t failures = 0;
  for (size_t i = 0; i < images.size(); ++i) {
    ImageResult outcome;
    {
      std::unique_lock<std::mutex> lock(mutex);
      // The condition is tested before sleeping, so a result that finished early is taken at once.
      // If image 1 finishes before image 0, it waits in its slot until image 0 is printed.
      completed.wait(lock, [&] { return results[i].done; });
      // Moving the result out lets the slow printing below happen without holding the lock.
      outcome = std::move(results[i]);
    }
    const std::string name = images[i].filename().string();
    const std::string& failure = outcome.failure;
    const Context& result = outcome.result;
    const double elapsed = outcome.milliseconds;
    // Failed images count towards the percentiles too.
    milliseconds.push_back(elapsed);
    if (!failure.empty()) ++failures;

    // The order is erase the bar, write and flush the result, then redraw the bar. Without the
    // flush, a buffered stdout line could land after the new bar on a shared terminal.
    progress.Clear();
    if (json) {
      std::cout << "{\"image\": " << JsonString(name) << ", \"ok\": " << (failure.empty() ? "true" : "false");
      if (failure.empty()) {
        std::cout << ", \"output\": " << ContextJson(result);
      } else {
        std::cout << ", \"error\": " << JsonString(failure);
      }
      std::cout << "}\n";
    } else {
      std::cout << (failure.empty() ? TextLine(name, result) : name + ": FAILED " + failure) << "\n";
    }
    std::cout << std::flush;
    progress.Step(i + 1, name, failure.empty() ? "ok" : "failed", elapsed);
  }
  // All results have been collected by now, so the workers only need to run out of indexes.
  // Joining is still required: destroying a joinable std::thread ends the program.
  for (std::thread& worker : workers) worker.join();
  // Elapsed time for the whole batch; with several jobs it can be well below the sum of the times
  // per image.
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - batchStart).count();
  progress.Finish();
  std::cerr << std::fixed << std::setprecision(3) << "krel batch: " << images.size() << " images in " << seconds
            << " s with " << sessions.size() << (sessions.size() == 1 ? " job\n" : " jobs\n");

  // There is at least one time here, because an empty folder returned earlier.
  LatencySummary summary = Summarize(milliseconds);
  if (json) {
    std::cout << std::fixed << std::setprecision(3) << "{\"summary\": {\"images\": " << images.size()
              << ", \"failures\": " << failures << ", \"p50_ms\": " << summary.p50 << ", \"p95_ms\": " << summary.p95
              << "}}\n";
  } else {
    std::cout << std::fixed << std::setprecision(2) << "summary: " << images.size()
              << (images.size() == 1 ? " image, " : " images, ") << failures
              << (failures == 1 ? " failure" : " failures") << ", per image p50 " << summary.p50 << " ms, p95 "
              << summary.p95 << " ms\n";
  }
  // Sessions are closed only after the join, when no worker uses them. A failed close makes the
  // exit code a failure even if every image succeeded.
  for (Session& session : sessions) {
    Status closed = session.Close();
    if (!closed.ok()) {
      std::cerr << "krel batch: " << closed.ToString() << "\n";
      return kExitFailure;
    }
  }
  // One failed image is enough for a failure code, although the remaining images were still
  // processed and printed.
  return failures == 0 ? kExitSuccess : kExitFailure;
}

}  // namespace cli
}  // namespace krel
