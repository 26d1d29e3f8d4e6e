#include "face_detect_adapter.h"

#include <exception>
#include <string>
#include <utility>

#include "face_detect_config.h"
#include "face_detect_log.h"
#include "image_views.h"
#include "krel/tensor_util.h"

namespace krel {
namespace face_detect {
namespace {

std::string FormatBoxes(const std::vector<cv::Rect>& faces) {
  std::string boxes;
  for (const cv::Rect& face : faces) {
    if (!boxes.empty()) boxes += ';';
    boxes += std::to_string(face.x) + ',' + std::to_string(face.y) + ',' + std::to_string(face.width) + ',' +
             std::to_string(face.height);
  }
  return boxes;
}

// The one image buffer that `description` and `tensors` describe, or null
// (logged). The tensor utility logs the reason of its own refusals.
std::shared_ptr<IImageBuffer> RecoverOneImage(const std::string& description,
                                              const std::vector<std::shared_ptr<SharedMemoryTensor>>& tensors,
                                              const char* role) {
  std::vector<std::shared_ptr<IImageBuffer>> images =
      GetTensorUtilForServer()->RecoverImageBuffers(description, tensors);
  if (images.size() != 1 || images[0] == nullptr) {
    FD_LOGE("cannot rebuild the %s image from its description", role);
    return nullptr;
  }
  return images[0];
}

}  // namespace

int FaceDetectAdapter::Init(Context& configuration) {
  try {
    FaceDetectConfig config;
    if (ReadFaceDetectConfig(configuration, config) != 0) {
      FD_LOGE("FaceDetect Init failed: invalid configuration");
      return 1;
    }
    std::shared_ptr<const FaceDetector> detector = FaceDetector::Create(config);
    if (detector == nullptr) {
      FD_LOGE("FaceDetect Init failed: cannot load cascade [%s]", config.cascadePath.c_str());
      return 1;
    }
    std::shared_ptr<const FaceDetector> previous;
    {
      krel::MutexLock lock(&mutex_);
      previous = std::exchange(detector_, std::move(detector));
    }
    // `previous` goes here, outside the lock; a Process still using it keeps
    // its own reference.
    FD_LOGI("FaceDetect Init success, cascade [%s], scaleFactor %g, minNeighbors %d, minSize %d, maxSize %d",
            config.cascadePath.c_str(), config.scaleFactor, config.minNeighbors, config.minSize, config.maxSize);
    return 0;
  } catch (const std::exception& e) {
    FD_LOGE("FaceDetect Init failed: %s", e.what());
    return 1;
  }
}

int FaceDetectAdapter::Deinit() {
  std::shared_ptr<const FaceDetector> previous;
  {
    krel::MutexLock lock(&mutex_);
    previous = std::move(detector_);
    detector_.reset();
  }
  FD_LOGI("FaceDetect Deinit success");
  return 0;
}

int FaceDetectAdapter::RegisterListener(std::shared_ptr<rpc::IRPCListener>& listener) {
  // FaceDetect reports through the reply only; there is nothing to send.
  return 0;
}

std::shared_ptr<const FaceDetector> FaceDetectAdapter::CurrentDetector() const {
  krel::MutexLock lock(&mutex_);
  return detector_;
}

int FaceDetectAdapter::Process(Context& inPara, std::vector<std::shared_ptr<SharedMemoryTensor>>& inputTensors,
                               std::vector<std::shared_ptr<SharedMemoryTensor>>& outputTensors, Context& outPara) {
  try {
    return ProcessImpl(inPara, inputTensors, outputTensors, outPara);
  } catch (const std::exception& e) {
    // OpenCV reports by exception (and allocation can always fail); nothing
    // of it may escape into the server.
    FD_LOGE("FaceDetect Process failed: %s", e.what());
    return 1;
  }
}

int FaceDetectAdapter::ProcessImpl(const Context& inPara,
                                   const std::vector<std::shared_ptr<SharedMemoryTensor>>& inputTensors,
                                   const std::vector<std::shared_ptr<SharedMemoryTensor>>& outputTensors,
                                   Context& outPara) {
  std::shared_ptr<const FaceDetector> detector = CurrentDetector();
  if (detector == nullptr) {
    FD_LOGE("FaceDetect Process failed: not initialised");
    return 1;
  }
  if (inputTensors.size() != 1) {
    FD_LOGE("FaceDetect Process failed: expected 1 input tensor, got %zu", inputTensors.size());
    return 1;
  }
  const std::string* inputDescription = sdk::FindParam(inPara, "inputDescription");
  if (inputDescription == nullptr) {
    FD_LOGE("FaceDetect Process failed: no inputDescription");
    return 1;
  }
  const std::string* outputDescription = sdk::FindParam(inPara, "outputDescription");
  if (outputDescription == nullptr ? !outputTensors.empty() : outputTensors.size() != 1) {
    FD_LOGE("FaceDetect Process failed: %zu output tensors with%s outputDescription", outputTensors.size(),
            outputDescription == nullptr ? "out" : "");
    return 1;
  }

  std::shared_ptr<IImageBuffer> input = RecoverOneImage(*inputDescription, inputTensors, "input");
  cv::Mat inView;
  if (input == nullptr || WrapImage(*input, "input", inView) != 0) return 1;

  std::shared_ptr<IImageBuffer> output;
  cv::Mat outView;
  if (outputDescription != nullptr) {
    output = RecoverOneImage(*outputDescription, outputTensors, "output");
    if (output == nullptr || WrapImage(*output, "output", outView) != 0) return 1;
    if (!IsSupportedOutputFormat(output->Format()) || output->Width() != input->Width() ||
        output->Height() != input->Height()) {
      FD_LOGE("FaceDetect Process failed: output image %dx%d format %d cannot show the %dx%d input", output->Width(),
              output->Height(), static_cast<int>(output->Format()), input->Width(), input->Height());
      return 1;
    }
  }

  cv::Mat gray;
  if (ToGray(input->Format(), inView, gray) != 0) return 1;
  std::vector<cv::Rect> faces;
  if (detector->Detect(gray, faces) != 0) return 1;
  if (output != nullptr && RenderFaces(input->Format(), inView, output->Format(), outView, faces) != 0) return 1;

  outPara.paramMap["faces"] = std::to_string(faces.size());
  outPara.paramMap["boxes"] = FormatBoxes(faces);
  FD_LOGI("FaceDetect Process found %zu faces in a %dx%d image", faces.size(), input->Width(), input->Height());
  return 0;
}

}  // namespace face_detect
}  // namespace krel

KREL_DEFINE_ENGINE(FaceDetect, krel::face_detect::FaceDetectAdapter)
