// The functions of the tool's media module (media_module.h) as its entry
// table lists them: image files through OpenCV's imgcodecs
// (cv_images.cpp), video files, cameras and output videos through videoio
// (cv_video.cpp). Each behaves as the tool-side header it stands behind says
// (image_io.h, output_check.h, video_source.h).
//
// Built into libkrel_tool_media.so only. Stateless and thread-safe; the
// sources and sinks belong to the caller.
#ifndef KREL_TOOLS_KREL_MEDIA_CV_MEDIA_H_
#define KREL_TOOLS_KREL_MEDIA_CV_MEDIA_H_

#include <cstdint>
#include <memory>
#include <string>

#include "krel/client/client_result.h"
#include "krel/client/tensor_regions.h"
#include "video_source.h"

namespace krel {
namespace cli {
namespace media {

StatusOr<client::ImageTensor> LoadImage(const std::string& path);
Status SaveImage(const client::ImageTensor& image, const std::string& path);
bool HaveImageWriter(const std::string& path);

StatusOr<std::unique_ptr<VideoSource>> OpenVideoFile(const std::string& path);
StatusOr<std::unique_ptr<VideoSource>> OpenCamera(const std::string& device);
StatusOr<std::unique_ptr<VideoSink>> OpenVideoSink(const std::string& path, int32_t width, int32_t height, double fps);

}  // namespace media
}  // namespace cli
}  // namespace krel

#endif  // KREL_TOOLS_KREL_MEDIA_CV_MEDIA_H_
