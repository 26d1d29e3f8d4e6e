// FaceDetector: one loaded cascade and the detection settings of one
// FaceDetect configuration.
//
// cv::CascadeClassifier keeps per-image scratch data inside the object, so
// one classifier must not run on two threads at once. The detector therefore
// keeps the cascade file's bytes and a pool of classifiers parsed from them:
// a detection borrows an idle classifier, or parses a new one when all are
// busy, and returns it afterwards. The pool grows to the largest number of
// concurrent detections seen and is freed with the detector. Parsing from the
// bytes read at creation (not from the path again) keeps every classifier of
// one detector identical even if the file changes on disk.
//
// Threading: Detect may be called from any number of threads at once; the
// settings and the cascade bytes are immutable, the pool is guarded by
// poolMutex_. Create is stateless.
// Ownership: the detector owns its classifiers; the cascade file is opened,
// read and closed inside Create.
#ifndef KREL_ENGINES_FACE_DETECT_FACE_DETECTOR_H_
#define KREL_ENGINES_FACE_DETECT_FACE_DETECTOR_H_

#include <memory>
#include <opencv2/core.hpp>
#include <opencv2/objdetect.hpp>
#include <string>
#include <vector>

#include "face_detect_config.h"
#include "krel/engine_sdk.h"

namespace krel {
namespace face_detect {

class FaceDetector {
 public:
  // Reads and parses the cascade of `config`. Null on failure (logged): the
  // file is missing, not a regular file, too large, or not a cascade.
  static std::shared_ptr<const FaceDetector> Create(const FaceDetectConfig& config);

  // Finds faces in an 8-bit single-channel image. `faces` receives the boxes
  // sorted top to bottom, then left to right. 0 success, 1 failure (logged).
  // Never throws.
  int Detect(const cv::Mat& gray, std::vector<cv::Rect>& faces) const KREL_EXCLUDES(poolMutex_);

  const FaceDetectConfig& Config() const { return config_; }

  FaceDetector(const FaceDetector&) = delete;
  FaceDetector& operator=(const FaceDetector&) = delete;

 private:
  FaceDetector(FaceDetectConfig config, std::string cascadeBytes);

  // An idle classifier, or a new one parsed from cascadeBytes_; null if
  // parsing fails.
  std::unique_ptr<cv::CascadeClassifier> Acquire() const KREL_EXCLUDES(poolMutex_);
  void Release(std::unique_ptr<cv::CascadeClassifier> classifier) const KREL_EXCLUDES(poolMutex_);

  const FaceDetectConfig config_;
  const std::string cascadeBytes_;
  mutable krel::Mutex poolMutex_;
  mutable std::vector<std::unique_ptr<cv::CascadeClassifier>> idle_ KREL_GUARDED_BY(poolMutex_);
};

// A classifier parsed from the bytes of a cascade file, or null. Never throws.
std::unique_ptr<cv::CascadeClassifier> ParseCascade(const std::string& bytes);

}  // namespace face_detect
}  // namespace krel

#endif  // KREL_ENGINES_FACE_DETECT_FACE_DETECTOR_H_
