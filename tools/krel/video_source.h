// Video in and out for the krel tool, through OpenCV videoio: VideoSource
// decodes the frames of a video file (any container and codec the FFmpeg or
// GStreamer backend of the OpenCV build reads; AVI with Motion JPEG needs
// nothing beyond OpenCV itself) or of a camera (a V4L2 device such as
// /dev/video0, or its index) as 8-bit BGR, straight into the frame regions
// of a FrameRing; VideoSink encodes frames into a video file (Motion JPEG in
// AVI for ".avi" and any other name, MPEG-4, mp4v, for ".mp4").
//
// OpenCV's exceptions stop here: every failure comes back by value with the
// file or device name in its message. All frames of one source have the size
// of its first frame; a frame of another size is an error.
//
// Threading: one object belongs to one thread at a time. Ownership: a source
// owns its cv::VideoCapture (and the file or device it opened), a sink its
// cv::VideoWriter; both are closed by the destructor. The frame regions are
// the caller's.
#ifndef KREL_TOOLS_KREL_VIDEO_SOURCE_H_
#define KREL_TOOLS_KREL_VIDEO_SOURCE_H_

#include <cstdint>
#include <memory>
#include <opencv2/core.hpp>
#include <opencv2/videoio.hpp>
#include <string>
#include <utility>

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

  VideoSource(const VideoSource&) = delete;
  VideoSource& operator=(const VideoSource&) = delete;

  int32_t Width() const { return first_.cols; }
  int32_t Height() const { return first_.rows; }
  // Frames per second as the container or the camera states it; 0 when
  // unknown.
  double Fps() const { return fps_; }

  // Decodes the next frame into `frame` (BGR888, Width() x Height()): true
  // for a frame, false at the end of the video. An error for a frame that
  // does not decode into that geometry.
  StatusOr<bool> Next(const client::ImageTensor& frame);

 private:
  explicit VideoSource(std::string name) : name_(std::move(name)) {}
  static StatusOr<std::unique_ptr<VideoSource>> Start(std::unique_ptr<VideoSource> source);

  std::string name_;
  cv::VideoCapture capture_;
  cv::Mat first_;  // the first frame, decoded at open (it gives the size)
  bool firstPending_ = true;
  double fps_ = 0;
};

class VideoSink {
 public:
  // A new video file at `path` of width x height frames at `fps` (a value
  // of 0 or below is taken as 25).
  static StatusOr<std::unique_ptr<VideoSink>> Open(const std::string& path, int32_t width, int32_t height,
                                                   double fps);

  VideoSink(const VideoSink&) = delete;
  VideoSink& operator=(const VideoSink&) = delete;

  // Appends `frame` (BGR888 of the sink's size).
  Status Write(const client::ImageTensor& frame);
  // Finishes the file; later writes fail.
  Status Close();

 private:
  explicit VideoSink(std::string path) : path_(std::move(path)) {}

  std::string path_;
  cv::VideoWriter writer_;
};

}  // namespace cli
}  // namespace krel

#endif  // KREL_TOOLS_KREL_VIDEO_SOURCE_H_
