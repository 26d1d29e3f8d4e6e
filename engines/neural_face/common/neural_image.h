// Images of the neural engines (NeuralFaceDetect, TextDetect): the conversion
// of a request's input image to the RGB a network takes. The rest of the
// request plumbing (descriptions, views, the output image, drawing colours) is
// the image engines' common part, engines/common/engine_image.h.
//
// Threading: stateless; concurrent calls on different images are safe.
// Ownership: the RGB image a call fills owns its pixels; the view it reads is
// a header over the client's region (see engine_image.h).
#ifndef KREL_ENGINES_NEURAL_COMMON_NEURAL_IMAGE_H_
#define KREL_ENGINES_NEURAL_COMMON_NEURAL_IMAGE_H_

#include <opencv2/core.hpp>

#include "engine_image.h"

namespace krel {
namespace neural {

// An owned 8-bit RGB copy (CV_8UC3) of the image in `view`, made by WrapImage
// for `format`. Never throws; 0 success, 1 (logged) failure.
int ToRgb(const char* tag, PixelFormat format, const cv::Mat& view, cv::Mat& rgb);

// Writes the input image converted to the output's format into the output
// view, in place; nothing without an output image. Never throws; 0 success,
// 1 (logged) failure.
int CopyInputToOutput(const char* tag, const engine_image::ProcessImages& images);

}  // namespace neural
}  // namespace krel

#endif  // KREL_ENGINES_NEURAL_COMMON_NEURAL_IMAGE_H_
