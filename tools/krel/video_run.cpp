/*
 * Runs a video through the engine with three kinds of thread around one Pipeline: Decode fills
 * ring slots and queues them, a ProcessFrames thread per session takes them and stores results,
 * and RunVideo's own thread collects the results by frame number, prints and writes them and
 * returns the slots. Slots are what holds the decoder back: it waits for a free one, and only the
 * printer frees those that were queued. Ending early starts at the decoder: an interrupt, a lost
 * connection or a failed write makes it stop, the queue drains, and Result then reports the end.
 */
#include "video_run.h"

#include <signal.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <iomanip>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <thread>
#include <utility>

#include "commands.h"
#include "frame_ring.h"
#include "krel/platform/mutex.h"
#include "krel/platform/thread_annotations.h"
#include "latency_stats.h"
#include "video_source.h"

namespace krel {
namespace cli {

const char kVideoOptionsHelp[] =
    "  --video FILE      a video file instead of images: every frame is processed,\n"
    "                    one result line per frame (\"frame N: ...\", JSON with --json)\n"
    "  --camera DEVICE   frames of a camera (/dev/videoN or its index) instead;\n"
    "                    Ctrl-C ends the run cleanly\n"
    "  --frames N        at most N frames of the video or camera\n";

std::vector<OptionSpec> VideoOptionSpecs() { return {{"video"}, {"camera"}, {"frames"}}; }

bool WantsVideo(const ParsedArgs& parsed) { return parsed.Has("video") || parsed.Has("camera"); }

Status ReadVideoOptions(const ParsedArgs& parsed, VideoRunOptions& options) {
  if (parsed.Has("video") && parsed.Has("camera")) {
    return Status(StatusCode::kInvalidArgument, "--video and --camera exclude each other");
  }
  options.video = parsed.Get("video");
  options.camera = parsed.Get("camera");
  if (parsed.Has("video") && options.video.empty()) return Status(StatusCode::kInvalidArgument, "--video needs a file");
  if (parsed.Has("camera") && options.camera.empty()) {
    return Status(StatusCode::kInvalidArgument, "--camera needs a device");
  }
  // The lower bound is 1, so 0 stays free to mean no limit, the default when --frames is absent.
  if (parsed.Has("frames") && !ParseInteger(parsed.Get("frames"), 1, 1000000000, options.maxFrames)) {
    return Status(StatusCode::kInvalidArgument, "--frames needs a whole number from 1 to 1000000000");
  }
  if (parsed.Has("frames") && !WantsVideo(parsed)) {
    return Status(StatusCode::kInvalidArgument, "--frames needs --video or --camera");
  }
  return Status();
}

namespace {

// Set by SIGINT during a run: the decoder stops taking frames, the frames in
// flight finish and the output video is closed properly.
std::atomic<bool> g_interrupted{false};

// Does nothing but the atomic store, since little else is allowed inside a signal handler; Decode
// looks at the flag before it starts on a frame.
extern "C" void OnInterrupt(int) { g_interrupted.store(true); }

// Installs OnInterrupt for its scope and puts the previous handler back.
class InterruptScope {
 public:
  InterruptScope() {
    g_interrupted.store(false);
    struct sigaction action {};
    action.sa_handler = OnInterrupt;
    sigemptyset(&action.sa_mask);
    installed_ = ::sigaction(SIGINT, &action, &previous_) == 0;
  }
  ~InterruptScope() {
    // previous_ holds the old handler only if the install succeeded.
    if (installed_) ::sigaction(SIGINT, &previous_, nullptr);
  }
  InterruptScope(const InterruptScope&) = delete;
  InterruptScope& operator=(const InterruptScope&) = delete;

 private:
  struct sigaction previous_ {};
  bool installed_ = false;
};

struct FrameWork {
  size_t frame = 0;
  size_t slot = 0;
};

// A result carries its slot along, because the slot is released only after the printer is done
// with its output.
struct FrameResult {
  size_t slot = 0;
  std::string failure;  // empty: processed
  Context output;
  double milliseconds = 0;
};

// What the decoder, the jobs and the printer share.
class Pipeline {
 public:
  // The decoder's side.
  bool Stopping() KREL_EXCLUDES(mutex_) {
    MutexLock lock(&mutex_);
    return stopping_;
  }
  void Push(FrameWork work) KREL_EXCLUDES(mutex_) {
    MutexLock lock(&mutex_);
    queue_.push_back(work);
    // Frames are pushed in order from 0 without gaps, so this count is also the number of the
    // first frame that has not been queued.
    ++decoded_;
    // Jobs and the printer wait on the same condition, so all are woken: a single signal could
    // reach the printer while an idle job sleeps on.
    changed_.SignalAll();
  }
  void FinishDecoding(std::string failure) KREL_EXCLUDES(mutex_) {
    MutexLock lock(&mutex_);
    decodeFailure_ = std::move(failure);
    decodingDone_ = true;
    changed_.SignalAll();
  }

