#include "image_views.h"

#include <algorithm>
#include <cstdint>
#include <exception>
#include <opencv2/imgproc.hpp>

#include "face_detect_log.h"

namespace krel {
namespace face_detect {
namespace {

constexpr int kCopy = -1;         // same format: a plain copy
constexpr int kUnsupported = -2;  // no conversion

// The OpenCV conversion from `from` to `to` (both single-plane formats, or a
// semi-planar source into a single-plane target).
int ConversionCode(PixelFormat from, PixelFormat to) {
  using F = PixelFormat;
  if (from == to && !IsSemiPlanar(from)) return kCopy;
  switch (from) {
    case F::GRAY8:
      if (to == F::RGB888) return cv::COLOR_GRAY2RGB;
      if (to == F::BGR888) return cv::COLOR_GRAY2BGR;
      if (to == F::RGBA8888) return cv::COLOR_GRAY2RGBA;
      break;
    case F::RGB888:
      if (to == F::GRAY8) return cv::COLOR_RGB2GRAY;
      if (to == F::BGR888) return cv::COLOR_RGB2BGR;
      if (to == F::RGBA8888) return cv::COLOR_RGB2RGBA;
      break;
    case F::BGR888:
      if (to == F::GRAY8) return cv::COLOR_BGR2GRAY;
      if (to == F::RGB888) return cv::COLOR_BGR2RGB;
      if (to == F::RGBA8888) return cv::COLOR_BGR2RGBA;
      break;
    case F::RGBA8888:
      if (to == F::GRAY8) return cv::COLOR_RGBA2GRAY;
      if (to == F::RGB888) return cv::COLOR_RGBA2RGB;
      if (to == F::BGR888) return cv::COLOR_RGBA2BGR;
      break;
    case F::NV12:
      if (to == F::RGB888) return cv::COLOR_YUV2RGB_NV12;
      if (to == F::BGR888) return cv::COLOR_YUV2BGR_NV12;
      if (to == F::RGBA8888) return cv::COLOR_YUV2RGBA_NV12;
      break;
    case F::NV21:
      if (to == F::RGB888) return cv::COLOR_YUV2RGB_NV21;
      if (to == F::BGR888) return cv::COLOR_YUV2BGR_NV21;
      if (to == F::RGBA8888) return cv::COLOR_YUV2RGBA_NV21;
      break;
  }
  return kUnsupported;
}

// Converts `src` (format `from`) into `dst` (format `to`). `dst` may be a
// header over foreign memory of the right size and type: OpenCV then writes in
// place. May throw cv::Exception.
int Convert(PixelFormat from, const cv::Mat& src, PixelFormat to, cv::Mat& dst) {
  cv::Mat source = src;
  if (IsSemiPlanar(from) && to == PixelFormat::GRAY8) {
    // The Y plane is the gray image.
    source = src.rowRange(0, src.rows * 2 / 3);
    from = PixelFormat::GRAY8;
  }
  int code = ConversionCode(from, to);
  if (code == kUnsupported) {
    FD_LOGE("no conversion from pixel format %d to %d", static_cast<int>(from), static_cast<int>(to));
    return 1;
  }
  if (code == kCopy) {
    source.copyTo(dst);
  } else {
    cv::cvtColor(source, dst, code);
  }
  return 0;
}

cv::Scalar BoxColour(PixelFormat format) {
  switch (format) {
    case PixelFormat::RGB888:
      return cv::Scalar(255, 0, 0);
    case PixelFormat::BGR888:
      return cv::Scalar(0, 0, 255);
    case PixelFormat::RGBA8888:
      return cv::Scalar(255, 0, 0, 255);
    default:
      return cv::Scalar(255);
  }
}

}  // namespace

bool IsSupportedInputFormat(PixelFormat format) {
  switch (format) {
    case PixelFormat::GRAY8:
    case PixelFormat::RGB888:
    case PixelFormat::BGR888:
    case PixelFormat::RGBA8888:
    case PixelFormat::NV12:
    case PixelFormat::NV21:
      return true;
  }
  return false;
}

bool IsSupportedOutputFormat(PixelFormat format) { return IsSupportedInputFormat(format) && !IsSemiPlanar(format); }

int WrapImage(const IImageBuffer& buffer, const char* role, cv::Mat& view) {
  PixelFormat format = buffer.Format();
  if (!IsSupportedInputFormat(format)) {
    FD_LOGE("%s image has unsupported pixel format %d", role, static_cast<int>(format));
    return 1;
  }
  const int64_t width = buffer.Width();
  const int64_t height = buffer.Height();
  const int64_t stride = buffer.Stride();
  const int64_t channels = IsSemiPlanar(format) ? 1 : PixelFormatBytesPerPixel(format);
  const bool semiPlanar = IsSemiPlanar(format);
  // The buffer library has validated this already; checking again keeps a
  // header from ever reaching past the mapping if that contract changes.
  const int64_t rows = semiPlanar ? height * 3 / 2 : height;
  bool valid = width > 0 && height > 0 && channels > 0 && stride >= width * channels &&
               (!semiPlanar || (width % 2 == 0 && height % 2 == 0)) && buffer.Data() != nullptr &&
               static_cast<uint64_t>(stride) * static_cast<uint64_t>(rows) <= buffer.ByteSize();
  if (!valid) {
    FD_LOGE("%s image geometry %lldx%lld stride %lld does not fit its %zu bytes", role, static_cast<long long>(width),
            static_cast<long long>(height), static_cast<long long>(stride), buffer.ByteSize());
    return 1;
  }
  view = cv::Mat(static_cast<int>(rows), static_cast<int>(width), CV_8UC(static_cast<int>(channels)), buffer.Data(),
                 static_cast<size_t>(stride));
  return 0;
}

int ToGray(PixelFormat format, const cv::Mat& view, cv::Mat& gray) {
  try {
    gray.release();
    return Convert(format, view, PixelFormat::GRAY8, gray);
  } catch (const std::exception& e) {
    FD_LOGE("gray conversion failed: %s", e.what());
    return 1;
  }
}

int RenderFaces(PixelFormat inFormat, const cv::Mat& inView, PixelFormat outFormat, cv::Mat& outView,
                const std::vector<cv::Rect>& faces) {
  if (!IsSupportedOutputFormat(outFormat)) {
    FD_LOGE("output image has unsupported pixel format %d", static_cast<int>(outFormat));
    return 1;
  }
  const int inHeight = IsSemiPlanar(inFormat) ? inView.rows * 2 / 3 : inView.rows;
  if (outView.cols != inView.cols || outView.rows != inHeight) {
    FD_LOGE("output image is %dx%d, the input %dx%d", outView.cols, outView.rows, inView.cols, inHeight);
    return 1;
  }
  try {
    const uchar* pixels = outView.data;
    if (Convert(inFormat, inView, outFormat, outView) != 0) return 1;
    if (outView.data != pixels) {
      // OpenCV reallocated instead of writing through the header: the
      // result would never reach the client.
      FD_LOGE("output image was not written in place");
      return 1;
    }
    const int thickness = std::max(2, std::min(outView.cols, outView.rows) / 150);
    for (const cv::Rect& face : faces) {
      cv::rectangle(outView, face, BoxColour(outFormat), thickness);
    }
  } catch (const std::exception& e) {
    FD_LOGE("drawing the output image failed: %s", e.what());
    return 1;
  }
  return 0;
}

}  // namespace face_detect
}  // namespace krel
