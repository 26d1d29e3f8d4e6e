/*
 * Rebuilds the images of a process call from shared-memory tensors and their description strings,
 * lays OpenCV headers over them and converts pixels between formats. RecoverProcessImages checks
 * that tensors and descriptions agree, recovers each buffer and has WrapImage point a cv::Mat at
 * its bytes without copying, so a view is valid only while its buffer lives. Convert and
 * ConvertInPlace then work on such views. Nothing is kept between calls.
 */
#include "engine_image.h"

#include <algorithm>
#include <cstdint>
#include <opencv2/imgproc.hpp>

#include "krel/engine_sdk.h"
#include "krel/tensor_util.h"

namespace krel {
namespace engine_image {
namespace {

// Both markers are negative because OpenCV's conversion codes start at 0, so neither can be
// mistaken for a real code.
constexpr int kCopy = -1;         // same format: a plain copy
constexpr int kUnsupported = -2;  // no conversion

// The OpenCV conversion from `from` to `to` (both single-plane formats, or a
// semi-planar source into a single-plane target).
int ConversionCode(PixelFormat from, PixelFormat to) {
  using F = PixelFormat;
  // Semi-planar to itself is left out of the copy case; NV12 to NV12 therefore ends as
  // kUnsupported.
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
    // OpenCV reads the Y and chroma rows as one single-channel Mat, so a source of 720 rows gives
    // a picture of 480.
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

// The one image buffer that `description` and `tensors` describe, or null
// (logged). The tensor utility logs the reason of its own refusals.
std::shared_ptr<IImageBuffer> RecoverOneImage(const char* tag, const std::string& description,
                                              const std::vector<std::shared_ptr<SharedMemoryTensor>>& tensors,
                                              const char* role) {
  std::vector<std::shared_ptr<IImageBuffer>> images =
      GetTensorUtilForServer()->RecoverImageBuffers(description, tensors);
  // The utility reports failure as an empty vector, so the size must be tested before images[0] is
  // read.
  if (images.size() != 1 || images[0] == nullptr) {
    KREL_ENGINE_LOGE(tag, "cannot rebuild the %s image from its description", role);
    return nullptr;
  }
  return images[0];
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
  // Reached by a value outside the listed enumerators; without a default label, such a value is
  // refused rather than accepted.
  return false;
}

// Semi-planar targets are excluded because ConversionCode has no conversion into them.
bool IsSupportedOutputFormat(PixelFormat format) { return IsSupportedInputFormat(format) && !IsSemiPlanar(format); }

// Fills `images` step by step, so after a failure it may hold an input without a usable output;
// use it only when 0 is returned.
int RecoverProcessImages(const char* tag, const char* prefix, const Context& inPara,
                         const std::vector<std::shared_ptr<SharedMemoryTensor>>& inputTensors,
                         const std::vector<std::shared_ptr<SharedMemoryTensor>>& outputTensors, ProcessImages& images) {
  if (inputTensors.size() != 1) {
    KREL_ENGINE_LOGE(tag, "%sexpected 1 input tensor, got %zu", prefix, inputTensors.size());
    return 1;
  }
  const std::string* inputDescription = sdk::FindParam(inPara, "inputDescription");
  if (inputDescription == nullptr) {
    KREL_ENGINE_LOGE(tag, "%sno inputDescription", prefix);
    return 1;
  }
  const std::string* outputDescription = sdk::FindParam(inPara, "outputDescription");
  // Output is optional, but description and tensor come together: no description requires 0
  // tensors, a description requires exactly 1.
  if (outputDescription == nullptr ? !outputTensors.empty() : outputTensors.size() != 1) {
    KREL_ENGINE_LOGE(tag, "%s%zu output tensors with%s outputDescription", prefix, outputTensors.size(),
                     outputDescription == nullptr ? "out" : "");
    return 1;
  }
  images.input = RecoverOneImage(tag, *inputDescription, inputTensors, "input");
  if (images.input == nullptr || WrapImage(tag, *images.input, "input", images.inView) != 0) return 1;
  if (outputDescription != nullptr) {
    images.output = RecoverOneImage(tag, *outputDescription, outputTensors, "output");
    if (images.output == nullptr || WrapImage(tag, *images.output, "output", images.outView) != 0) return 1;
    // WrapImage also accepts NV12 and NV21, so the narrower output check is needed here. Equal
    // sizes matter because OpenCV would allocate new memory for a result that does not match the
    // output view.
    if (!IsSupportedOutputFormat(images.output->Format()) || images.output->Width() != images.input->Width() ||
        images.output->Height() != images.input->Height()) {
      KREL_ENGINE_LOGE(tag, "%soutput image %dx%d format %d cannot show the %dx%d input", prefix,
                       images.output->Width(), images.output->Height(), static_cast<int>(images.output->Format()),
                       images.input->Width(), images.input->Height());
      return 1;
    }
  }
  return 0;
}

int WrapImage(const char* tag, const IImageBuffer& buffer, const char* role, cv::Mat& view) {
  PixelFormat format = buffer.Format();
  if (!IsSupportedInputFormat(format)) {
    KREL_ENGINE_LOGE(tag, "%s image has unsupported pixel format %d", role, static_cast<int>(format));
    return 1;
  }
  // Widened to 64 bits so that the products below cannot overflow int.
  const int64_t width = buffer.Width();
  const int64_t height = buffer.Height();
  const int64_t stride = buffer.Stride();
  const bool semiPlanar = IsSemiPlanar(format);
  // A semi-planar image is viewed as one channel with the half-height chroma plane under the Y
  // plane: 640x480 NV12 becomes 720 rows of 640, and with stride 640 needs 460800 bytes. RGB888 of
  // the same size keeps 480 rows and needs a stride of at least 1920.
  const int64_t channels = semiPlanar ? 1 : PixelFormatBytesPerPixel(format);
  const int64_t rows = semiPlanar ? height * 3 / 2 : height;
  // The buffer library has validated this already; checking again keeps a
  // header from ever reaching past the mapping if that contract changes.
  bool valid = width > 0 && height > 0 && channels > 0 && stride >= width * channels &&
               (!semiPlanar || (width % 2 == 0 && height % 2 == 0)) && buffer.Data() != nullptr &&
               static_cast<uint64_t>(stride) * static_cast<uint64_t>(rows) <= buffer.ByteSize();
  if (!valid) {
    KREL_ENGINE_LOGE(tag, "%s image geometry %lldx%lld stride %lld does not fit its %zu bytes", role,
                     static_cast<long long>(width), static_cast<long long>(height), static_cast<long long>(stride),
                     buffer.ByteSize());
    return 1;
  }
  // This constructor neither copies nor owns the pixels: writes through the view land in the
  // buffer. Passing the stride as step makes OpenCV skip row padding.
  view = cv::Mat(static_cast<int>(rows), static_cast<int>(width), CV_8UC(static_cast<int>(channels)), buffer.Data(),
                 static_cast<size_t>(stride));
  return 0;
}

int Convert(const char* tag, PixelFormat from, const cv::Mat& src, PixelFormat to, cv::Mat& dst) {
  // Copies the header only; narrowing `source` below leaves the caller's `src` unchanged.
  cv::Mat source = src;
  if (IsSemiPlanar(from) && to == PixelFormat::GRAY8) {
    // Undoes the 3/2 row count of WrapImage: 720 * 2 / 3 = 480. With `from` set to GRAY8, the
    // conversion becomes a plain copy.
    source = src.rowRange(0, src.rows * 2 / 3);  // the Y plane is the gray image
    from = PixelFormat::GRAY8;
  }
  int code = ConversionCode(from, to);
  if (code == kUnsupported) {
    KREL_ENGINE_LOGE(tag, "no conversion from pixel format %d to %d", static_cast<int>(from), static_cast<int>(to));
    return 1;
  }
  // Both branches reuse the memory of `dst` when its size and type already fit the result and
  // allocate otherwise; ConvertInPlace relies on this.
  if (code == kCopy) {
    source.copyTo(dst);
  } else {
    cv::cvtColor(source, dst, code);
  }
  return 0;
}

int ConvertInPlace(const char* tag, PixelFormat from, const cv::Mat& src, PixelFormat to, cv::Mat& dst) {
  // Noted before converting, since a reallocation replaces dst.data. On that failure `dst` no
  // longer refers to the caller's original pixels.
  const uchar* pixels = dst.data;
  if (Convert(tag, from, src, to, dst) != 0) return 1;
  if (dst.data != pixels) {
    // OpenCV reallocated instead of writing through the header: the result
    // would never reach the client.
    KREL_ENGINE_LOGE(tag, "output image was not written in place");
    return 1;
  }
  return 0;
}

// Red in the channel order of each colour format, and 255 for a single channel.
cv::Scalar MainColour(PixelFormat format) {
  switch (format) {
    case PixelFormat::RGB888:
      return cv::Scalar(255, 0, 0);
    case PixelFormat::BGR888:
      return cv::Scalar(0, 0, 255);
    case PixelFormat::RGBA8888:
      // Alpha is given explicitly because cv::Scalar fills missing components with 0, which would
      // mean transparent.
      return cv::Scalar(255, 0, 0, 255);
    default:
      return cv::Scalar(255);
  }
}

cv::Scalar SecondColour(PixelFormat format) {
  switch (format) {
    case PixelFormat::RGB888:
    case PixelFormat::BGR888:
      return cv::Scalar(0, 255, 0);
    case PixelFormat::RGBA8888:
      return cv::Scalar(0, 255, 0, 255);
    default:
      // Black, to contrast with the 255 that MainColour gives for the same formats.
      return cv::Scalar(0);
  }
}

// Scales with the shorter side, with a floor of 2: 1920x1080 gives 1080 / 150 = 7, 640x480 gives
// 3, and a shorter side under 450 gives 2.
int LineThickness(const cv::Mat& view) { return std::max(2, std::min(view.cols, view.rows) / 150); }

}  // namespace engine_image
}  // namespace krel
