/*
 * Fills the settings key by key and stops at the first bad value, so `config` is complete only
 * when 0 is returned.
 */
#include "neural_face_config.h"

#include "krel/engine_sdk.h"
#include "neural_face_log.h"
#include "neural_model.h"

namespace krel {
namespace neural_face {

int ReadNeuralFaceConfig(const Context& context, NeuralFaceConfig& config) {
  // Keep this list in step with the keys read below, or a valid key is reported as unknown.
  sdk::ReportUnknownKeys(NEURAL_FACE_TAG, context, {"inputSize", "modelPath", "nmsThreshold", "scoreThreshold"});
  // Set before the key is read, so an absent modelPath keeps it.
  config.modelPath = neural::DefaultModelPath(reinterpret_cast<const void*>(&ReadNeuralFaceConfig), kDefaultModelFile);
  if (neural::ReadPathKey(NEURAL_FACE_TAG, context, "modelPath", config.modelPath) != 0) return 1;
  if (neural::ReadDoubleKey(NEURAL_FACE_TAG, context, "scoreThreshold", 0.05, 1.0, config.scoreThreshold) != 0)
    return 1;
  if (neural::ReadDoubleKey(NEURAL_FACE_TAG, context, "nmsThreshold", 0.05, 1.0, config.nmsThreshold) != 0) return 1;
  if (neural::ReadIntKey(NEURAL_FACE_TAG, context, "inputSize", 64, 1024, config.inputSize) != 0) return 1;
  // The anchor grids need whole cells: 128 gives 16 and 8 a side, while 72 would give 9 and 4.5.
  if (config.inputSize % 16 != 0) {
    NF_LOGE("invalid inputSize [%d], expected a multiple of 16", config.inputSize);
    return 1;
  }
  return 0;
}

}  // namespace neural_face
}  // namespace krel
