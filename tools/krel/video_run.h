// The video path of krel run and krel batch: every frame of a video file or
// a camera through one service per job, one result line per frame on
// standard output ("frame N: key=value; ...", or one JSON object per line),
// in frame order, and optionally the engine's annotated frames as a video.
//
// Frames travel in the regions of a FrameRing (jobs + 1 slots): the decoder
// thread fills a free slot, a job's thread sends it, and the printing (the
// calling) thread writes the result and the output frame and gives the slot
// back. So at most jobs + 1 frames exist at once, whatever the video's
// length, and the host sees the same jobs + 1 regions call after call.
//
// Threading: RunVideo runs on the calling thread and joins every thread it
// starts before it returns. Ownership: the sessions, the ring, the source and
// the sink are made and closed inside the call.
#ifndef KREL_TOOLS_KREL_VIDEO_RUN_H_
#define KREL_TOOLS_KREL_VIDEO_RUN_H_

#include <cstddef>
#include <string>
#include <vector>

#include "cli_args.h"
#include "session.h"

namespace krel {
namespace cli {

struct VideoRunOptions {
  const char* command = "run";  // for messages: "krel <command>: ..."
  std::string video;            // a video file, or
  std::string camera;           // a camera device
  long long maxFrames = 0;      // 0: every frame (a camera needs a bound)
  std::string outputVideo;      // empty: no output tensors
  size_t jobs = 1;
  bool json = false;
};

// The option specs and help lines the two commands add for video input.
std::vector<OptionSpec> VideoOptionSpecs();
extern const char kVideoOptionsHelp[];

// Whether `parsed` asks for video input (--video or --camera).
bool WantsVideo(const ParsedArgs& parsed);

// Reads --video, --camera and --frames into `options`; a usage error comes
// back as kInvalidArgument with its text as the message.
Status ReadVideoOptions(const ParsedArgs& parsed, VideoRunOptions& options);

// Runs the video; returns the command's ExitCode (0: every frame processed).
int RunVideo(const VideoRunOptions& video, const ServiceOptions& service);

}  // namespace cli
}  // namespace krel

#endif  // KREL_TOOLS_KREL_VIDEO_RUN_H_
