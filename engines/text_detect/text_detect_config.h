// TextDetectConfig: the settings of one TextDetect service, read from the
// Context of an initialisation.
//
// Keys (all optional; an absent key keeps its default, a present key must
// hold a valid value or the whole initialisation fails):
//   "modelPath"        the text detection ONNX model (NCHW RGB input, one
//                      probability map of the input's size); default
//                      ppocr-v4-det.onnx from the models folder that
//                      scripts/fetch-models.sh fills
//   "binaryThreshold"  probability above which a pixel counts as text, 0.05
//                      to 0.95, default 0.3
//   "boxThreshold"     lowest mean probability of a kept region, 0.05 to 1.0,
//                      default 0.6
//   "unclipRatio"      how far a region grows past its shrunk core (area x
//                      ratio / perimeter), 0.5 to 5.0, default 1.5
//   "inputSize"        the side of the network's square input in pixels, a
//                      multiple of 32 from 64 to 2048, default 640; the image
//                      is scaled to fit it, keeping its aspect ratio
//   "recognize"        1: read the text of every region too (results "texts"
//                      and "textScores"), 0: only find the regions; default 0
//   "recognizerPath"   the text recognition ONNX model (1x3x48x320 BGR input,
//                      40 columns of class probabilities); default
//                      ppocr-v4-rec.onnx from the models folder
//   "keysPath"         the recogniser's characters, one per line (UTF-8);
//                      default ppocr-keys-v1.txt from the models folder
// The two paths are read only with "recognize" 1. Other keys are ignored,
// each with a warning line naming it and these keys.
#ifndef KREL_ENGINES_TEXT_DETECT_TEXT_DETECT_CONFIG_H_
#define KREL_ENGINES_TEXT_DETECT_TEXT_DETECT_CONFIG_H_

#include <string>

#include "krel/context.h"

namespace krel {
namespace text_detect {

inline constexpr const char* kDefaultModelFile = "ppocr-v4-det.onnx";
inline constexpr const char* kDefaultRecognizerFile = "ppocr-v4-rec.onnx";
inline constexpr const char* kDefaultKeysFile = "ppocr-keys-v1.txt";

struct TextDetectConfig {
  std::string modelPath;
  double binaryThreshold = 0.3;
  double boxThreshold = 0.6;
  double unclipRatio = 1.5;
  int inputSize = 640;
  bool recognize = false;
  std::string recognizerPath;
  std::string keysPath;
};

// Fills `config` from `context` on top of the defaults. 0 success; 1 when a
// value is malformed or out of range, which is logged with its key.
int ReadTextDetectConfig(const Context& context, TextDetectConfig& config);

}  // namespace text_detect
}  // namespace krel

#endif  // KREL_ENGINES_TEXT_DETECT_TEXT_DETECT_CONFIG_H_
