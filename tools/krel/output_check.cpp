#include "output_check.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "media_module.h"

namespace krel {
namespace cli {

namespace {

Status Refused(const std::string& path, const std::string& why) {
  return Status(StatusCode::kInvalidArgument, "--output " + path + ": " + why);
}

}  // namespace

Status CheckOutputImagePath(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  const size_t dot = name.find_last_of('.');
  if (dot == std::string::npos || dot == 0 || dot + 1 == name.size()) {
    return Refused(path, "no file extension to choose the image format by (.png, .jpg, ...)");
  }
  StatusOr<const MediaFunctions*> media = MediaModule();
  if (!media.ok()) return Refused(path, media.status().message());
  if (!media.value()->haveImageWriter(path))
    return Refused(path, "no image format is known for the extension " + name.substr(dot));

  struct stat info {};
  if (::stat(path.c_str(), &info) == 0) {
    if (!S_ISREG(info.st_mode)) return Refused(path, "not a regular file");
    if (::access(path.c_str(), W_OK) != 0) return Refused(path, std::strerror(errno));
    return Status();
  }
  if (errno != ENOENT) return Refused(path, std::strerror(errno));
  const std::string directory = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  if (::stat(directory.c_str(), &info) != 0) return Refused(path, directory + ": " + std::strerror(errno));
  if (!S_ISDIR(info.st_mode)) return Refused(path, directory + " is not a directory");
  if (::access(directory.c_str(), W_OK | X_OK) != 0) return Refused(path, directory + ": " + std::strerror(errno));
  return Status();
}

}  // namespace cli
}  // namespace krel
