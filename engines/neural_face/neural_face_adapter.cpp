/*
 * Turns one request into face results: the input view is converted to RGB, the detector runs on
 * that copy, and the faces are drawn into the output image and then written as text into the
 * reply. A failing step ends the request, so the result keys are set only after everything before
 * them has succeeded. Drawing and text share the same rounding helpers, which keeps the drawn
 * marks and the reported numbers in agreement.
 */
#include "neural_face_adapter.h"

#include <cmath>
#include <opencv2/imgproc.hpp>
#include <string>
#include <utility>

#include "neural_face_config.h"
#include "neural_face_log.h"
#include "neural_image.h"

namespace krel {
namespace neural_face {
namespace {

// Rounds both edges instead of origin and size, so the far edge stays within half a pixel of the
// real one. With x 10.4 and width 5.4 the edges are 10 and 16 (from 15.8), giving width 6;
// rounding the width alone would give 5 and end at 15.
cv::Rect PixelBox(const Face& face) {
  const int x0 = static_cast<int>(std::lround(face.box.x)), y0 = static_cast<int>(std::lround(face.box.y));
  const int x1 = static_cast<int>(std::lround(face.box.x + face.box.width));
  const int y1 = static_cast<int>(std::lround(face.box.y + face.box.height));
  return cv::Rect(x0, y0, x1 - x0, y1 - y0);
}

// Entries at the same position in boxes, scores and landmarks belong to the same face, in the
// order of `faces`. Points are joined with ',' like their coordinates, so each face adds twelve
// numbers to landmarks.
void FormatFaces(const std::vector<Face>& faces, Context& outPara) {
  std::vector<std::string> boxes, scores, landmarks;
  for (const Face& face : faces) {
    const cv::Rect box = PixelBox(face);
    boxes.push_back(std::to_string(box.x) + ',' + std::to_string(box.y) + ',' + std::to_string(box.width) + ',' +
                    std::to_string(box.height));
    scores.push_back(neural::ThreeDecimals(face.score));
    std::vector<std::string> points;
    for (const cv::Point2f& p : face.keypoints) {
      const cv::Point q = neural::PixelPoint(p);
      points.push_back(std::to_string(q.x) + ',' + std::to_string(q.y));
    }
    landmarks.push_back(neural::Join(points, ','));
  }
  outPara.paramMap["faces"] = std::to_string(faces.size());
  outPara.paramMap["boxes"] = neural::Join(boxes, ';');
  outPara.paramMap["scores"] = neural::Join(scores, ';');
  outPara.paramMap["landmarks"] = neural::Join(landmarks, ';');
}

int DrawFaces(const engine_image::ProcessImages& images, const std::vector<Face>& faces) {
  return neural::DrawOnOutput(NEURAL_FACE_TAG, images, [&faces](cv::Mat& out, PixelFormat format, int thickness) {
    for (const Face& face : faces) {
      // The colour follows the format handed to the callback, because red has different channel
      // values in RGB and BGR.
      cv::rectangle(out, PixelBox(face), engine_image::MainColour(format), thickness);
      for (const cv::Point2f& p : face.keypoints) {
        // The dot's radius grows with the line width (thickness 1 gives radius 2), so keypoints
        // stand out from the frame.
        cv::circle(out, neural::PixelPoint(p), thickness + 1, engine_image::SecondColour(format), cv::FILLED);
      }
    }
  });
}

}  // namespace

NeuralFaceAdapter::NeuralFaceAdapter() : ModelAdapter(NEURAL_FACE_TAG, 200) {}

int NeuralFaceAdapter::ReadConfig(const Context& configuration, NeuralFaceConfig& config) {
  return ReadNeuralFaceConfig(configuration, config);
}

std::shared_ptr<const BlazeFaceDetector> NeuralFaceAdapter::Load(const NeuralFaceConfig& config) {
  std::shared_ptr<const BlazeFaceDetector> detector = BlazeFaceDetector::Create(config);
  if (detector == nullptr) NF_LOGE("NeuralFaceDetect Init failed: cannot load model [%s]", config.modelPath.c_str());
  return detector;
}

void NeuralFaceAdapter::LogInitSuccess(const NeuralFaceConfig& config) {
  NF_LOGI("NeuralFaceDetect Init success, model [%s], scoreThreshold %g, nmsThreshold %g, inputSize %d",
          config.modelPath.c_str(), config.scoreThreshold, config.nmsThreshold, config.inputSize);
}

int NeuralFaceAdapter::ProcessWith(const BlazeFaceDetector& detector, const Context& inPara,
                                   const std::vector<std::shared_ptr<SharedMemoryTensor>>& inputTensors,
                                   const std::vector<std::shared_ptr<SharedMemoryTensor>>& outputTensors,
                                   Context& outPara) {
  engine_image::ProcessImages images;
  if (engine_image::RecoverProcessImages(NEURAL_FACE_TAG, "", inPara, inputTensors, outputTensors, images) != 0) {
    NF_LOGE("NeuralFaceDetect Process failed: bad request");
    return 1;
  }
  cv::Mat rgb;
  // `rgb` owns its pixels, so detection reads a stable copy even if the client rewrites its region
  // meanwhile.
  if (neural::ToRgb(NEURAL_FACE_TAG, images.input->Format(), images.inView, rgb) != 0) return 1;
  std::vector<Face> faces;
  if (detector.Detect(rgb, faces) != 0) return 1;
  if (DrawFaces(images, faces) != 0) return 1;
  FormatFaces(faces, outPara);
  NF_LOGD("NeuralFaceDetect Process found %zu faces in a %dx%d image", faces.size(), images.input->Width(),
          images.input->Height());
  return 0;
}

}  // namespace neural_face
}  // namespace krel

// Exports the creator that the server looks up by service type, so the first argument must match
// the type's name.
KREL_DEFINE_ENGINE(NeuralFaceDetect, krel::neural_face::NeuralFaceAdapter)
