/*
 * Reads the text in one quadrilateral of an image. Create loads the key list and the model and
 * proves that they fit together with one trial pass. Recognize then straightens the region, scales
 * it to the line height and hands it through Forward to Decode, which turns class probabilities
 * into text and a score. The class list is fixed after construction, and each pass takes its own
 * net from the pool, so the const methods share no net while it is running.
 */
#include "ctc_text_recognizer.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <new>
#include <opencv2/dnn.hpp>
#include <opencv2/imgproc.hpp>
#include <utility>

#include "text_detect_log.h"

namespace krel {
namespace text_detect {
namespace {

// The input the converted model takes, and its output columns.
constexpr int kLineHeight = 48;
constexpr int kLineWidth = 320;
// One output column for every 8 pixels of line width: 320 / 8 = 40.
constexpr int kSteps = kLineWidth / 8;
constexpr size_t kMaxKeys = 100000;

float Distance(const cv::Point2f& a, const cv::Point2f& b) { return std::hypot(a.x - b.x, a.y - b.y); }

}  // namespace

CtcTextRecognizer::CtcTextRecognizer(std::vector<std::string> classes, std::unique_ptr<neural::NetPool> pool)
    : classes_(std::move(classes)), pool_(std::move(pool)) {}

std::shared_ptr<const CtcTextRecognizer> CtcTextRecognizer::Create(const std::string& modelPath,
                                                                   const std::string& keysPath) {
  std::vector<uchar> keyBytes;
  if (neural::ReadModelFile(TEXT_DETECT_TAG, keysPath, keyBytes) != 0) return nullptr;
  // The blank takes index 0, so line i of the key file becomes class i. A file holding "a", "b"
  // ends up as "", "a", "b", " ", with the space as class 3.
  std::vector<std::string> classes{""};
  std::string key;
  for (uchar byte : keyBytes) {
    if (byte == '\n') {
      if (!key.empty() && key.back() == '\r') key.pop_back();
      // An empty line is stored too; skipping it would shift the class number of every key after
      // it.
      classes.push_back(std::move(key));
      key.clear();
    } else {
      key += static_cast<char>(byte);
    }
  }
  // Catches a last line without a line feed. When the file ends in a line feed, `key` is empty
  // here and no extra class appears.
  if (!key.empty()) classes.push_back(std::move(key));
  if (classes.size() < 2 || classes.size() > kMaxKeys) {
    TD_LOGE("key file [%s] holds %zu keys, expected 1 to %zu", keysPath.c_str(), classes.size() - 1, kMaxKeys);
    return nullptr;
  }
  // Added after the size check, so the space does not count as a key there.
  classes.emplace_back(" ");

  std::vector<uchar> bytes;
  if (neural::ReadModelFile(TEXT_DETECT_TAG, modelPath, bytes) != 0) return nullptr;
  std::unique_ptr<neural::NetPool> pool = neural::NetPool::Create(TEXT_DETECT_TAG, std::move(bytes));
  if (pool == nullptr) return nullptr;
  std::shared_ptr<CtcTextRecognizer> recognizer(new (std::nothrow)
                                                    CtcTextRecognizer(std::move(classes), std::move(pool)));
  if (recognizer == nullptr) {
    TD_LOGE("no memory for the text recognizer");
    return nullptr;
  }
  cv::Mat probabilities;
  // The trial pass makes a key file that does not match the model's class count fail at load time,
  // not on the first request.
  if (recognizer->Forward(cv::Mat(kLineHeight, kLineWidth, CV_8UC3, cv::Scalar::all(255)), probabilities) != 0) {
    TD_LOGE("recognizer model [%s] does not answer with %d columns of %zu classes (key file [%s])",
            modelPath.c_str(), kSteps, recognizer->classes_.size(), keysPath.c_str());
    return nullptr;
  }
  return recognizer;
}

// `line` must fit into 48x320, or the copy into `padded` throws and the call returns 1. The net
// goes back to the pool only after a good pass; on the failing paths it is destroyed with `net`.
int CtcTextRecognizer::Forward(const cv::Mat& line, cv::Mat& probabilities) const {
  std::unique_ptr<cv::dnn::Net> net = pool_->Acquire();
  if (net == nullptr) return 1;
  try {
    cv::Mat scaled;
    // Maps 0 to -1 and 255 to 1, so the zero padding below stands for mid grey, not black.
    line.convertTo(scaled, CV_32FC3, 1.0 / 127.5, -1.0);
    cv::Mat padded(kLineHeight, kLineWidth, CV_32FC3, cv::Scalar::all(0));
    scaled.copyTo(padded(cv::Rect(0, 0, scaled.cols, scaled.rows)));
    net->setInput(cv::dnn::blobFromImage(padded));
    cv::Mat output = net->forward();
    if (output.dims != 3 || output.size[0] != 1 || output.size[1] != kSteps ||
        output.size[2] != static_cast<int>(classes_.size()) || output.type() != CV_32F) {
      TD_LOGE("recognizer answers no 1x%dx%zu class map", kSteps, classes_.size());
      return 1;
    }
    // The clone must come before Release: the header only points into the net's own output, which
    // the next user of that net may overwrite.
    probabilities = cv::Mat(kSteps, output.size[2], CV_32F, output.ptr<float>()).clone();
  } catch (const std::exception& e) {
    TD_LOGE("recognizer forward pass failed: %.200s", e.what());
    return 1;
  }
  pool_->Release(std::move(net));
  return 0;
}

// Best classes 5, 5, 0, 5, 7 give the characters 5, 5, 7: the second 5 merges with the first,
// while the blank lets the third count as a new character.
RecognizedText CtcTextRecognizer::Decode(const cv::Mat& probabilities) const {
  RecognizedText result;
  double sum = 0;
  int kept = 0;
  int previous = 0;
  for (int step = 0; step < probabilities.rows; ++step) {
    const float* row = probabilities.ptr<float>(step);
    const int best = static_cast<int>(std::max_element(row, row + probabilities.cols) - row);
    if (best != 0 && best != previous) {
      result.text += classes_[static_cast<size_t>(best)];
      sum += row[best];
      ++kept;
    }
    // Updated for blanks as well; otherwise a doubled letter separated by a blank would be merged
    // into one.
    previous = best;
  }
  result.score = kept == 0 ? 1.0f : static_cast<float>(sum / kept);
  return result;
}

int CtcTextRecognizer::Recognize(const cv::Mat& rgb, const std::array<cv::Point2f, 4>& quad,
                                 RecognizedText& result) const {
  try {
    // The longer of two opposite sides sets the size, so a skewed region is not shrunk along its
    // longer edge. Both sizes are at least 1, which keeps the warp's target valid for a degenerate
    // quad.
    const float width = std::max(Distance(quad[0], quad[1]), Distance(quad[3], quad[2]));
    const float height = std::max(Distance(quad[0], quad[3]), Distance(quad[1], quad[2]));
    const int w = std::max(1, static_cast<int>(std::lround(width)));
    const int h = std::max(1, static_cast<int>(std::lround(height)));
    const cv::Point2f target[4] = {{0, 0}, {static_cast<float>(w), 0}, {static_cast<float>(w), static_cast<float>(h)},
                                   {0, static_cast<float>(h)}};
    const cv::Point2f source[4] = {quad[0], quad[1], quad[2], quad[3]};
    cv::Mat crop;
    cv::warpPerspective(rgb, crop, cv::getPerspectiveTransform(source, target), cv::Size(w, h), cv::INTER_CUBIC,
                        cv::BORDER_REPLICATE);
    // A crop 20 wide is turned from 31 rows on, not at 30. The counterclockwise turn brings the
    // top to the left, so a line running downwards then runs left to right.
    if (crop.rows > crop.cols * 3 / 2) cv::rotate(crop, crop, cv::ROTATE_90_COUNTERCLOCKWISE);
    // A 100x30 crop becomes 160 wide. A 600x30 crop would need 960 and is squeezed to 320; a very
    // narrow one still gets 1.
    const int lineWidth = std::clamp(
        static_cast<int>(std::ceil(kLineHeight * static_cast<double>(crop.cols) / crop.rows)), 1, kLineWidth);
    cv::Mat line, bgr;
    cv::resize(crop, line, cv::Size(lineWidth, kLineHeight), 0, 0, cv::INTER_LINEAR);
    // Forward does not reorder channels, so the swap to BGR has to happen before it.
    cv::cvtColor(line, bgr, cv::COLOR_RGB2BGR);
    cv::Mat probabilities;
    if (Forward(bgr, probabilities) != 0) return 1;
    result = Decode(probabilities);
  } catch (const std::exception& e) {
    TD_LOGE("recognizing a region failed: %.200s", e.what());
    return 1;
  }
  return 0;
}

}  // namespace text_detect
}  // namespace krel
