// TextDetectAdapter: the engine adapter of the service type "TextDetect",
// which finds lines of text with the PP-OCRv4 detection network through
// OpenCV DNN and differentiable-binarization post-processing.
//
// Init reads the settings of text_detect_config.h and loads the model. A
// failed Init logs why and keeps the settings in force before it (none on the
// first Init). Deinit drops them; Process then fails until the next
// successful Init.
//
// Process parameters (inPara), as for FaceDetect:
//   "inputDescription"   required: the description string of the one input
//                        tensor (GRAY8, RGB888, BGR888, RGBA8888, NV12, NV21)
//   "outputDescription"  optional: one output tensor (GRAY8, RGB888, BGR888 or
//                        RGBA8888) of the input's size; the input is written
//                        into it with every region's quadrilateral drawn (red;
//                        white in GRAY8). Output tensors without it are
//                        refused.
// Results (outPara), one entry per text region, joined with ';', sorted top
// to bottom, then left to right:
//   "count"   the number of regions, decimal
//   "quads"   "x1,y1,x2,y2,x3,y3,x4,y4": the four corners in input pixels, the
//             top-left one first, then clockwise
//   "boxes"   "x,y,w,h": the quad's bounding box in input pixels
//   "scores"  the mean text probability inside the region, three decimals
// With "recognize" 1 in the configuration, also:
//   "texts"       each region's text (UTF-8), in the order above, separated
//                 by line feeds (a text holds none; an empty text is an empty
//                 line)
//   "textScores"  the recogniser's mean character probability per region,
//                 three decimals, joined with ';'
// The engine sends no events.
//
// Threading: every operation may run on any thread, also concurrently. The
// detector and the recogniser are shared immutable objects swapped together
// at Init (model_adapter.h); a Process that started before a re-Init finishes
// with the settings it started with.
#ifndef KREL_ENGINES_TEXT_DETECT_TEXT_DETECT_ADAPTER_H_
#define KREL_ENGINES_TEXT_DETECT_TEXT_DETECT_ADAPTER_H_

#include <memory>
#include <vector>

#include "ctc_text_recognizer.h"
#include "db_text_detector.h"
#include "krel/engine_adapter.h"
#include "model_adapter.h"
#include "text_detect_config.h"

namespace krel {
namespace text_detect {

// The detector and the recogniser of one successful Init (the recogniser is
// null without recognition).
struct TextModels {
  std::shared_ptr<const DbTextDetector> detector;
  std::shared_ptr<const CtcTextRecognizer> recognizer;
};

class TextDetectAdapter : public engine_image::ModelAdapter<TextDetectConfig, TextModels> {
 public:
  TextDetectAdapter();
  ~TextDetectAdapter() override = default;

 private:
  int ReadConfig(const Context& configuration, TextDetectConfig& config) override;
  std::shared_ptr<const TextModels> Load(const TextDetectConfig& config) override;
  void LogInitSuccess(const TextDetectConfig& config) override;
  int ProcessWith(const TextModels& model, const Context& inPara,
                  const std::vector<std::shared_ptr<SharedMemoryTensor>>& inputTensors,
                  const std::vector<std::shared_ptr<SharedMemoryTensor>>& outputTensors, Context& outPara) override;
};

}  // namespace text_detect
}  // namespace krel

#endif  // KREL_ENGINES_TEXT_DETECT_TEXT_DETECT_ADAPTER_H_
