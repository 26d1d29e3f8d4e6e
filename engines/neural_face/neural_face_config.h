// NeuralFaceConfig: the settings of one NeuralFaceDetect service, read from
// the Context of an initialisation.
//
// Keys (all optional; an absent key keeps its default, a present key must
// hold a valid value or the whole initialisation fails):
//   "modelPath"       the BlazeFace ONNX model (NHWC RGB input, two heads of
//                     scores and 16 box values per anchor); default
//                     blazeface-front-128.onnx from the models folder that
//                     scripts/fetch-models.sh fills (beside the build tree's
//                     engines, or share/krel/models once installed)
//   "scoreThreshold"  lowest face score kept, 0.05 to 1.0, default 0.75
//   "nmsThreshold"    overlap (IoU) above which detections merge into one
//                     face, 0.05 to 1.0, default 0.3
//   "inputSize"       side of the model's square input in pixels, a multiple
//                     of 16 from 64 to 1024, default 128 (the front model's)
// Other keys are ignored, each with a warning line naming it and these keys.
#ifndef KREL_ENGINES_NEURAL_FACE_NEURAL_FACE_CONFIG_H_
#define KREL_ENGINES_NEURAL_FACE_NEURAL_FACE_CONFIG_H_

#include <string>

#include "krel/context.h"

namespace krel {
namespace neural_face {

inline constexpr const char* kDefaultModelFile = "blazeface-front-128.onnx";

struct NeuralFaceConfig {
  std::string modelPath;  // filled with the default by ReadNeuralFaceConfig
  double scoreThreshold = 0.75;
  double nmsThreshold = 0.3;
  int inputSize = 128;
};

// Fills `config` from `context` on top of the defaults. 0 success; 1 when a
// value is malformed or out of range, which is logged with its key.
int ReadNeuralFaceConfig(const Context& context, NeuralFaceConfig& config);

}  // namespace neural_face
}  // namespace krel

#endif  // KREL_ENGINES_NEURAL_FACE_NEURAL_FACE_CONFIG_H_
