// Images and results of the neural engines (NeuralFaceDetect, TextDetect): the
// conversion of a request's input image to the RGB a network takes, drawing
// into the output image, and the text of their results. The rest of the
// request plumbing (descriptions, views, the output image, drawing colours) is
// the image engines' common part, engines/common/engine_image.h.
//
// Threading: stateless; concurrent calls on different images are safe.
// Ownership: the RGB image a call fills owns its pixels; the view it reads is
// a header over the client's region (see engine_image.h).
#ifndef KREL_ENGINES_COMMON_NEURAL_IMAGE_H_
#define KREL_ENGINES_COMMON_NEURAL_IMAGE_H_

#include <exception>
#include <opencv2/core.hpp>
#include <string>
#include <vector>

#include "engine_image.h"
#include "krel/engine_sdk.h"

namespace krel {
namespace neural {

// An owned 8-bit RGB copy (CV_8UC3) of the image in `view`, made by WrapImage
// for `format`. Never throws; 0 success, 1 (logged) failure.
int ToRgb(const char* tag, PixelFormat format, const cv::Mat& view, cv::Mat& rgb);

// Writes the input image converted to the output's format into the output
// view, in place; nothing without an output image. Never throws; 0 success,
// 1 (logged) failure.
int CopyInputToOutput(const char* tag, const engine_image::ProcessImages& images);

// With an output image: CopyInputToOutput, then draw(view, format, thickness)
// on the output's view (its pixel format and a line thickness that shows).
// Nothing without one. Never throws; 0 success, 1 (logged) failure.
template <typename Draw>
int DrawOnOutput(const char* tag, const engine_image::ProcessImages& images, Draw draw) {
  if (images.output == nullptr) return 0;
  if (CopyInputToOutput(tag, images) != 0) return 1;
  try {
    cv::Mat out = images.outView;
    draw(out, images.output->Format(), engine_image::LineThickness(out));
  } catch (const std::exception& e) {
    KREL_ENGINE_LOGE(tag, "drawing the output image failed: %.200s", e.what());
    return 1;
  }
  return 0;
}

// A point of the results in whole pixels (rounded).
cv::Point PixelPoint(const cv::Point2f& p);
// `parts` joined with `separator`.
std::string Join(const std::vector<std::string>& parts, char separator);
// A score as the results give it: three decimals.
std::string ThreeDecimals(float score);

}  // namespace neural
}  // namespace krel

#endif  // KREL_ENGINES_COMMON_NEURAL_IMAGE_H_
