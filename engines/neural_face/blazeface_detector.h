// BlazeFaceDetector: one loaded BlazeFace model and the settings of one
// NeuralFaceDetect configuration.
//
// The model takes a square RGB image of inputSize pixels (NHWC, values scaled
// to [-1, 1]) and answers, for each anchor of two grids (inputSize/8 cells a
// side with 2 anchors per cell, inputSize/16 with 6), a score logit and 16
// values: the box centre offset and size, then six keypoints (the eyes, the
// nose tip, the mouth, the ears), in input pixels relative to the anchor's
// centre. Detect letterboxes the image into the input (the aspect ratio
// stays), decodes every anchor above scoreThreshold, merges overlapping
// detections into their score-weighted mean and maps the result back to the
// image's pixels.
//
// Threading: Detect may be called from any number of threads at once; the
// settings are immutable and the nets are pooled (neural_model.h).
#ifndef KREL_ENGINES_NEURAL_FACE_BLAZEFACE_DETECTOR_H_
#define KREL_ENGINES_NEURAL_FACE_BLAZEFACE_DETECTOR_H_

#include <array>
#include <memory>
#include <opencv2/core.hpp>
#include <vector>

#include "neural_face_config.h"
#include "neural_model.h"

namespace krel {
namespace neural_face {

struct Face {
  cv::Rect2f box;                          // in image pixels, clipped to the image
  float score = 0.0f;                      // 0 to 1
  std::array<cv::Point2f, 6> keypoints{};  // right eye, left eye, nose, mouth, right ear, left ear
};

class BlazeFaceDetector {
 public:
  // Reads and imports the model of `config` and runs it once on a blank image
  // to check that it answers as BlazeFace does at this inputSize. Null on
  // failure (logged).
  static std::shared_ptr<const BlazeFaceDetector> Create(const NeuralFaceConfig& config);

  // Finds faces in an 8-bit RGB image. `faces` receives them sorted top to
  // bottom, then left to right. 0 success, 1 failure (logged). Never throws.
  int Detect(const cv::Mat& rgb, std::vector<Face>& faces) const;

  const NeuralFaceConfig& Config() const { return config_; }

 private:
  BlazeFaceDetector(NeuralFaceConfig config, std::unique_ptr<neural::NetPool> pool);
  // The raw detections of one forward pass over `input` (inputSize square,
  // CV_32FC3), in input pixels.
  int Forward(const cv::Mat& input, std::vector<Face>& raw) const;

  const NeuralFaceConfig config_;
  const std::unique_ptr<neural::NetPool> pool_;
  const std::vector<cv::Point2f> anchors_;  // centres in input pixels, in the model's output order
};

}  // namespace neural_face
}  // namespace krel

#endif  // KREL_ENGINES_NEURAL_FACE_BLAZEFACE_DETECTOR_H_
