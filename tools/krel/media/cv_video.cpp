// Video files, cameras and output videos of the krel tool through OpenCV's
// videoio, inside the media module (media_module.h): the classes behind
// video_source.h.
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <opencv2/core.hpp>
#include <opencv2/core/utils/logger.hpp>
#include <opencv2/videoio.hpp>
#include <utility>

#include "media/cv_media.h"

namespace krel {
namespace cli {
namespace media {

namespace {

Status SourceError(const std::string& name, const std::string& what) {
  return Status(StatusCode::kInvalidArgument, name + ": " + what);
}

// OpenCV's backends log their own errors for every file they cannot open
// (each backend in turn); the tool reports the failure itself, once, with
// the name.
void QuietOpenCv() {
  static const bool quiet = [] {
    cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_SILENT);
    return true;
  }();
  (void)quiet;
}

// A BGR view of the frame region, for the decoder to write into.
cv::Mat FrameView(const client::ImageTensor& frame) {
  return cv::Mat(frame.record.height, frame.record.width, CV_8UC3, frame.region.Data(),
                 static_cast<size_t>(frame.record.stride));
}

// `decoded` into `frame`, unless the decoder already wrote it there.
Status Place(const std::string& name, const cv::Mat& decoded, const client::ImageTensor& frame) {
  if (decoded.type() != CV_8UC3) return SourceError(name, "a frame did not decode as 8-bit colour");
  if (decoded.cols != frame.record.width || decoded.rows != frame.record.height) {
    return SourceError(name, "a frame is " + std::to_string(decoded.cols) + "x" + std::to_string(decoded.rows) +
                                 ", the video started at " + std::to_string(frame.record.width) + "x" +
                                 std::to_string(frame.record.height));
  }
  if (decoded.data == frame.region.Data()) return Status();
  cv::Mat view = FrameView(frame);
  decoded.copyTo(view);
  return Status();
}

class CvVideoSource final : public VideoSource {
 public:
  explicit CvVideoSource(std::string name) : name_(std::move(name)) {}

  int32_t Width() const override { return first_.cols; }
  int32_t Height() const override { return first_.rows; }
  double Fps() const override { return fps_; }
  StatusOr<bool> Next(const client::ImageTensor& frame) override;

  // Reads the first frame (it gives the size) and the frame rate.
  static StatusOr<std::unique_ptr<VideoSource>> Start(std::unique_ptr<CvVideoSource> source);
  // The capture, for the factories to open.
  cv::VideoCapture& Capture() { return capture_; }

 private:
  std::string name_;
  cv::VideoCapture capture_;
  cv::Mat first_;  // the first frame, decoded at open (it gives the size)
  bool firstPending_ = true;
  double fps_ = 0;
};

class CvVideoSink final : public VideoSink {
 public:
  explicit CvVideoSink(std::string path) : path_(std::move(path)) {}

  Status Write(const client::ImageTensor& frame) override;
  Status Close() override;
  // The writer, for the factory to open.
  cv::VideoWriter& Writer() { return writer_; }

