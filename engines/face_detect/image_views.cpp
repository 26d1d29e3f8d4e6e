/*
 * Makes the gray picture a detector reads from a client's view, and writes that input into the
 * output view with the face boxes on top. Both functions turn OpenCV exceptions into the return
 * value 1.
 */
#include "image_views.h"

#include <exception>
#include <opencv2/imgproc.hpp>

#include "face_detect_log.h"

namespace krel {
namespace face_detect {

int ToGray(PixelFormat format, const cv::Mat& view, cv::Mat& gray) {
  try {
    gray.release();
    return engine_image::Convert(FACE_DETECT_TAG, format, view, PixelFormat::GRAY8, gray);
  } catch (const std::exception& e) {
    FD_LOGE("gray conversion failed: %s", e.what());
    return 1;
  }
}

int RenderFaces(PixelFormat inFormat, const cv::Mat& inView, PixelFormat outFormat, cv::Mat& outView,
                const std::vector<cv::Rect>& faces) {
  if (!engine_image::IsSupportedOutputFormat(outFormat)) {
    FD_LOGE("output image has unsupported pixel format %d", static_cast<int>(outFormat));
    return 1;
  }
  // A semi-planar view stacks the chroma rows under the luma rows: a 720-line picture has 1080
  // rows, and 1080 * 2 / 3 gives 720 again.
  const int inHeight = IsSemiPlanar(inFormat) ? inView.rows * 2 / 3 : inView.rows;
  if (outView.cols != inView.cols || outView.rows != inHeight) {
    FD_LOGE("output image is %dx%d, the input %dx%d", outView.cols, outView.rows, inView.cols, inHeight);
    return 1;
  }
  try {
    if (engine_image::ConvertInPlace(FACE_DETECT_TAG, inFormat, inView, outFormat, outView) != 0) return 1;
    const int thickness = engine_image::LineThickness(outView);
    // The boxes must follow the conversion, which would otherwise overwrite them.
    for (const cv::Rect& face : faces) {
      cv::rectangle(outView, face, engine_image::MainColour(outFormat), thickness);
    }
  } catch (const std::exception& e) {
    FD_LOGE("drawing the output image failed: %s", e.what());
    return 1;
  }
  return 0;
}

}  // namespace face_detect
}  // namespace krel
