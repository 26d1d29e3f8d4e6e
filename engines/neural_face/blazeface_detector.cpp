/*
 * Runs a face network over an image and turns its raw numbers into boxes and keypoints in image
 * pixels. Create loads the model into a net pool and proves it with one Forward call before
 * handing out the detector. Detect fits the image into the square input, has Forward decode the
 * anchors that pass the threshold, merges overlapping results and then undoes the scaling. Up to
 * the merge all coordinates are input pixels. The anchor list must keep the order of the model's
 * outputs, because values are matched to anchors by index alone.
 */
#include "blazeface_detector.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <new>
#include <opencv2/dnn.hpp>
#include <opencv2/imgproc.hpp>
#include <utility>

#include "neural_face_log.h"

namespace krel {
namespace neural_face {
namespace {

// 4 box values plus 6 keypoints of 2 values each.
constexpr int kValuesPerAnchor = 16;

// Anchor centres of the two grids: `side`/8 cells with 2 anchors each, then
// `side`/16 cells with 6, row by row.
std::vector<cv::Point2f> MakeAnchors(int side) {
  // With side 128 this gives 16 * 16 * 2 = 512 anchors, then 8 * 8 * 6 = 384, together 896. The
  // anchors of one cell share its centre: the first cell of the 8-pixel grid has (4, 4).
  std::vector<cv::Point2f> anchors;
  for (auto [stride, perCell] : {std::pair<int, int>{8, 2}, std::pair<int, int>{16, 6}}) {
    const int cells = side / stride;
    for (int y = 0; y < cells; ++y) {
      for (int x = 0; x < cells; ++x) {
        for (int a = 0; a < perCell; ++a) anchors.emplace_back((x + 0.5f) * stride, (y + 0.5f) * stride);
      }
    }
  }
  return anchors;
}

float Sigmoid(float x) { return 1.0f / (1.0f + std::exp(-x)); }

// Intersection over union: two 10x10 boxes shifted by 5 pixels share 50 of 150, so 0.33. Two empty
// boxes give 0 instead of a division by zero.
float Iou(const cv::Rect2f& a, const cv::Rect2f& b) {
  const float inter = (a & b).area();
  const float uni = a.area() + b.area() - inter;
  return uni > 0.0f ? inter / uni : 0.0f;
}

// Overlapping detections become their score-weighted mean with the best
// score, strongest first.
std::vector<Face> MergeOverlaps(std::vector<Face> raw, float threshold) {
  // The strongest unused detection starts each group, so the order decides which boxes are merged
  // and which score the result carries.
  std::sort(raw.begin(), raw.end(), [](const Face& a, const Face& b) { return a.score > b.score; });
  std::vector<Face> merged;
  std::vector<bool> used(raw.size(), false);
  for (size_t i = 0; i < raw.size(); ++i) {
    if (used[i]) continue;
    float weight = 0.0f;
    cv::Point2f tl(0, 0), br(0, 0);
    std::array<cv::Point2f, 6> keypoints{};
    for (size_t j = i; j < raw.size(); ++j) {
      // Candidates are compared with the group's strongest box, not with the growing mean, so a
      // chain of overlaps cannot drag a group along. An overlap equal to the threshold still
      // merges. The starting box joins without a test, so no group is empty.
      if (used[j] || (j != i && Iou(raw[i].box, raw[j].box) < threshold)) continue;
      used[j] = true;
      const float w = raw[j].score;
      weight += w;
      tl += w * raw[j].box.tl();
      br += w * raw[j].box.br();
      for (size_t k = 0; k < keypoints.size(); ++k) keypoints[k] += w * raw[j].keypoints[k];
    }
    Face face;
    face.score = raw[i].score;
    // Scores 0.9 and 0.6 with left edges 10 and 20 give (9 + 12) / 1.5 = 14.
    face.box = cv::Rect2f(tl / weight, br / weight);
    for (size_t k = 0; k < keypoints.size(); ++k) face.keypoints[k] = keypoints[k] / weight;
    merged.push_back(face);
  }
  return merged;
}

}  // namespace

// The anchors are computed from config_, since the parameter has been moved from by then. This
// relies on config_ being declared before anchors_.
BlazeFaceDetector::BlazeFaceDetector(NeuralFaceConfig config, std::unique_ptr<neural::NetPool> pool)
    : config_(std::move(config)), pool_(std::move(pool)), anchors_(MakeAnchors(config_.inputSize)) {}

std::shared_ptr<const BlazeFaceDetector> BlazeFaceDetector::Create(const NeuralFaceConfig& config) {
  std::vector<uchar> bytes;
  if (neural::ReadModelFile(NEURAL_FACE_TAG, config.modelPath, bytes) != 0) return nullptr;
  std::unique_ptr<neural::NetPool> pool = neural::NetPool::Create(NEURAL_FACE_TAG, std::move(bytes));
  if (pool == nullptr) return nullptr;
  // The constructor is private, so std::make_shared could not call it.
  std::shared_ptr<BlazeFaceDetector> detector(new (std::nothrow) BlazeFaceDetector(config, std::move(pool)));
  if (detector == nullptr) {
    NF_LOGE("no memory for the face detector");
    return nullptr;
  }
  // One pass over a blank input: a model of another kind or size fails here,
  // at Init, instead of at every Process.
  std::vector<Face> raw;
  cv::Mat blank(config.inputSize, config.inputSize, CV_32FC3, cv::Scalar::all(0));
  if (detector->Forward(blank, raw) != 0) {
    NF_LOGE("model [%s] does not answer as BlazeFace at inputSize %d", config.modelPath.c_str(), config.inputSize);
    return nullptr;
  }
  return detector;
}

int BlazeFaceDetector::Forward(const cv::Mat& input, std::vector<Face>& raw) const {
  std::unique_ptr<cv::dnn::Net> net = pool_->Acquire();
  if (net == nullptr) return 1;
  std::vector<cv::Mat> outputs;
  try {
    const int shape[] = {1, input.rows, input.cols, 3};
    // The blob is only a header over the pixels of `input`, which must therefore be continuous;
    // both callers pass a freshly allocated whole matrix.
    cv::Mat blob(4, shape, CV_32F, const_cast<uchar*>(input.data));
    net->setInput(blob);
    net->forward(outputs, net->getUnconnectedOutLayersNames());
  } catch (const std::exception& e) {
    // A net interrupted mid-pass is not trusted again.
    NF_LOGE("forward pass failed: %.200s", e.what());
    return 1;
  }
  pool_->Release(std::move(net));

  // Four outputs: the scores of both grids, then their box values; OpenCV
  // names them in the model's order.
  const size_t fine = anchors_.size() - static_cast<size_t>(config_.inputSize / 16) * (config_.inputSize / 16) * 6;
  // The first count belongs to the 8-pixel grid: 896 - 8 * 8 * 6 = 512 at inputSize 128.
  const size_t counts[2] = {fine, anchors_.size() - fine};
  if (outputs.size() != 4) {
    NF_LOGE("model answers %zu outputs, expected 4", outputs.size());
    return 1;
  }
  for (int head = 0; head < 2; ++head) {
    // The loop below reads through raw float pointers without bounds checks, so type and length
    // must be proven here. At inputSize 128 the four outputs must hold 512, 384, 8192 and 6144
    // floats.
    if (outputs[head].type() != CV_32F || outputs[head + 2].type() != CV_32F ||
        outputs[head].total() != counts[head] || outputs[head + 2].total() != counts[head] * kValuesPerAnchor) {
      NF_LOGE("model output %d has %zu values, expected %zu", head, outputs[head].total(), counts[head]);
      return 1;
    }
  }
  raw.clear();
  // The inverse of Sigmoid, so the raw scores can be compared directly and the exponential is
  // computed for kept anchors only. A threshold of 0.75 becomes log(3), about 1.1.
  const float logitThreshold = static_cast<float>(std::log(config_.scoreThreshold / (1.0 - config_.scoreThreshold)));
  size_t anchor = 0;
  for (int head = 0; head < 2; ++head) {
    const float* scores = outputs[head].ptr<float>();
    const float* values = outputs[head + 2].ptr<float>();
    // i restarts with each grid while anchor runs on through both: at inputSize 128 the second
    // grid starts at anchor 512. Both advance in the loop header, so skipped anchors are counted
    // too.
    for (size_t i = 0; i < counts[head]; ++i, ++anchor) {
      // A threshold of 1 keeps nothing (the logit bound is +inf).
      if (!(scores[i] > logitThreshold) || config_.scoreThreshold >= 1.0) continue;
      const float* v = values + i * kValuesPerAnchor;
      const cv::Point2f centre = anchors_[anchor] + cv::Point2f(v[0], v[1]);
      Face face;
      face.score = Sigmoid(scores[i]);
      face.box = cv::Rect2f(centre.x - v[2] / 2, centre.y - v[3] / 2, v[2], v[3]);
      for (int k = 0; k < 6; ++k) face.keypoints[k] = anchors_[anchor] + cv::Point2f(v[4 + 2 * k], v[5 + 2 * k]);
      // The comparisons also fail for NaN sizes, so such boxes are dropped along with empty and
      // negative ones.
      if (face.box.width > 0 && face.box.height > 0) raw.push_back(face);
    }
  }
  return 0;
}

int BlazeFaceDetector::Detect(const cv::Mat& rgb, std::vector<Face>& faces) const {
  faces.clear();
  if (rgb.empty() || rgb.type() != CV_8UC3) {
    NF_LOGE("detection needs a non-empty 8-bit RGB image");
    return 1;
  }
  try {
    // Letterbox: scale the longer side to the input, centre, pad with black
    // (-1 after scaling to [-1, 1]).
    const int side = config_.inputSize;
    // With inputSize 128 a 640x480 image gets scale 0.2 and becomes 128x96, with left 0 and top
    // 16.
    const double scale = static_cast<double>(side) / std::max(rgb.cols, rgb.rows);
    // A very narrow image would round to zero, which cv::resize rejects: 1000x1 at inputSize 128
    // gives a height of 0.128, raised to 1.
    const int width = std::max(1, static_cast<int>(std::lround(rgb.cols * scale)));
    const int height = std::max(1, static_cast<int>(std::lround(rgb.rows * scale)));
    const int left = (side - width) / 2, top = (side - height) / 2;
    cv::Mat resized;
    cv::resize(rgb, resized, cv::Size(width, height), 0, 0, cv::INTER_AREA);
    cv::Mat input(side, side, CV_32FC3, cv::Scalar::all(-1.0));
    // The region already has the right size and type, so convertTo writes into `input` instead of
    // allocating a new matrix. Pixel value 0 maps to -1 and 255 to 1.
    resized.convertTo(input(cv::Rect(left, top, width, height)), CV_32FC3, 1.0 / 127.5, -1.0);

    std::vector<Face> raw;
    if (Forward(input, raw) != 0) return 1;
    std::vector<Face> merged = MergeOverlaps(std::move(raw), static_cast<float>(config_.nmsThreshold));
    const cv::Rect2f bounds(0, 0, static_cast<float>(rgb.cols), static_cast<float>(rgb.rows));
    const float inverse = static_cast<float>(1.0 / scale);
    const cv::Point2f offset(static_cast<float>(left), static_cast<float>(top));
    for (Face& face : merged) {
      // Padding comes off before the scale is undone: in the 640x480 example, y = 40 becomes (40 -
      // 16) * 5 = 120. A box lying wholly in the padding is empty after the clip and is dropped
      // below.
      face.box = cv::Rect2f((face.box.tl() - offset) * inverse, (face.box.br() - offset) * inverse) & bounds;
      for (cv::Point2f& p : face.keypoints) {
        p = (p - offset) * inverse;
        // Keypoints are held to the last pixel, 639 for a width of 640, while a box edge may reach
        // 640.
        p.x = std::clamp(p.x, 0.0f, bounds.width - 1);
        p.y = std::clamp(p.y, 0.0f, bounds.height - 1);
      }
      if (face.box.width >= 1 && face.box.height >= 1) faces.push_back(face);
    }
    std::sort(faces.begin(), faces.end(), [](const Face& a, const Face& b) {
      return a.box.y != b.box.y ? a.box.y < b.box.y : a.box.x < b.box.x;
    });
  } catch (const std::exception& e) {
    NF_LOGE("detection failed: %.200s", e.what());
    // The exception may have come after some faces were added; a failed call returns none.
    faces.clear();
    return 1;
  }
  return 0;
}

}  // namespace neural_face
}  // namespace krel
