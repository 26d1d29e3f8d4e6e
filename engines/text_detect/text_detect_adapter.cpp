/*
 * Carries a text detection request from its recovered images to the result strings. The
 * ModelAdapter base obtains settings through ReadConfig and models through Load, and ProcessWith
 * then works on the TextModels it is handed, keeping no state of its own between requests. Each
 * step needs the one before it: RGB conversion, detection, then recognition if a recogniser was
 * loaded. Drawing and the result entries come last, so a step that fails returns 1 before any
 * result key is written here.
 */
#include "text_detect_adapter.h"

#include <opencv2/imgproc.hpp>
#include <string>
#include <utility>

#include "neural_image.h"
#include "text_detect_config.h"
#include "text_detect_log.h"

namespace krel {
namespace text_detect {
namespace {

// The three lists get one entry per region in the same pass, so entry i of each describes the same
// region. Corners are joined with ',' and regions with ';': corners (10,5), (50,5), (50,20),
// (10,20) become "10,5,50,5,50,20,10,20". Without regions, "count" is still written, as "0".
void FormatRegions(const std::vector<TextRegion>& regions, Context& outPara) {
  std::vector<std::string> quads, boxes, scores;
  for (const TextRegion& region : regions) {
    std::vector<std::string> corners;
    for (const cv::Point2f& p : region.quad) {
      // DrawRegions converts corners with the same function, so the reported numbers match the
      // drawn outline.
      const cv::Point q = neural::PixelPoint(p);
      corners.push_back(std::to_string(q.x) + ',' + std::to_string(q.y));
    }
    quads.push_back(neural::Join(corners, ','));
    boxes.push_back(std::to_string(region.box.x) + ',' + std::to_string(region.box.y) + ',' +
                    std::to_string(region.box.width) + ',' + std::to_string(region.box.height));
    scores.push_back(neural::ThreeDecimals(region.score));
  }
  outPara.paramMap["count"] = std::to_string(regions.size());
  outPara.paramMap["quads"] = neural::Join(quads, ';');
  outPara.paramMap["boxes"] = neural::Join(boxes, ';');
  outPara.paramMap["scores"] = neural::Join(scores, ';');
}

int DrawRegions(const engine_image::ProcessImages& images, const std::vector<TextRegion>& regions) {
  // The lambda borrows `regions` by reference and is valid only while the caller's vector lives.
  return neural::DrawOnOutput(TEXT_DETECT_TAG, images, [&regions](cv::Mat& out, PixelFormat format, int thickness) {
    std::vector<std::vector<cv::Point>> polygons;
    for (const TextRegion& region : regions) {
      std::vector<cv::Point> polygon;
      for (const cv::Point2f& p : region.quad) polygon.push_back(neural::PixelPoint(p));
      polygons.push_back(polygon);
    }
    // `true` closes each outline by joining its last corner to its first.
    cv::polylines(out, polygons, true, engine_image::MainColour(format), thickness);
  });
}

}  // namespace

TextDetectAdapter::TextDetectAdapter() : ModelAdapter(TEXT_DETECT_TAG, 200) {}

int TextDetectAdapter::ReadConfig(const Context& configuration, TextDetectConfig& config) {
  return ReadTextDetectConfig(configuration, config);
}

std::shared_ptr<const TextModels> TextDetectAdapter::Load(const TextDetectConfig& config) {
  std::shared_ptr<const DbTextDetector> detector = DbTextDetector::Create(config);
  if (detector == nullptr) {
    TD_LOGE("TextDetect Init failed: cannot load model [%s]", config.modelPath.c_str());
    return nullptr;
  }
  // Stays null when recognition is off; ProcessWith uses that null, not the setting, to decide
  // whether to read text.
  std::shared_ptr<const CtcTextRecognizer> recognizer;
  if (config.recognize) {
    recognizer = CtcTextRecognizer::Create(config.recognizerPath, config.keysPath);
    // A requested recogniser that cannot be created fails the whole load, and the detector already
    // created is released on return.
    if (recognizer == nullptr) {
      TD_LOGE("TextDetect Init failed: cannot load recognizer [%s] with keys [%s]", config.recognizerPath.c_str(),
              config.keysPath.c_str());
      return nullptr;
    }
  }
  return std::make_shared<const TextModels>(TextModels{std::move(detector), std::move(recognizer)});
}

// Tests `recognize` rather than the path, because recognizerPath holds a default even when
// recognition is off.
void TextDetectAdapter::LogInitSuccess(const TextDetectConfig& config) {
  TD_LOGI("TextDetect Init success, model [%s], binaryThreshold %g, boxThreshold %g, unclipRatio %g, inputSize %d, "
          "recognizer [%s]",
          config.modelPath.c_str(), config.binaryThreshold, config.boxThreshold, config.unclipRatio, config.inputSize,
          config.recognize ? config.recognizerPath.c_str() : "off");
}

int TextDetectAdapter::ProcessWith(const TextModels& models, const Context& inPara,
                                   const std::vector<std::shared_ptr<SharedMemoryTensor>>& inputTensors,
                                   const std::vector<std::shared_ptr<SharedMemoryTensor>>& outputTensors,
                                   Context& outPara) {
  const std::shared_ptr<const DbTextDetector>& detector = models.detector;
  const std::shared_ptr<const CtcTextRecognizer>& recognizer = models.recognizer;
  engine_image::ProcessImages images;
  if (engine_image::RecoverProcessImages(TEXT_DETECT_TAG, "", inPara, inputTensors, outputTensors, images) != 0) {
    TD_LOGE("TextDetect Process failed: bad request");
    return 1;
  }
  cv::Mat rgb;
  if (neural::ToRgb(TEXT_DETECT_TAG, images.input->Format(), images.inView, rgb) != 0) return 1;
  std::vector<TextRegion> regions;
  if (detector->Detect(rgb, regions) != 0) return 1;
  std::vector<std::string> texts, textScores;
  if (recognizer != nullptr) {
    // Every region adds one text and one score, even if the text is empty, which keeps both lists
    // aligned with the quads. One failed recognition ends the whole request.
    for (const TextRegion& region : regions) {
      RecognizedText text;
      if (recognizer->Recognize(rgb, region.quad, text) != 0) return 1;
      texts.push_back(std::move(text.text));
      textScores.push_back(neural::ThreeDecimals(text.score));
    }
  }
  if (DrawRegions(images, regions) != 0) return 1;
  FormatRegions(regions, outPara);
  // With recognition off these two keys are not set at all. Texts are split by line feeds since a
  // text may itself contain ';', depending on the keys file.
  if (recognizer != nullptr) {
    outPara.paramMap["texts"] = neural::Join(texts, '\n');
    outPara.paramMap["textScores"] = neural::Join(textScores, ';');
  }
  TD_LOGD("TextDetect Process found %zu text regions in a %dx%d image", regions.size(), images.input->Width(),
          images.input->Height());
  return 0;
}

}  // namespace text_detect
}  // namespace krel

KREL_DEFINE_ENGINE(TextDetect, krel::text_detect::TextDetectAdapter)
