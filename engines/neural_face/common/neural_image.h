// Images of the neural engines (NeuralFaceDetect, TextDetect): the request
// plumbing every Process shares (descriptions, tensors, the input and the
// optional output image), cv::Mat views over the buffer library's image
// buffers, conversion to the RGB a network takes and the copy of the input
// into the output image that the engines then draw on.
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
// Process call; drop it before the call returns.
#ifndef KREL_ENGINES_NEURAL_COMMON_NEURAL_IMAGE_H_
#define KREL_ENGINES_NEURAL_COMMON_NEURAL_IMAGE_H_

#include <memory>
#include <opencv2/core.hpp>
#include <string>
#include <vector>

#include "krel/buffer/image_buffer.h"
#include "krel/context.h"
#include "krel/tensor.h"

namespace krel {
namespace neural {

// Formats Process reads: GRAY8, RGB888, BGR888, RGBA8888, NV12, NV21.
bool IsSupportedInputFormat(PixelFormat format);
// Formats Process draws into: GRAY8, RGB888, BGR888, RGBA8888.
bool IsSupportedOutputFormat(PixelFormat format);

// The images of one Process request.
struct ProcessImages {
  std::shared_ptr<IImageBuffer> input;
  cv::Mat inView;  // WrapImage of input
  std::shared_ptr<IImageBuffer> output;  // null without "outputDescription"
  cv::Mat outView;
};

// Checks the tensors and the "inputDescription" / "outputDescription"
// parameters of a Process request (exactly one input tensor; one output tensor
// exactly when "outputDescription" is given, of the input's size and a
// drawable format) and maps the images. 0 success; 1 (logged) refusal.
int RecoverProcessImages(const char* tag, const Context& inPara,
                         const std::vector<std::shared_ptr<SharedMemoryTensor>>& inputTensors,
                         const std::vector<std::shared_ptr<SharedMemoryTensor>>& outputTensors,
                         ProcessImages& images);

// A header over the pixels of `buffer`: height rows of width pixels of 1, 3 or
// 4 bytes, `stride` bytes apart; for NV12/NV21 height * 3 / 2 rows of width
// bytes. 0 success; 1 (logged) when the format is unsupported or the geometry
// does not fit the buffer's bytes.
int WrapImage(const char* tag, const IImageBuffer& buffer, const char* role, cv::Mat& view);

// An owned 8-bit RGB copy (CV_8UC3) of the image in `view`, made by WrapImage
// for `format`. Never throws; 0 success, 1 (logged) failure.
int ToRgb(const char* tag, PixelFormat format, const cv::Mat& view, cv::Mat& rgb);

// Writes the input image converted to the output's format into the output
// view, in place. Never throws; 0 success, 1 (logged) failure.
int CopyInputToOutput(const char* tag, const ProcessImages& images);

// Drawing colours in the output's format: the main colour (red; white in
// GRAY8) and the second one (green; black in GRAY8).
cv::Scalar MainColour(PixelFormat format);
cv::Scalar SecondColour(PixelFormat format);
// A line thickness that shows on an image of this size.
int LineThickness(const cv::Mat& view);

}  // namespace neural
}  // namespace krel

#endif  // KREL_ENGINES_NEURAL_COMMON_NEURAL_IMAGE_H_
