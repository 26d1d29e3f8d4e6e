// Images of the image engines (FaceDetect, NeuralFaceDetect, TextDetect): the
// request plumbing every Process shares (descriptions, tensors, the input and
// the optional output image), cv::Mat views over the buffer library's image
// buffers, pixel-format conversion and the colours and line width the engines
// draw their results with.
//
// A view is a header over the client's shared memory, not a copy: it is valid
// only while the IImageBuffer it came from lives, and writing to it writes to
// the client's region. Every function logs its refusals under the `tag` it is
// given (the calling engine's).
//
// Threading: stateless; concurrent calls on different images are safe. The
// client may change its region while it is read; that can garble results but
// never moves a read or write outside the region.
// Ownership: a ProcessImages holds the buffers (and so the mappings) of one
// Process call; drop it before the call returns. Views own nothing; a
// conversion's result owns its pixels unless it was a header to write through.
#ifndef KREL_ENGINES_COMMON_ENGINE_IMAGE_H_
#define KREL_ENGINES_COMMON_ENGINE_IMAGE_H_

#include <memory>
#include <opencv2/core.hpp>
#include <string>
#include <vector>

#include "krel/buffer/image_buffer.h"
#include "krel/context.h"
#include "krel/tensor.h"

namespace krel {
namespace engine_image {

// Formats Process reads: GRAY8, RGB888, BGR888, RGBA8888, NV12, NV21.
bool IsSupportedInputFormat(PixelFormat format);
// Formats Process draws into: GRAY8, RGB888, BGR888, RGBA8888. A semi-planar
// output would need chroma drawing that no caller has asked for.
bool IsSupportedOutputFormat(PixelFormat format);

// The images of one Process request.
struct ProcessImages {
  std::shared_ptr<IImageBuffer> input;
  cv::Mat inView;                        // WrapImage of input
  std::shared_ptr<IImageBuffer> output;  // null without "outputDescription"
  cv::Mat outView;
};

// Checks the tensors and the "inputDescription" / "outputDescription"
// parameters of a Process request (exactly one input tensor; one output tensor
// exactly when "outputDescription" is given, of the input's size and a
// drawable format) and maps the images. The messages of those checks start
// with `prefix` (may be ""); those of the images' recovery and geometry do
// not. 0 success; 1 (logged) refusal.
int RecoverProcessImages(const char* tag, const char* prefix, const Context& inPara,
                         const std::vector<std::shared_ptr<SharedMemoryTensor>>& inputTensors,
                         const std::vector<std::shared_ptr<SharedMemoryTensor>>& outputTensors, ProcessImages& images);

// A header over the pixels of `buffer`: height rows of width pixels of 1, 3 or
// 4 bytes, `stride` bytes apart; for NV12/NV21 height * 3 / 2 rows of width
// bytes (the Y plane, then the UV plane). 0 success; 1 (logged) when the
// format is unsupported or the geometry does not fit the buffer's bytes.
int WrapImage(const char* tag, const IImageBuffer& buffer, const char* role, cv::Mat& view);

// Converts `src` (a WrapImage view of format `from`) into `dst` (format `to`,
// single-plane; GRAY8 from a semi-planar source is its Y plane). `dst` may be
// a header over foreign memory of the right size and type: OpenCV then writes
// in place. 0 success; 1 (logged) when there is no such conversion. May throw
// cv::Exception.
int Convert(const char* tag, PixelFormat from, const cv::Mat& src, PixelFormat to, cv::Mat& dst);

// Convert into the header `dst` and check that OpenCV wrote through it
// rather than reallocating. 0 success; 1 (logged) failure. May throw.
int ConvertInPlace(const char* tag, PixelFormat from, const cv::Mat& src, PixelFormat to, cv::Mat& dst);

// Drawing colours in the output's format: the main colour (red; white in
// GRAY8) and the second one (green; black in GRAY8).
cv::Scalar MainColour(PixelFormat format);
cv::Scalar SecondColour(PixelFormat format);
// A line thickness that shows on an image of this size.
int LineThickness(const cv::Mat& view);

}  // namespace engine_image
}  // namespace krel

#endif  // KREL_ENGINES_COMMON_ENGINE_IMAGE_H_