 private:
  std::string path_;
  cv::VideoWriter writer_;
};

}  // namespace

StatusOr<std::unique_ptr<VideoSource>> OpenVideoFile(const std::string& path) {
  QuietOpenCv();
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return SourceError(path, std::strerror(errno));
  // A FIFO or device would block the decoder's open.
  if (!S_ISREG(info.st_mode)) return SourceError(path, "not a regular file");
  auto source = std::make_unique<CvVideoSource>(path);
  try {
    // FFmpeg first (it reads nearly every file), then whatever else the
    // build has.
    if (!source->Capture().open(path, cv::CAP_FFMPEG) && !source->Capture().open(path, cv::CAP_ANY)) {
      return SourceError(path, "cannot open the video");
    }
  } catch (const std::exception& e) {
    return SourceError(path, std::string("cannot open the video: ") + e.what());
  }
  return CvVideoSource::Start(std::move(source));
}

StatusOr<std::unique_ptr<VideoSource>> OpenCamera(const std::string& device) {
  QuietOpenCv();
  auto source = std::make_unique<CvVideoSource>(device);
  const bool isIndex =
      !device.empty() && device.find_first_not_of("0123456789") == std::string::npos && device.size() < 6;
  try {
    if (isIndex) {
      if (!source->Capture().open(std::stoi(device), cv::CAP_V4L2))
        return SourceError(device, "cannot open the camera");
    } else {
      struct stat info {};
      if (::stat(device.c_str(), &info) != 0) return SourceError(device, std::strerror(errno));
      if (!S_ISCHR(info.st_mode)) return SourceError(device, "not a camera device");
      if (!source->Capture().open(device, cv::CAP_V4L2)) return SourceError(device, "cannot open the camera");
    }
  } catch (const std::exception& e) {
    return SourceError(device, std::string("cannot open the camera: ") + e.what());
  }
  return CvVideoSource::Start(std::move(source));
}

StatusOr<std::unique_ptr<VideoSource>> CvVideoSource::Start(std::unique_ptr<CvVideoSource> source) {
  try {
    if (!source->capture_.read(source->first_) || source->first_.empty()) {
      return SourceError(source->name_, "no frame could be decoded");
    }
    const double fps = source->capture_.get(cv::CAP_PROP_FPS);
    source->fps_ = fps > 0 && fps < 1000 ? fps : 0;
  } catch (const std::exception& e) {
    return SourceError(source->name_, std::string("cannot decode: ") + e.what());
  }
  if (source->first_.type() != CV_8UC3) return SourceError(source->name_, "frames do not decode as 8-bit colour");
  return std::unique_ptr<VideoSource>(std::move(source));
}

StatusOr<bool> CvVideoSource::Next(const client::ImageTensor& frame) {
  if (frame.record.format != static_cast<int32_t>(PixelFormat::BGR888) || frame.region.Data() == nullptr) {
    return SourceError(name_, "the frame region is not a BGR888 image");
  }
  if (firstPending_) {
    firstPending_ = false;
    Status placed = Place(name_, first_, frame);
    first_ = cv::Mat(first_.rows, first_.cols, first_.type());  // keeps the size, drops the pixels' memory
    if (!placed.ok()) return placed;
    return true;
  }
  // The decoder writes into the region when the frame has its geometry;
  // otherwise it allocates, and Place copies or refuses.
  cv::Mat decoded = FrameView(frame);
  try {
    if (!capture_.read(decoded) || decoded.empty()) return false;
  } catch (const std::exception& e) {
    return SourceError(name_, std::string("cannot decode a frame: ") + e.what());
  }
  Status placed = Place(name_, decoded, frame);
  if (!placed.ok()) return placed;
  return true;
}

StatusOr<std::unique_ptr<VideoSink>> OpenVideoSink(const std::string& path, int32_t width, int32_t height, double fps) {
  QuietOpenCv();
  const bool mp4 = path.size() >= 4 && path.compare(path.size() - 4, 4, ".mp4") == 0;
  const int fourcc = mp4 ? cv::VideoWriter::fourcc('m', 'p', '4', 'v') : cv::VideoWriter::fourcc('M', 'J', 'P', 'G');
  // Motion JPEG in AVI is written by OpenCV itself; the rest by FFmpeg.
  const int backend = mp4 ? cv::CAP_FFMPEG : cv::CAP_OPENCV_MJPEG;
  auto sink = std::make_unique<CvVideoSink>(path);
  try {
    if (!sink->Writer().open(path, backend, fourcc, fps > 0 ? fps : 25.0, cv::Size(width, height), true)) {
      return SourceError(path, "cannot write a video here");
    }
  } catch (const std::exception& e) {
    return SourceError(path, std::string("cannot write a video here: ") + e.what());
  }
  return std::unique_ptr<VideoSink>(std::move(sink));
}

Status CvVideoSink::Write(const client::ImageTensor& frame) {
  if (!writer_.isOpened()) return SourceError(path_, "the video is closed");
  try {
    writer_.write(FrameView(frame));
  } catch (const std::exception& e) {
    return SourceError(path_, std::string("cannot encode a frame: ") + e.what());
  }
  return Status();
}

Status CvVideoSink::Close() {
  try {
    writer_.release();
  } catch (const std::exception& e) {
    return SourceError(path_, std::string("cannot finish the video: ") + e.what());
  }
  return Status();
}

}  // namespace media
}  // namespace cli
}  // namespace krel
