#include "face_detect_config.h"

#include <climits>

#include "face_detect_log.h"
#include "krel/engine_sdk.h"

namespace krel {
namespace face_detect {
namespace {

// Reads an optional integer key within [low, high]. 0 when absent or valid.
int ReadIntParam(const Context& context, const char* key, int low, int high, int& value) {
  const std::string* text = sdk::FindParam(context, key);
  if (text == nullptr) return 0;
  int parsed = 0;
  if (!sdk::ParseInt(*text, parsed) || parsed < low || parsed > high) {
    FD_LOGE("invalid %s [%.64s], expected an integer from %d to %d", key, text->c_str(), low, high);
    return 1;
  }
  value = parsed;
  return 0;
}

}  // namespace

int ReadFaceDetectConfig(const Context& context, FaceDetectConfig& config) {
  sdk::ReportUnknownKeys(FACE_DETECT_TAG, context, {"cascadePath", "maxSize", "minNeighbors", "minSize", "scaleFactor"});
  if (const std::string* path = sdk::FindParam(context, "cascadePath")) {
    // The path goes to the file system as a C string: an embedded NUL would
    // silently name another file.
    if (path->empty() || path->size() >= PATH_MAX || path->find('\0') != std::string::npos) {
      FD_LOGE("invalid cascadePath, expected a file path");
      return 1;
    }
    config.cascadePath = *path;
  }

  if (const std::string* text = sdk::FindParam(context, "scaleFactor")) {
    double parsed = 0.0;
    // Below 1.01 the scale pyramid grows to thousands of levels per image.
    if (!sdk::ParseDouble(*text, parsed) || parsed < 1.01 || parsed > 4.0) {
      FD_LOGE("invalid scaleFactor [%.64s], expected a number from 1.01 to 4.0", text->c_str());
      return 1;
    }
    config.scaleFactor = parsed;
  }

  if (ReadIntParam(context, "minNeighbors", 0, 100, config.minNeighbors) != 0) return 1;
  if (ReadIntParam(context, "minSize", 0, kMaxFaceSide, config.minSize) != 0) return 1;
  if (ReadIntParam(context, "maxSize", 0, kMaxFaceSide, config.maxSize) != 0) return 1;
  if (config.maxSize != 0 && config.maxSize < config.minSize) {
    FD_LOGE("invalid maxSize [%d], smaller than minSize [%d]", config.maxSize, config.minSize);
    return 1;
  }
  return 0;
}

}  // namespace face_detect
}  // namespace krel
