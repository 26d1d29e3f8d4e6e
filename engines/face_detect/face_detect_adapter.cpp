/*
 * Connects the cascade detector to the shared ModelAdapter: it supplies the reading of settings,
 * the loading of a detector and the handling of one request. A request flows from recovered images
 * through a gray copy to detection, then optional drawing, then the text results. The class adds
 * no fields of its own; the detector arrives as a const reference and the images live in locals.
 */
#include "face_detect_adapter.h"

#include <limits>
#include <string>
#include <utility>

#include "face_detect_config.h"
#include "face_detect_log.h"
#include "image_views.h"

namespace krel {
namespace face_detect {
namespace {

// Boxes (10,20,30,40) and (50,60,70,80) become "10,20,30,40;50,60,70,80". The separator goes
// before each box but the first, so none trails.
std::string FormatBoxes(const std::vector<cv::Rect>& faces) {
  std::string boxes;
  for (const cv::Rect& face : faces) {
    if (!boxes.empty()) boxes += ';';
    boxes += std::to_string(face.x) + ',' + std::to_string(face.y) + ',' + std::to_string(face.width) + ',' +
             std::to_string(face.height);
  }
  return boxes;
}

}  // namespace

FaceDetectAdapter::FaceDetectAdapter() : ModelAdapter(FACE_DETECT_TAG, std::numeric_limits<int>::max()) {}

int FaceDetectAdapter::ReadConfig(const Context& configuration, FaceDetectConfig& config) {
  return ReadFaceDetectConfig(configuration, config);
}

std::shared_ptr<const FaceDetector> FaceDetectAdapter::Load(const FaceDetectConfig& config) {
  std::shared_ptr<const FaceDetector> detector = FaceDetector::Create(config);
  // Create has already logged the specific cause; this line ties it to the failed Init.
  if (detector == nullptr) FD_LOGE("FaceDetect Init failed: cannot load cascade [%s]", config.cascadePath.c_str());
  return detector;
}

void FaceDetectAdapter::LogInitSuccess(const FaceDetectConfig& config) {
  FD_LOGI("FaceDetect Init success, cascade [%s], scaleFactor %g, minNeighbors %d, minSize %d, maxSize %d",
          config.cascadePath.c_str(), config.scaleFactor, config.minNeighbors, config.minSize, config.maxSize);
}

int FaceDetectAdapter::ProcessWith(const FaceDetector& detector, const Context& inPara,
                                   const std::vector<std::shared_ptr<SharedMemoryTensor>>& inputTensors,
                                   const std::vector<std::shared_ptr<SharedMemoryTensor>>& outputTensors,
                                   Context& outPara) {
  // Every failure return comes before the first write to outPara, so a refused request leaves no
  // partial results.
  engine_image::ProcessImages images;
  if (engine_image::RecoverProcessImages(FACE_DETECT_TAG, "FaceDetect Process failed: ", inPara, inputTensors,
                                         outputTensors, images) != 0) {
    return 1;
  }
  const std::shared_ptr<IImageBuffer>& input = images.input;
  const std::shared_ptr<IImageBuffer>& output = images.output;

  cv::Mat gray;
  // Detect accepts only a non-empty 8-bit single-channel image, hence the conversion first.
  if (ToGray(input->Format(), images.inView, gray) != 0) return 1;
  std::vector<cv::Rect> faces;
  if (detector.Detect(gray, faces) != 0) return 1;
  // Draws from the input view, not from `gray`, so that colour survives. A drawing failure fails
  // the whole request although the faces are known.
  if (output != nullptr && RenderFaces(input->Format(), images.inView, output->Format(), images.outView, faces) != 0) {
    return 1;
  }

  outPara.paramMap["faces"] = std::to_string(faces.size());
  outPara.paramMap["boxes"] = FormatBoxes(faces);
  FD_LOGD("FaceDetect Process found %zu faces in a %dx%d image", faces.size(), input->Width(), input->Height());
  return 0;
}

}  // namespace face_detect
}  // namespace krel

KREL_DEFINE_ENGINE(FaceDetect, krel::face_detect::FaceDetectAdapter)
