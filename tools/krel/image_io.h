// Image files to and from image tensors for the krel tool, through OpenCV's
// imgcodecs (PNG, JPEG and whatever else it reads; the output format follows
// the file name's extension).
//
// Files are read as 8-bit BGR (BGR888), the layout OpenCV decodes to, so no
// conversion is needed on the way in. The decoding and encoding are in the
// tool's media module (media_module.h, media/cv_images.cpp), loaded on the
// first call; OpenCV's exceptions stop there: every failure comes back by
// value with the file name in its message.
//
// Stateless and thread-safe. The returned tensor owns its region.
#ifndef KREL_TOOLS_KREL_IMAGE_IO_H_
#define KREL_TOOLS_KREL_IMAGE_IO_H_

#include <string>

#include "krel/client/client_result.h"
#include "krel/client/tensor_regions.h"

namespace krel {
namespace cli {

// A new BGR888 image tensor holding the decoded file.
StatusOr<client::ImageTensor> LoadImageFile(const std::string& path);

// Encodes `image` (any pixel format of the SDK) into `path`.
Status SaveImageFile(const client::ImageTensor& image, const std::string& path);

}  // namespace cli
}  // namespace krel

#endif  // KREL_TOOLS_KREL_IMAGE_IO_H_
