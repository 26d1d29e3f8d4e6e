// Image views for the FaceDetect engine: cv::Mat headers over the pixels of
// the buffer library's image buffers, pixel-format conversion and drawing of
// face boxes.
//
// A view made by WrapImage is a header over the client's shared memory, not
// a copy: it is valid only while the IImageBuffer it came from lives, and
// writing to it writes to the client's region.
//
// Threading: the functions are stateless; concurrent calls on different
// views are safe. The client may change its region while it is read; that
// can garble results but never moves a read or write outside the region.
// Ownership: views own nothing; ToGray's result owns its pixels.
#ifndef KREL_ENGINES_FACE_DETECT_IMAGE_VIEWS_H_
#define KREL_ENGINES_FACE_DETECT_IMAGE_VIEWS_H_

#include <opencv2/core.hpp>
#include <vector>

#include "krel/buffer/image_buffer.h"

namespace krel {
namespace face_detect {

// Formats Process reads: GRAY8, RGB888, BGR888, RGBA8888, NV12, NV21.
bool IsSupportedInputFormat(PixelFormat format);
// Formats Process can draw into: GRAY8, RGB888, BGR888, RGBA8888. A
// semi-planar output would need chroma drawing that no caller has asked for.
bool IsSupportedOutputFormat(PixelFormat format);

// A header over the pixels of `buffer`: height rows of width pixels of 1, 3 or
// 4 bytes, `stride` bytes apart; for NV12/NV21 height * 3 / 2 rows of width
// bytes (the Y plane, then the UV plane). 0 success; 1 (logged) when the
// format is unsupported or the geometry does not fit the buffer's bytes.
int WrapImage(const IImageBuffer& buffer, const char* role, cv::Mat& view);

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