  // A job's side: the next frame, or nothing once every frame is taken.
  std::optional<FrameWork> Take() KREL_EXCLUDES(mutex_) {
    MutexLock lock(&mutex_);
    while (queue_.empty() && !decodingDone_) changed_.Wait(&mutex_);
    // Tested after the wait: a queue that still holds frames is emptied even when decoding is
    // done, so decoded frames are not lost.
    if (queue_.empty()) return std::nullopt;
    FrameWork work = queue_.front();
    queue_.pop_front();
    return work;
  }
  void Complete(size_t frame, FrameResult result) KREL_EXCLUDES(mutex_) {
    MutexLock lock(&mutex_);
    // Jobs may finish out of order; the map holds frame 6 until the printer has had frame 5.
    results_[frame] = std::move(result);
    changed_.SignalAll();
  }

  // The printer's side: the result of `frame`, or nothing when the video
  // ended before it.
  std::optional<FrameResult> Result(size_t frame) KREL_EXCLUDES(mutex_) {
    // With 5 frames decoded and decoding done, frame 4 is waited for if a job still has it, and
    // frame 5 returns nothing. Without the decodingDone_ test, a slow decoder would look like the
    // end of the video.
    MutexLock lock(&mutex_);
    while (results_.count(frame) == 0 && !(decodingDone_ && frame >= decoded_)) changed_.Wait(&mutex_);
    auto it = results_.find(frame);
    if (it == results_.end()) return std::nullopt;
    FrameResult result = std::move(it->second);
    // Handed out once: asking for the same frame again would wait for a result that does not come.
    results_.erase(it);
    return result;
  }
  void Stop() KREL_EXCLUDES(mutex_) {
    MutexLock lock(&mutex_);
    // Needs no signal: no thread waits for this flag, the decoder polls it between frames.
    stopping_ = true;
  }
  std::string DecodeFailure() KREL_EXCLUDES(mutex_) {
    MutexLock lock(&mutex_);
    return decodeFailure_;
  }

