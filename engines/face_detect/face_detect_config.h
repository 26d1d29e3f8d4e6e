// FaceDetectConfig: the settings of one FaceDetect service, read from the
// Context of an initialisation.
//
// Keys (all optional; an absent key keeps its default, a present key must
// hold a valid value or the whole initialisation fails):
//   "cascadePath"   cascade file (OpenCV XML), default kDefaultCascadePath;
//                   a regular file of at most kMaxCascadeFileSize bytes
//   "scaleFactor"   step between detection scales, 1.01 to 4.0, default 1.1
//   "minNeighbors"  overlapping hits a face needs, 0 to 100, default 5
//   "minSize"       smallest face side in pixels, 0 (the cascade's window)
//                   to 16384, default 30
//   "maxSize"       largest face side in pixels, 0 (no limit) or minSize to
//                   16384, default 0
// Other keys are ignored, each with a warning line naming it and these keys.
//
// A plain value; ReadFaceDetectConfig is stateless and thread-safe.
#ifndef KREL_ENGINES_FACE_DETECT_FACE_DETECT_CONFIG_H_
#define KREL_ENGINES_FACE_DETECT_FACE_DETECT_CONFIG_H_

#include <cstddef>
#include <string>

#include "krel/context.h"

namespace krel {
namespace face_detect {

// Debian's opencv-data package installs the cascades here.
inline constexpr const char* kDefaultCascadePath =
    "/usr/share/opencv4/haarcascades/haarcascade_frontalface_default.xml";
// The largest cascade shipped is about 2 MB; the bound keeps a wrong path
// (a device, a huge file) from being read whole into memory.
inline constexpr size_t kMaxCascadeFileSize = 64u * 1024u * 1024u;
inline constexpr int kMaxFaceSide = 16384;

struct FaceDetectConfig {
  std::string cascadePath = kDefaultCascadePath;
  double scaleFactor = 1.1;
  int minNeighbors = 5;
  int minSize = 30;
  int maxSize = 0;
};

// Fills `config` from `context` on top of the defaults. 0 success; 1 when a
// value is malformed or out of range, which is logged with its key.
int ReadFaceDetectConfig(const Context& context, FaceDetectConfig& config);

}  // namespace face_detect
}  // namespace krel

#endif  // KREL_ENGINES_FACE_DETECT_FACE_DETECT_CONFIG_H_
