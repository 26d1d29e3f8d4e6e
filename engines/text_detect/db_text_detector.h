// DbTextDetector: one loaded text detection model (PP-OCRv4's detector) and
// the settings of one TextDetect configuration.
//
// Detect scales the image so that its longer side is inputSize, letterboxes
// it into the network's square input of that side, normalises it as the model was trained (RGB,
// ImageNet mean and deviation), runs the network and post-processes its
// probability map the differentiable-binarization way: pixels above
// binaryThreshold form regions; each region's minimum-area rectangle is kept
// when the mean probability inside the region reaches boxThreshold, then
// grown by area x unclipRatio / perimeter on every side (the network marks a
// shrunk core of each text line) and mapped back to the image's pixels.
//
// Threading: Detect may be called from any number of threads at once; the
// settings are immutable and the nets are pooled (neural_model.h).
#ifndef KREL_ENGINES_TEXT_DETECT_DB_TEXT_DETECTOR_H_
#define KREL_ENGINES_TEXT_DETECT_DB_TEXT_DETECTOR_H_

#include <array>
#include <memory>
#include <opencv2/core.hpp>
#include <vector>

#include "neural_model.h"
#include "text_detect_config.h"

namespace krel {
namespace text_detect {

struct TextRegion {
  // Corners in image pixels: the top-left one first, then clockwise.
  std::array<cv::Point2f, 4> quad{};
  cv::Rect box;  // the quad's bounding box, clipped to the image
  float score = 0.0f;
};

class DbTextDetector {
 public:
  // Reads and imports the model of `config` and runs it once on a blank image
  // to check that it answers with a probability map. Null on failure (logged).
  static std::shared_ptr<const DbTextDetector> Create(const TextDetectConfig& config);

  // Finds text regions in an 8-bit RGB image, sorted top to bottom, then left
  // to right. 0 success, 1 failure (logged). Never throws.
  int Detect(const cv::Mat& rgb, std::vector<TextRegion>& regions) const;

 private:
  DbTextDetector(TextDetectConfig config, std::unique_ptr<neural::NetPool> pool);
  // The probability map of `input` (CV_8UC3 RGB, no side above inputSize).
  int Forward(const cv::Mat& input, cv::Mat& probability) const;

  const TextDetectConfig config_;
  const std::unique_ptr<neural::NetPool> pool_;
};

}  // namespace text_detect
}  // namespace krel

#endif  // KREL_ENGINES_TEXT_DETECT_DB_TEXT_DETECTOR_H_
