// Video in and out for the krel tool: a VideoSource decodes the frames of a
// video file (any container and codec the FFmpeg or GStreamer backend of the
// OpenCV build reads; AVI with Motion JPEG needs nothing beyond OpenCV
// itself) or of a camera (a V4L2 device such as /dev/video0, or its index)
// as 8-bit BGR, straight into the frame regions of a FrameRing; a VideoSink
// encodes frames into a video file (Motion JPEG in AVI for ".avi" and any
// other name, MPEG-4, mp4v, for ".mp4").
//
// The implementations are OpenCV's videoio in the tool's media module
// (media_module.h, media/cv_video.cpp); the factories below load it on
// first use. OpenCV's exceptions stop there: every failure comes back by
// value with the file or device name in its message. All frames of one
// source have the size of its first frame; a frame of another size is an
// error.
//
// Threading: one object belongs to one thread at a time. Ownership: a source
// owns its capture (and the file or device it opened), a sink its writer;
// both are closed by the destructor. The frame regions are the caller's.
#ifndef KREL_TOOLS_KREL_VIDEO_SOURCE_H_
#define KREL_TOOLS_KREL_VIDEO_SOURCE_H_

#include <cstdint>
#include <memory>
#include <string>

#include "krel/client/tensor_regions.h"
#include "krel/platform/status.h"

namespace krel {
namespace cli {

class VideoSource {
 public:
  // A video file: a regular file the OpenCV build can decode, with at least
  // one frame.
  static StatusOr<std::unique_ptr<VideoSource>> OpenFile(const std::string& path);
  // A camera: a character device path (/dev/videoN) or a device index.
  static StatusOr<std::unique_ptr<VideoSource>> OpenCamera(const std::string& device);

  virtual ~VideoSource() = default;
  VideoSource(const VideoSource&) = delete;
  VideoSource& operator=(const VideoSource&) = delete;

  virtual int32_t Width() const = 0;
  virtual int32_t Height() const = 0;
  // Frames per second as the container or the camera states it; 0 when
  // unknown.
  virtual double Fps() const = 0;

  // Decodes the next frame into `frame` (BGR888, Width() x Height()): true
  // for a frame, false at the end of the video. An error for a frame that
  // does not decode into that geometry.
  virtual StatusOr<bool> Next(const client::ImageTensor& frame) = 0;

 protected:
  VideoSource() = default;
};

class VideoSink {
 public:
  // A new video file at `path` of width x height frames at `fps` (a value
  // of 0 or below is taken as 25).
  static StatusOr<std::unique_ptr<VideoSink>> Open(const std::string& path, int32_t width, int32_t height, double fps);

  virtual ~VideoSink() = default;
  VideoSink(const VideoSink&) = delete;
  VideoSink& operator=(const VideoSink&) = delete;

  // Appends `frame` (BGR888 of the sink's size).
  virtual Status Write(const client::ImageTensor& frame) = 0;
  // Finishes the file; later writes fail.
  virtual Status Close() = 0;

 protected:
  VideoSink() = default;
};

}  // namespace cli
}  // namespace krel

#endif  // KREL_TOOLS_KREL_VIDEO_SOURCE_H_