 private:
  Mutex mutex_;
  CondVar changed_;  // a frame was queued or completed, or decoding ended
  std::deque<FrameWork> queue_ KREL_GUARDED_BY(mutex_);
  size_t decoded_ KREL_GUARDED_BY(mutex_) = 0;
  bool decodingDone_ KREL_GUARDED_BY(mutex_) = false;
  bool stopping_ KREL_GUARDED_BY(mutex_) = false;
  std::string decodeFailure_ KREL_GUARDED_BY(mutex_);
  std::map<size_t, FrameResult> results_ KREL_GUARDED_BY(mutex_);
};

void Decode(VideoSource& source, FrameRing& ring, Pipeline& pipeline, long long maxFrames) {
  std::string failure;
  for (size_t frame = 0; maxFrames == 0 || frame < static_cast<size_t>(maxFrames); ++frame) {
    if (g_interrupted.load() || pipeline.Stopping()) break;
    // Waits while the slots are all in use, which bounds the memory; the stop flags are looked at
    // again only on the next round.
    const size_t slot = ring.Acquire();
    StatusOr<bool> decoded = source.Next(ring.Slot(slot).input);
    if (!decoded.ok() || !decoded.value()) {
      // The slot was not queued, so no other thread would give it back.
      ring.Release(slot);
      if (!decoded.ok()) failure = decoded.status().ToString();
      break;
    }
    pipeline.Push(FrameWork{frame, slot});
  }
  // Reached on every way out of the loop. Take and Result wait for this, so leaving it out would
  // hang the jobs and the printer.
  pipeline.FinishDecoding(std::move(failure));
}

// One thread per session runs this, so the frames of one session go one after another and
// concurrency comes from the number of sessions. The slot is not released here, as the printer may
// still need its output.
void ProcessFrames(Session& session, const Context& parameters, FrameRing& ring, Pipeline& pipeline) {
  for (std::optional<FrameWork> work = pipeline.Take(); work.has_value(); work = pipeline.Take()) {
    FrameSlot& slot = ring.Slot(work->slot);
    client::RegionList outputs;
    if (slot.output.has_value()) outputs.push_back(slot.output->region);
    FrameResult result;
    result.slot = work->slot;
    const auto start = std::chrono::steady_clock::now();
    StatusOr<Context> processed = session.Client().Process(session.Id(), parameters, {slot.input.region}, outputs);
    result.milliseconds = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    if (processed.ok()) {
      result.output = std::move(processed).value();
    } else {
      result.failure = processed.status().ToString();
      // Without its connection no later frame can succeed either.
      if (!session.Client().Connected()) pipeline.Stop();
    }
    // Done for failures too: the printer waits for this frame number before it goes on to the
    // next.
    pipeline.Complete(work->frame, std::move(result));
  }
}

// Gives "frame 3: a=1; b=2" or "frame 3: FAILED ..." as text, and {"frame": 3, "ok": true,
// "output": {...}} as JSON, where a failure has "error" in place of "output".
std::string FrameLine(size_t frame, const FrameResult& result, bool json) {
  std::ostringstream line;
  if (json) {
    line << "{\"frame\": " << frame << ", \"ok\": " << (result.failure.empty() ? "true" : "false");
    if (result.failure.empty()) {
      line << ", \"output\": " << ContextJson(result.output);
    } else {
      line << ", \"error\": " << JsonString(result.failure);
    }
    line << "}";
    return line.str();
  }
  line << "frame " << frame << ":";
  if (!result.failure.empty()) {
    line << " FAILED " << result.failure;
    return line.str();
  }
  bool first = true;
  for (const auto& entry : result.output.paramMap) {
    line << (first ? " " : "; ") << Readable(entry.first) << "=" << Readable(entry.second);
    first = false;
  }
  return line.str();
}

}  // namespace

// Set-up that can fail with a message comes before the first thread starts, so the early returns
// have no thread to join and leave the clean-up to destructors. video.jobs has to be at least 1,
// or no thread would take the queued frames.
int RunVideo(const VideoRunOptions& video, const ServiceOptions& options) {
  const std::string prefix = std::string("krel ") + video.command + ": ";
  // The library check and, with --private-host, the host of this run, as for
  // still images; its socket replaces the one of the options.
  ServiceOptions service = options;
  StatusOr<ServiceHost> host = ServiceHost::Prepare(service.transport, service.libraryPath, service.socketPath);
  if (!host.ok()) {
    std::cerr << prefix << host.status().ToString() << "\n";
    return kExitFailure;
  }
  StatusOr<std::unique_ptr<VideoSource>> opened =
      video.camera.empty() ? VideoSource::OpenFile(video.video) : VideoSource::OpenCamera(video.camera);
  if (!opened.ok()) {
    std::cerr << prefix << opened.status().ToString() << "\n";
    return kExitFailure;
  }
  std::unique_ptr<VideoSource> source = std::move(opened).value();
  const bool withOutput = !video.outputVideo.empty();
  std::unique_ptr<VideoSink> sink;
  if (withOutput) {
    // The source is opened first because the output video takes over its size and frame rate.
    StatusOr<std::unique_ptr<VideoSink>> made =
        VideoSink::Open(video.outputVideo, source->Width(), source->Height(), source->Fps());
    if (!made.ok()) {
      std::cerr << prefix << made.status().ToString() << "\n";
      return kExitFailure;
    }
    sink = std::move(made).value();
  }
  // One slot per job in flight and one the decoder fills meanwhile.
  StatusOr<std::unique_ptr<FrameRing>> madeRing =
      FrameRing::Create(video.jobs + 1, source->Width(), source->Height(), withOutput);
  if (!madeRing.ok()) {
    std::cerr << prefix << "frame regions: " << madeRing.status().ToString() << "\n";
    return kExitFailure;
  }
  std::unique_ptr<FrameRing> ring = std::move(madeRing).value();

  // Every slot has the same geometry, hence the same descriptions.
  Context parameters = service.parameters;
  StatusOr<std::string> description = client::BuildImageDescription({ring->Slot(0).input.record});
  if (!description.ok()) {
    std::cerr << prefix << description.status().ToString() << "\n";
    return kExitFailure;
  }
  parameters.paramMap[client::kInputDescriptionKey] = std::move(description).value();
  if (withOutput) parameters.paramMap[client::kOutputDescriptionKey] = ring->Slot(0).output->description;

  // Filled completely before the jobs start: they hold references into the vector, which growing
  // it could break.
  std::vector<Session> sessions;
  for (size_t i = 0; i < video.jobs; ++i) {
    StatusOr<Session> session = Session::Open(service);
    if (!session.ok()) {
      std::cerr << prefix << session.status().ToString() << "\n";
      return kExitFailure;
    }
    sessions.push_back(std::move(session).value());
  }

  InterruptScope interrupts;
  const auto start = std::chrono::steady_clock::now();
  Pipeline pipeline;
  std::thread decoder(Decode, std::ref(*source), std::ref(*ring), std::ref(pipeline), video.maxFrames);
  std::vector<std::thread> jobs;
  for (Session& session : sessions) {
    jobs.emplace_back(ProcessFrames, std::ref(session), std::cref(parameters), std::ref(*ring), std::ref(pipeline));
  }

  std::vector<double> milliseconds;
  size_t failures = 0;
  std::string writeFailure;
  size_t frames = 0;
  // Asks for frames strictly in order, so the lines are ordered however the jobs finish. It has to
  // run until Result returns nothing, since the queued slots are released here.
  for (std::optional<FrameResult> result = pipeline.Result(frames); result.has_value();
       result = pipeline.Result(frames)) {
    if (!result->failure.empty()) ++failures;
    milliseconds.push_back(result->milliseconds);
    std::cout << FrameLine(frames, *result, video.json) << "\n" << std::flush;
    // After the first failed write no more are tried, but the loop goes on, so that frames in
    // flight are still printed and their slots returned.
    if (sink != nullptr && writeFailure.empty()) {
      Status written = sink->Write(*ring->Slot(result->slot).output);
      if (!written.ok()) {
        writeFailure = written.ToString();
        pipeline.Stop();
      }
    }
    // The last step for a slot: from here on the decoder may refill it, so its output must have
    // been written by then.
    ring->Release(result->slot);
    ++frames;
  }
  // Result returned nothing, so decoding has ended and the queue is empty; the joins wait only for
  // the threads to return.
  decoder.join();
  for (std::thread& job : jobs) job.join();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

  int exitCode = failures == 0 ? kExitSuccess : kExitFailure;
  const std::string decodeFailure = pipeline.DecodeFailure();
  if (!decodeFailure.empty()) {
    std::cerr << prefix << decodeFailure << "\n";
    exitCode = kExitFailure;
  }
  if (sink != nullptr) {
    Status closed = sink->Close();
    if (writeFailure.empty() && !closed.ok()) writeFailure = closed.ToString();
  }
  if (!writeFailure.empty()) {
    std::cerr << prefix << writeFailure << "\n";
    exitCode = kExitFailure;
  }
  std::cerr << std::fixed << std::setprecision(3) << prefix << frames << (frames == 1 ? " frame" : " frames") << " in "
            << seconds << " s with " << sessions.size() << (sessions.size() == 1 ? " job, " : " jobs, ") << ring->Size()
            << " frame regions" << (g_interrupted.load() ? " (interrupted)" : "") << "\n";
  LatencySummary summary = Summarize(milliseconds);
  if (video.json) {
    std::cout << std::fixed << std::setprecision(3) << "{\"summary\": {\"frames\": " << frames
              << ", \"failures\": " << failures << ", \"p50_ms\": " << summary.p50 << ", \"p95_ms\": " << summary.p95
              << "}}\n";
  } else {
    std::cout << std::fixed << std::setprecision(2) << "summary: " << frames << (frames == 1 ? " frame, " : " frames, ")
              << failures << (failures == 1 ? " failure" : " failures") << ", per frame p50 " << summary.p50
              << " ms, p95 " << summary.p95 << " ms\n";
  }
  // Closed explicitly so that a failure counts in the exit code; the destructor could only report
  // it.
  for (Session& session : sessions) {
    Status closed = session.Close();
    if (!closed.ok()) {
      std::cerr << prefix << closed.ToString() << "\n";
      exitCode = kExitFailure;
    }
  }
  // A run without a single frame, such as one interrupted before the first, counts as a failure.
  if (frames == 0 && exitCode == kExitSuccess) exitCode = kExitFailure;
  return exitCode;
}

}  // namespace cli
}  // namespace krel
