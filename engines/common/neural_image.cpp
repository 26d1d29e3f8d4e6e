/*
 * Converts request images to RGB or into the output image, turning standard exceptions into a
 * logged 1, and rounds points and formats text with stateless helpers.
 */
#include "neural_image.h"

#include <cmath>
#include <cstdio>
#include <exception>

#include "krel/engine_sdk.h"

namespace krel {
namespace neural {

int ToRgb(const char* tag, PixelFormat format, const cv::Mat& view, cv::Mat& rgb) {
  try {
    // Convert writes through a matching header, so dropping it first keeps the caller's old pixels
    // untouched.
    rgb.release();
    return engine_image::Convert(tag, format, view, PixelFormat::RGB888, rgb);
  } catch (const std::exception& e) {
    KREL_ENGINE_LOGE(tag, "RGB conversion failed: %s", e.what());
    return 1;
  }
}

int CopyInputToOutput(const char* tag, const engine_image::ProcessImages& images) {
  if (images.output == nullptr) return 0;
  try {
    // This copies only the header, which a const `images` requires; writes still reach the output
    // buffer.
    cv::Mat out = images.outView;
    return engine_image::ConvertInPlace(tag, images.input->Format(), images.inView, images.output->Format(), out);
  } catch (const std::exception& e) {
    KREL_ENGINE_LOGE(tag, "writing the output image failed: %s", e.what());
    return 1;
  }
}

// Halves round away from zero: 2.5 gives 3, -2.5 gives -3.
cv::Point PixelPoint(const cv::Point2f& p) {
  return cv::Point(static_cast<int>(std::lround(p.x)), static_cast<int>(std::lround(p.y)));
}

std::string Join(const std::vector<std::string>& parts, char separator) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    // Empty parts keep their separators.
    if (i != 0) out += separator;
    out += parts[i];
  }
  return out;
}

std::string ThreeDecimals(float score) {
  char text[16];
  // 0.98765 gives "0.988"; longer text is cut at 15 characters.
  std::snprintf(text, sizeof(text), "%.3f", score);
  return text;
}

}  // namespace neural
}  // namespace krel
