// Image views for the FaceDetect engine: the gray image the cascade reads and
// the drawing of face boxes into the output image. Views over the buffer
// library's image buffers and the conversions come from the image engines'
// common part (engines/common/engine_image.h).
//
// Threading: the functions are stateless; concurrent calls on different
// views are safe. The client may change its region while it is read; that
// can garble results but never moves a read or write outside the region.
// Ownership: views own nothing; ToGray's result owns its pixels.
#ifndef KREL_ENGINES_FACE_DETECT_IMAGE_VIEWS_H_
#define KREL_ENGINES_FACE_DETECT_IMAGE_VIEWS_H_

#include <opencv2/core.hpp>
#include <vector>

#include "engine_image.h"

namespace krel {
namespace face_detect {

// An owned 8-bit gray copy of the image in `view` (made by WrapImage for
// `format`). Never throws; 0 success, 1 (logged) failure.
int ToGray(PixelFormat format, const cv::Mat& view, cv::Mat& gray);

// Writes the image of `inView` (format `inFormat`) converted to `outFormat`
// into `outView`, which must have the input's width and height, then draws
// each box of `faces`. Never throws; 0 success, 1 (logged) failure.
int RenderFaces(PixelFormat inFormat, const cv::Mat& inView, PixelFormat outFormat, cv::Mat& outView,
                const std::vector<cv::Rect>& faces);

}  // namespace face_detect
}  // namespace krel

#endif  // KREL_ENGINES_FACE_DETECT_IMAGE_VIEWS_H_
