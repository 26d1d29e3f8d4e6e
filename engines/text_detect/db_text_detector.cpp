/*
 * Finds text regions by segmentation. Detect scales the image to fit the network's square input,
 * gets a probability map from Forward, thresholds it and traces contours. Each contour is boxed by
 * a rotated rectangle, scored on the map, enlarged and mapped back to image pixels. Create runs
 * Forward once, so a model with the wrong output shape is refused before any detection. Nets are
 * borrowed from a pool for each pass, and the settings are only read after construction.
 */
#include "db_text_detector.h"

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

constexpr size_t kMaxCandidates = 1000;  // regions looked at per image
constexpr float kMinSide = 3.0f;         // regions thinner than this are noise

// The mean of `probability` inside `contour`.
float RegionScore(const cv::Mat& probability, const std::vector<cv::Point>& contour) {
  // Limiting the work to the contour's bounding box keeps the mask small. An empty overlap scores
  // 0, as there is nothing to average.
  cv::Rect bounds = cv::boundingRect(contour) & cv::Rect(0, 0, probability.cols, probability.rows);
  if (bounds.empty()) return 0.0f;
  cv::Mat mask = cv::Mat::zeros(bounds.size(), CV_8UC1);
  std::vector<std::vector<cv::Point>> shifted(1);
  // The mask starts at the box's corner, so the points are moved into its coordinates.
  for (const cv::Point& p : contour) shifted[0].push_back(p - bounds.tl());
  cv::fillPoly(mask, shifted, cv::Scalar(1));
  // Only pixels under the mask count, so the background in the corners around a tilted region does
  // not lower its score.
  return static_cast<float>(cv::mean(probability(bounds), mask)[0]);
}

// The corners of `rect`, the top-left one (smallest x + y) first, clockwise.
std::array<cv::Point2f, 4> OrderedCorners(const cv::RotatedRect& rect) {
  cv::Point2f points[4];
  rect.points(points);
  const cv::Point2f centre = rect.center;
  std::array<cv::Point2f, 4> corners;
  std::copy(points, points + 4, corners.begin());
  // Clockwise in image coordinates (y down): ascending angle from the centre.
  std::sort(corners.begin(), corners.end(), [&](const cv::Point2f& a, const cv::Point2f& b) {
    return std::atan2(a.y - centre.y, a.x - centre.x) < std::atan2(b.y - centre.y, b.x - centre.x);
  });
  // The angle order alone need not start at the top-left corner. Around the centre, a tilted box
  // with corners (-11,2), (10,-5), (11,-2), (-10,5) sorts to (10,-5), (11,-2), (-10,5), (-11,2);
  // the sums 5, 9, -5, -9 select the last one.
  size_t first = 0;
  for (size_t i = 1; i < 4; ++i) {
    if (corners[i].x + corners[i].y < corners[first].x + corners[first].y) first = i;
  }
  // Rotating, unlike sorting again, keeps the clockwise order while moving the chosen corner to
  // the front.
  std::rotate(corners.begin(), corners.begin() + static_cast<long>(first), corners.end());
  return corners;
}

}  // namespace

DbTextDetector::DbTextDetector(TextDetectConfig config, std::unique_ptr<neural::NetPool> pool)
    : config_(std::move(config)), pool_(std::move(pool)) {}

std::shared_ptr<const DbTextDetector> DbTextDetector::Create(const TextDetectConfig& config) {
  std::vector<uchar> bytes;
  if (neural::ReadModelFile(TEXT_DETECT_TAG, config.modelPath, bytes) != 0) return nullptr;
  std::unique_ptr<neural::NetPool> pool = neural::NetPool::Create(TEXT_DETECT_TAG, std::move(bytes));
  if (pool == nullptr) return nullptr;
  std::shared_ptr<DbTextDetector> detector(new (std::nothrow) DbTextDetector(config, std::move(pool)));
  if (detector == nullptr) {
    TD_LOGE("no memory for the text detector");
    return nullptr;
  }
  cv::Mat probability;
  // The trial image has the configured size, so a model that cannot work with that inputSize also
  // fails here.
  if (detector->Forward(cv::Mat(config.inputSize, config.inputSize, CV_8UC3, cv::Scalar::all(255)), probability) != 0) {
    TD_LOGE("model [%s] does not answer with a text probability map", config.modelPath.c_str());
    return nullptr;
  }
  return detector;
}

// Takes RGB no larger than the square on either side and returns a map of exactly the input's
// size, with the padding cut off. A larger input makes the copy into `square` throw, which ends as
// a 1.
int DbTextDetector::Forward(const cv::Mat& input, cv::Mat& probability) const {
  std::unique_ptr<cv::dnn::Net> net = pool_->Acquire();
  if (net == nullptr) return 1;
  try {
    // The model was trained on pictures in BGR order, normalised as
    // (x / 255 - mean) / deviation with ImageNet's figures in that order; NCHW.
    // The input is letterboxed into the square (top-left, the rest at the
    // mean): OpenCV 4.6 keeps sizes that this network computes from its input
    // shape, so one net must always see one shape.
    const int side = config_.inputSize;
    cv::Mat bgr, scaled;
    cv::cvtColor(input, bgr, cv::COLOR_RGB2BGR);
    bgr.convertTo(scaled, CV_32FC3, 1.0 / 255.0);
    cv::subtract(scaled, cv::Scalar(0.485, 0.456, 0.406), scaled);
    cv::divide(scaled, cv::Scalar(0.229, 0.224, 0.225), scaled);
    // Created after normalisation, where zero equals the mean colour; padding the raw pixels with
    // zero would mean black instead.
    cv::Mat square(side, side, CV_32FC3, cv::Scalar::all(0));
    scaled.copyTo(square(cv::Rect(0, 0, input.cols, input.rows)));
    net->setInput(cv::dnn::blobFromImage(square));
    cv::Mat output = net->forward();
    if (output.dims != 4 || output.size[0] != 1 || output.size[1] != 1 || output.size[2] != side ||
        output.size[3] != side || output.type() != CV_32F) {
      TD_LOGE("model answers no 1x1x%dx%d probability map", side, side);
      return 1;
    }
    // Copied out before the net goes back to the pool: the output is the
    // net's own blob.
    probability = cv::Mat(side, side, CV_32F, output.ptr<float>())(cv::Rect(0, 0, input.cols, input.rows)).clone();
  } catch (const std::exception& e) {
    TD_LOGE("forward pass failed: %.200s", e.what());
    return 1;
  }
  // Reached only after a good pass; on a failure the net is destroyed with `net` and not reused.
  pool_->Release(std::move(net));
  return 0;
}

