// The tool's side of the media module (media_module.h): loading it, and the
// image and video functions of image_io.h and video_source.h, which go
// through its table.
#include "media_module.h"

#include <dlfcn.h>

#include <cstring>

#include "image_io.h"
#include "tool_paths.h"
#include "video_source.h"

#ifndef KREL_VERSION
#define KREL_VERSION "unknown"
#endif

namespace krel {
namespace cli {

namespace {

Status Unavailable(const std::string& path, const std::string& why) {
  return Status(StatusCode::kFailedPrecondition, "image and video support: " + path + ": " + why);
}

StatusOr<const MediaFunctions*> Load() {
  const std::string path = MediaModulePath();
  // Never closed: see media_module.h.
  void* module = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (module == nullptr) {
    const char* error = ::dlerror();
    std::string why = error != nullptr ? error : "cannot be loaded";
    if (why.rfind(path + ": ", 0) == 0) why.erase(0, path.size() + 2);  // the loader names the file too
    return Unavailable(path, why);
  }
  auto entry = reinterpret_cast<MediaEntry>(::dlsym(module, kMediaEntrySymbol));
  if (entry == nullptr) return Unavailable(path, std::string("no ") + kMediaEntrySymbol);
  const MediaFunctions* functions = entry();
  if (functions == nullptr || functions->version == nullptr || std::strcmp(functions->version, KREL_VERSION) != 0) {
    return Unavailable(path, std::string("built for krel ") +
                                 (functions != nullptr && functions->version != nullptr ? functions->version : "?") +
                                 ", not " + KREL_VERSION);
  }
  return functions;
}

}  // namespace

StatusOr<const MediaFunctions*> MediaModule() {
  static const StatusOr<const MediaFunctions*> loaded = Load();
  return loaded;
}

StatusOr<client::ImageTensor> LoadImageFile(const std::string& path) {
  StatusOr<const MediaFunctions*> media = MediaModule();
  if (!media.ok()) return media.status();
  return media.value()->loadImageFile(path);
}

Status SaveImageFile(const client::ImageTensor& image, const std::string& path) {
  StatusOr<const MediaFunctions*> media = MediaModule();
  if (!media.ok()) return media.status();
  return media.value()->saveImageFile(image, path);
}

StatusOr<std::unique_ptr<VideoSource>> VideoSource::OpenFile(const std::string& path) {
  StatusOr<const MediaFunctions*> media = MediaModule();
  if (!media.ok()) return media.status();
  return media.value()->openVideoFile(path);
}

StatusOr<std::unique_ptr<VideoSource>> VideoSource::OpenCamera(const std::string& device) {
  StatusOr<const MediaFunctions*> media = MediaModule();
  if (!media.ok()) return media.status();
  return media.value()->openCamera(device);
}

StatusOr<std::unique_ptr<VideoSink>> VideoSink::Open(const std::string& path, int32_t width, int32_t height,
                                                     double fps) {
  StatusOr<const MediaFunctions*> media = MediaModule();
  if (!media.ok()) return media.status();
  return media.value()->openVideoSink(path, width, height, fps);
}

}  // namespace cli
}  // namespace krel
