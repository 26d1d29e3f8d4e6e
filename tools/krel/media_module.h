// The image and video support of the krel tool as a module of its own:
// libkrel_tool_media.so, a private library built with the tool, holds every
// call into OpenCV (imgcodecs for image files, videoio for video files and
// cameras, and through them FFmpeg and GStreamer, some 240 libraries). krel
// itself does not link OpenCV; it opens the module with dlopen the first
// time a command reads or writes an image or a video, so --version, status,
// inspect and check-engine without --input start without loading any of it.
//
// The module exports one C symbol, kMediaEntrySymbol, which returns its
// MediaFunctions: the functions behind image_io.h, output_check.h and
// video_source.h. Both sides are built from this one header by one build,
// and the tool refuses a module whose `version` is not its own.
//
// Threading: MediaModule() loads the module once per process, on the first
// call from any thread (later calls wait for that one and share its
// result); the functions of the table are as thread-safe as the headers
// above say. Ownership: the module stays loaded until the process ends (its
// code is behind every VideoSource and VideoSink it made, and OpenCV does not
// unload cleanly); the objects it returns belong to the caller.
#ifndef KREL_TOOLS_KREL_MEDIA_MODULE_H_
#define KREL_TOOLS_KREL_MEDIA_MODULE_H_

#include <cstdint>
#include <memory>
#include <string>

#include "krel/client/client_result.h"
#include "krel/client/tensor_regions.h"
#include "krel/platform/status.h"

namespace krel {
namespace cli {

class VideoSource;
class VideoSink;

struct MediaFunctions {
  const char* version;  // the project version the module was built as
  StatusOr<client::ImageTensor> (*loadImageFile)(const std::string& path);
  Status (*saveImageFile)(const client::ImageTensor& image, const std::string& path);
  // Whether an image writer is known for the extension of `path`.
  bool (*haveImageWriter)(const std::string& path);
  StatusOr<std::unique_ptr<VideoSource>> (*openVideoFile)(const std::string& path);
  StatusOr<std::unique_ptr<VideoSource>> (*openCamera)(const std::string& device);
  StatusOr<std::unique_ptr<VideoSink>> (*openVideoSink)(const std::string& path, int32_t width, int32_t height,
                                                        double fps);
};

// extern "C" const MediaFunctions* krel_tool_media_functions(void);
inline constexpr const char kMediaEntrySymbol[] = "krel_tool_media_functions";
using MediaEntry = const MediaFunctions* (*)();

// The module's table (tool_paths.h says where the module is looked for), or
// kFailedPrecondition "image and video support: ..." naming the file and
// what the loader said. The result of the first call stands for the process.
StatusOr<const MediaFunctions*> MediaModule();

}  // namespace cli
}  // namespace krel

#endif  // KREL_TOOLS_KREL_MEDIA_MODULE_H_
