// The image files of the krel tool through OpenCV's imgcodecs, inside the
// media module (media_module.h): the functions behind image_io.h and the
// writer lookup of output_check.h.
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <opencv2/core.hpp>
#include <opencv2/core/utils/logger.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <utility>

#include "media/cv_media.h"

namespace krel {
namespace cli {
namespace media {

namespace {

Status FileError(const std::string& path, const std::string& what) {
  return Status(StatusCode::kInvalidArgument, path + ": " + what);
}

// OpenCV logs its own warning for every file it cannot read; the tool reports
// the failure itself, once, with the file name.
void QuietOpenCv() {
  static const bool quiet = [] {
    cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_ERROR);
    return true;
  }();
  (void)quiet;
}

}  // namespace

StatusOr<client::ImageTensor> LoadImage(const std::string& path) {
  QuietOpenCv();
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return FileError(path, std::strerror(errno));
  if (!S_ISREG(info.st_mode)) return FileError(path, "not a regular file");
  cv::Mat decoded;
  try {
    decoded = cv::imread(path, cv::IMREAD_COLOR);
  } catch (const std::exception& e) {
    return FileError(path, std::string("cannot decode: ") + e.what());
  }
  if (decoded.empty()) return FileError(path, "cannot read or decode the image");
  if (decoded.type() != CV_8UC3) return FileError(path, "not decoded as 8-bit colour");
  StatusOr<client::ImageTensor> image = client::AllocateImage(decoded.cols, decoded.rows, PixelFormat::BGR888);
  if (!image.ok()) return image;
  const size_t rowBytes = static_cast<size_t>(decoded.cols) * 3;
  for (int y = 0; y < decoded.rows; ++y) std::memcpy(image.value().Row(y), decoded.ptr(y), rowBytes);
  return image;
}

Status SaveImage(const client::ImageTensor& image, const std::string& path) {
  const ImageBufferSerializeInfo& r = image.record;
  uint8_t* data = image.region.Data();
  if (data == nullptr) return FileError(path, "no image to write");
  const size_t stride = static_cast<size_t>(r.stride);
  try {
    cv::Mat bgr;
    switch (static_cast<PixelFormat>(r.format)) {
      case PixelFormat::GRAY8:
        bgr = cv::Mat(r.height, r.width, CV_8UC1, data, stride);
        break;
      case PixelFormat::BGR888:
        bgr = cv::Mat(r.height, r.width, CV_8UC3, data, stride);
        break;
      case PixelFormat::RGB888:
        cv::cvtColor(cv::Mat(r.height, r.width, CV_8UC3, data, stride), bgr, cv::COLOR_RGB2BGR);
        break;
      case PixelFormat::RGBA8888:
        cv::cvtColor(cv::Mat(r.height, r.width, CV_8UC4, data, stride), bgr, cv::COLOR_RGBA2BGRA);
        break;
      case PixelFormat::NV12:
        cv::cvtColor(cv::Mat(r.height * 3 / 2, r.width, CV_8UC1, data, stride), bgr, cv::COLOR_YUV2BGR_NV12);
        break;
      case PixelFormat::NV21:
        cv::cvtColor(cv::Mat(r.height * 3 / 2, r.width, CV_8UC1, data, stride), bgr, cv::COLOR_YUV2BGR_NV21);
        break;
      default:
        return FileError(path, "unknown pixel format " + std::to_string(r.format));
    }
    if (!cv::imwrite(path, bgr)) return FileError(path, "cannot write the image");
  } catch (const std::exception& e) {
    return FileError(path, std::string("cannot encode: ") + e.what());
  }
  return Status();
}

bool HaveImageWriter(const std::string& path) {
  try {
    return cv::haveImageWriter(path);
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace media
}  // namespace cli
}  // namespace krel
