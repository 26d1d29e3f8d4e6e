// CtcTextRecognizer: one loaded text recognition model (PP-OCRv4's
// recogniser, converted to a fixed 1x3x48x320 input by scripts/
// convert-onnx.py) and its character list.
//
// Recognize cuts a detected region out of the image along its quadrilateral
// (a perspective warp onto an upright rectangle; a region more than 1.5 times
// as tall as wide is taken as vertical text and turned a quarter), scales it
// to 48 pixels high and at most 320 wide (keeping its aspect ratio while it
// fits, squeezing a longer line), pads it to 320 with zeros, normalises it
// as the model was trained (BGR, x / 127.5 - 1) and decodes the network's 40
// columns of class probabilities the CTC way: the most likely class of each
// column, repeats merged, blanks (class 0) dropped. Class i (1 <= i <= the
// key count) is the key file's line i; the class after the keys is a space.
// The score is the mean probability of the characters kept (1 when none).
//
// Threading: Recognize may be called from any number of threads at once; the
// keys are immutable and the nets are pooled (neural_model.h). Ownership: the
// model and key files are read and closed inside Create.
#ifndef KREL_ENGINES_TEXT_DETECT_CTC_TEXT_RECOGNIZER_H_
#define KREL_ENGINES_TEXT_DETECT_CTC_TEXT_RECOGNIZER_H_

#include <array>
#include <memory>
#include <opencv2/core.hpp>
#include <string>
#include <vector>

#include "neural_model.h"

namespace krel {
namespace text_detect {

struct RecognizedText {
  std::string text;  // UTF-8, never holding a line feed
  float score = 0.0f;
};

class CtcTextRecognizer {
 public:
  // Reads the model and the key file (one character per line, UTF-8), and
  // runs the model once on a blank line to check that it answers with one
  // class per key, the blank and the space. Null on failure (logged).
  static std::shared_ptr<const CtcTextRecognizer> Create(const std::string& modelPath, const std::string& keysPath);

  // The text inside `quad` (corners in `rgb`'s pixels, top-left first, then
  // clockwise) of an 8-bit RGB image. 0 success, 1 failure (logged). Never
  // throws.
  int Recognize(const cv::Mat& rgb, const std::array<cv::Point2f, 4>& quad, RecognizedText& result) const;

 private:
  CtcTextRecognizer(std::vector<std::string> classes, std::unique_ptr<neural::NetPool> pool);
  // The class probabilities (steps x classes, CV_32F) of a 48x320 BGR line.
  int Forward(const cv::Mat& line, cv::Mat& probabilities) const;
  RecognizedText Decode(const cv::Mat& probabilities) const;

  const std::vector<std::string> classes_;  // "" (the blank), the keys, " "
  const std::unique_ptr<neural::NetPool> pool_;
};

}  // namespace text_detect
}  // namespace krel

#endif  // KREL_ENGINES_TEXT_DETECT_CTC_TEXT_RECOGNIZER_H_