int DbTextDetector::Detect(const cv::Mat& rgb, std::vector<TextRegion>& regions) const {
  // Cleared first, so every failing return leaves the caller an empty list.
  regions.clear();
  if (rgb.empty() || rgb.type() != CV_8UC3) {
    TD_LOGE("detection needs a non-empty 8-bit RGB image");
    return 1;
  }
  try {
    // The longer side is fitted to inputSize, enlarging small images too. With inputSize 640, a
    // 1280x720 image becomes 640x360. The lower clamp matters for extreme shapes: 5000x2 would
    // round to a height of 0.
    const double scale = static_cast<double>(config_.inputSize) / std::max(rgb.cols, rgb.rows);
    const int width = std::clamp(static_cast<int>(std::lround(rgb.cols * scale)), 1, config_.inputSize);
    const int height = std::clamp(static_cast<int>(std::lround(rgb.rows * scale)), 1, config_.inputSize);
    cv::Mat input;
    cv::resize(rgb, input, cv::Size(width, height), 0, 0, cv::INTER_LINEAR);
    cv::Mat probability;
    if (Forward(input, probability) != 0) return 1;

    // The comparison yields an 8-bit mask of 0 and 255, a form findContours accepts.
    cv::Mat binary = probability > config_.binaryThreshold;
    std::vector<std::vector<cv::Point>> contours;
    // RETR_LIST also returns the borders of holes, without nesting. The mean score below can
    // reject those that enclose mostly low probability.
    cv::findContours(binary, contours, cv::RETR_LIST, cv::CHAIN_APPROX_SIMPLE);
    if (contours.size() > kMaxCandidates) contours.resize(kMaxCandidates);
    // One factor per axis, because width and height were rounded separately and may differ
    // slightly in scale.
    const float sx = static_cast<float>(rgb.cols) / width, sy = static_cast<float>(rgb.rows) / height;
    const cv::Rect bounds(0, 0, rgb.cols, rgb.rows);
    for (const std::vector<cv::Point>& contour : contours) {
      // CHAIN_APPROX_SIMPLE keeps only the end points of straight runs, so an upright rectangle
      // still has 4 points while a plain straight line has 2 and is dropped.
      if (contour.size() < 4) continue;
      cv::RotatedRect rect = cv::minAreaRect(contour);
      if (std::min(rect.size.width, rect.size.height) < kMinSide) continue;
      const float score = RegionScore(probability, contour);
      if (score < config_.boxThreshold) continue;
      const double area = static_cast<double>(rect.size.area());
      const double perimeter = 2.0 * (rect.size.width + rect.size.height);
      // Moves each side outwards by area * ratio / perimeter. With ratio 1.5, a 100x20 box gives
      // 2000 * 1.5 / 240 = 12.5 and grows to 125x45. The side check above keeps the perimeter from
      // being zero.
      const float grow = static_cast<float>(area * config_.unclipRatio / perimeter);
      rect.size.width += 2 * grow;
      rect.size.height += 2 * grow;
      // Still in map pixels. A 3x3 box grows to 5.25 with ratio 1.5 and stays, but only to 4.5
      // with ratio 1.0 and is dropped.
      if (std::min(rect.size.width, rect.size.height) < kMinSide + 2) continue;
      TextRegion region;
      region.score = score;
      region.quad = OrderedCorners(rect);
      std::vector<cv::Point2f> mapped;
      for (cv::Point2f& p : region.quad) {
        // `p` is a reference, so this rewrites region.quad itself. Growing can push corners past
        // the image; clamping each one keeps it on a real pixel, though the quad may then no
        // longer be a rectangle.
        p.x = std::clamp(p.x * sx, 0.0f, static_cast<float>(rgb.cols - 1));
        p.y = std::clamp(p.y * sy, 0.0f, static_cast<float>(rgb.rows - 1));
        mapped.push_back(p);
      }
      region.box = cv::boundingRect(mapped) & bounds;
      if (!region.box.empty()) regions.push_back(region);
    }
    // Only boxes with exactly equal y are ordered by x, so two words on one line can come out
    // right before left if their tops differ by a pixel.
    std::sort(regions.begin(), regions.end(), [](const TextRegion& a, const TextRegion& b) {
      return a.box.y != b.box.y ? a.box.y < b.box.y : a.box.x < b.box.x;
    });
  } catch (const std::exception& e) {
    TD_LOGE("detection failed: %.200s", e.what());
    // Regions already collected before the exception are discarded, so a failure never hands out a
    // partial list.
    regions.clear();
    return 1;
  }
  return 0;
}

}  // namespace text_detect
}  // namespace krel
