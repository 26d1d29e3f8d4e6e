// krel run: init, process (once or --repeat N times), destroy, in one session.
#include <chrono>
#include <iomanip>
#include <iostream>
#include <optional>

#include "cli_args.h"
#include "commands.h"
#include "image_io.h"
#include "latency_stats.h"
#include "output_check.h"
#include "session.h"
#include "video_run.h"

namespace krel {
namespace cli {

namespace {

// The help is split in two because the service, transport and video option texts, kept with their
// own code, are printed between head and tail.
const char kRunHelpHead[] =
    "Usage: krel run --lib PATH --type TYPE [--config K=V]... [--param K=V]...\n"
    "                [--input IMAGE]... [--output IMAGE] [--repeat N] [--json] [--socket PATH]\n"
    "       krel run --lib PATH --type TYPE (--video FILE | --camera DEVICE) [--frames N]\n"
    "                [--output VIDEO] [--config K=V]... [--param K=V]... [--json]\n"
    "\n"
    "Creates one service in a running krel-host, processes once (or N times) and\n"
    "destroys the service; prints the output Context of the last process as\n"
    "\"key: value\" lines, or as one JSON object with --json.\n"
    "\n"
    "Images (PNG, JPEG, ...) are read as BGR888 and passed as input tensors, in\n"
    "order; their description goes in the parameter \"inputDescription\". With\n"
    "--output, an output tensor of the first input's size (BGR888) is passed too,\n"
    "its description in \"outputDescription\", and written to IMAGE afterwards (the\n"
    "format follows the extension).\n"
    "\n"
    "With --video or --camera, every frame is one process call (BGR888, in a few\n"
    "regions reused frame after frame), one result line per frame; --output then\n"
    "names the annotated video (Motion JPEG in AVI, or MPEG-4 for .mp4).\n"
    "\n"
    "Options:\n";
const char kRunHelpTail[] =
    "  --input IMAGE     an input image; repeatable\n"
    "  --output IMAGE    where to write the output image (or video)\n"
    "  --repeat N        process N times (1 to 1000000, default 1); timing on stderr\n"
    "  --json            print the output Context as JSON\n"
    "  --help            this text\n"
    "\n"
    "Exit codes: 0 success, 1 failure (host, engine, files), 2 usage error.\n";

// krel run over a video or camera: one session, frame after frame.
int RunVideoCommand(const ParsedArgs& parsed, const ServiceOptions& options) {
  // Video options are read before the conflicts below are tested, so a bad video option is the
  // error reported first.
  VideoRunOptions video;
  Status read = ReadVideoOptions(parsed, video);
  if (!read.ok()) return UsageError("run", read.message());
  // A video takes its images from the frames and makes one call for each, which leaves no place
  // for input images or a repeat count.
  if (parsed.Has("input") || parsed.Has("repeat")) {
    return UsageError("run", "--input and --repeat do not go with --video or --camera");
  }
  if (parsed.Has("output") && parsed.Get("output").empty()) return UsageError("run", "--output needs a file name");
  video.outputVideo = parsed.Get("output");
  video.json = parsed.Has("json");
  return RunVideo(video, options);
}

}  // namespace

// Works in stages: parse, check files and host, load images, open the session, process, close,
// save, print. What can fail without the engine comes before the session, so a bad argument or
// unreadable image creates no service. Usage errors go through UsageError; later failures print a
// message and return kExitFailure.
int RunCommand(const std::vector<std::string>& args) {
  std::vector<OptionSpec> specs = ServiceOptionSpecs();
  specs.insert(specs.end(), {{"input", true, true}, {"output"}, {"repeat"}, {"json", false}, {"help", false}});
  for (const OptionSpec& spec : VideoOptionSpecs()) specs.push_back(spec);
  ParsedArgs parsed;
  Status usage = ParseArgs(args, specs, parsed);
  if (!usage.ok()) return UsageError("run", usage.message());
  // Tested before the service options are read, so "krel run --help" works without --lib and
  // --type.
  if (parsed.Has("help")) {
    std::cout << kRunHelpHead << kServiceOptionsHelp << kTransportOptionsHelp << kVideoOptionsHelp << kRunHelpTail;
    return kExitSuccess;
  }
  if (!parsed.Positionals().empty()) return UsageError("run", "unexpected argument '" + parsed.Positionals()[0] + "'");
  ServiceOptions options;
  Status read = ReadServiceOptions(parsed, options);
  if (!read.ok()) return UsageError("run", read.message());
  // --frames alone also takes the video path, so it is not silently ignored in an image run.
  if (WantsVideo(parsed) || parsed.Has("frames")) return RunVideoCommand(parsed, options);
  long long repeat = 1;
  // repeat stays 1 when the option is absent; 0 and 1000001 are both refused.
  if (parsed.Has("repeat") && !ParseInteger(parsed.Get("repeat"), 1, 1000000, repeat)) {
    return UsageError("run", "--repeat needs a whole number from 1 to 1000000");
  }
  const std::vector<std::string> inputPaths = parsed.GetAll("input");
  const std::string outputPath = parsed.Get("output");
  if (parsed.Has("output") && inputPaths.empty()) {
    return UsageError("run", "--output needs an --input to take its size from");
  }
  // Further down an empty outputPath means that no output was asked for, so an explicitly empty
  // name has to be refused here.
  if (parsed.Has("output") && outputPath.empty()) return UsageError("run", "--output needs a file name");
  const bool json = parsed.Has("json");
  if (!outputPath.empty()) {
    Status writable = CheckOutputImagePath(outputPath);
    if (!writable.ok()) {
      std::cerr << "krel run: " << writable.message() << "\n";
      return kExitFailure;
    }
  }
  // May replace options.socketPath with the private host's socket, so it must run before
  // Session::Open reads it. Locals are destroyed in reverse order: being declared before the
  // session, the host outlives it, and the service can still be destroyed on an early return.
  StatusOr<ServiceHost> host = ServiceHost::Prepare(options.transport, options.libraryPath, options.socketPath);
  if (!host.ok()) {
    std::cerr << "krel run: " << host.status().ToString() << "\n";
    return kExitFailure;
  }

  std::vector<client::ImageTensor> inputs;
  for (const std::string& path : inputPaths) {
    StatusOr<client::ImageTensor> image = LoadImageFile(path);
    if (!image.ok()) {
      std::cerr << "krel run: " << image.status().ToString() << "\n";
      return kExitFailure;
    }
    inputs.push_back(std::move(image).value());
  }
  std::optional<client::ImageTensor> output;
  if (!outputPath.empty()) {
    // inputs[0] exists because --output without --input was refused above. With inputs of 640x480
    // and 320x240 the output is 640x480: only the first one counts.
    StatusOr<client::ImageTensor> image =
        client::AllocateImage(inputs[0].record.width, inputs[0].record.height, PixelFormat::BGR888);
    if (!image.ok()) {
      std::cerr << "krel run: output image: " << image.status().ToString() << "\n";
      return kExitFailure;
    }
    output = std::move(image).value();
  }
  // Built once, since the images and their descriptions stay the same for every repetition.
  StatusOr<Context> parameters = WithDescriptions(options.parameters, inputs, output ? &*output : nullptr);
  if (!parameters.ok()) {
    std::cerr << "krel run: " << parameters.status().ToString() << "\n";
    return kExitFailure;
  }

  StatusOr<Session> opened = Session::Open(options);
  if (!opened.ok()) {
    std::cerr << "krel run: " << opened.status().ToString() << "\n";
    return kExitFailure;
  }
  // The moved-from session is left with id 0, so its destructor does not destroy the service that
  // this one now holds.
  Session session = std::move(opened).value();
  client::RegionList inputRegions;
  // Regions are listed in the order of the input paths, the same order in which WithDescriptions
  // lists their records.
  for (const client::ImageTensor& input : inputs) inputRegions.push_back(input.region);
  client::RegionList outputRegions;
  if (output) outputRegions.push_back(output->region);

  Context result;
  std::vector<double> milliseconds;
  for (long long i = 0; i < repeat; ++i) {
    // The clock covers the Process call alone, not loading, Init or Destroy. steady_clock keeps a
    // change of the system time out of the figures.
    auto start = std::chrono::steady_clock::now();
    StatusOr<Context> processed =
        session.Client().Process(session.Id(), parameters.value(), inputRegions, outputRegions);
    milliseconds.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    if (!processed.ok()) {
      std::cerr << "krel run: " << processed.status().ToString() << "\n";
      // The session's destructor still destroys the service on this path.
      return kExitFailure;
    }
    // Each round replaces the previous result, so only the last Context is printed.
    result = std::move(processed).value();
  }
  // Closed explicitly so that a failed destroy gives a failing exit code; the destructor could
  // only print it.
  Status closed = session.Close();
  if (!closed.ok()) {
    std::cerr << "krel run: " << closed.ToString() << "\n";
    return kExitFailure;
  }
  // All repetitions were given the same output region, so one image is written however large the
  // repeat count is.
  if (output) {
    Status saved = SaveImageFile(*output, outputPath);
    if (!saved.ok()) {
      std::cerr << "krel run: " << saved.ToString() << "\n";
      return kExitFailure;
    }
  }
  // Printed after closing and saving have succeeded, so a failed run leaves no result on standard
  // output.
  PrintContext(result, json, std::cout);
  // Timing goes to standard error and keeps standard output parseable with --json. With 4 samples
  // p50 is the 2nd smallest (ceil(0.50 * 4) = 2) and p95 the largest (ceil(0.95 * 4) = 4).
  if (repeat > 1) {
    LatencySummary summary = Summarize(milliseconds);
    std::cerr << std::fixed << std::setprecision(2) << "processed " << summary.count << " times: p50 " << summary.p50
              << " ms, p95 " << summary.p95 << " ms, max " << summary.max << " ms\n";
  }
  return kExitSuccess;
}

}  // namespace cli
}  // namespace krel
