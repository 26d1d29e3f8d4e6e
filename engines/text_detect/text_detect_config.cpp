/*
 * Fills a TextDetectConfig key by key and stops at the first value that is refused. Numeric
 * defaults come from the struct's initialisers, path defaults are assigned here just before their
 * key is read. After a return of 1 the config may be partly filled and must not be used.
 */
#include "text_detect_config.h"

#include "krel/engine_sdk.h"
#include "neural_model.h"
#include "text_detect_log.h"

namespace krel {
namespace text_detect {

int ReadTextDetectConfig(const Context& context, TextDetectConfig& config) {
  const char* tag = TEXT_DETECT_TAG;
  // A key added below must be listed here too, or it is reported as unknown.
  sdk::ReportUnknownKeys(tag, context,
                         {"binaryThreshold", "boxThreshold", "inputSize", "keysPath", "modelPath", "recognize",
                          "recognizerPath", "unclipRatio"});
  config.modelPath = neural::DefaultModelPath(reinterpret_cast<const void*>(&ReadTextDetectConfig), kDefaultModelFile);
  if (neural::ReadPathKey(tag, context, "modelPath", config.modelPath) != 0) return 1;
  if (neural::ReadDoubleKey(tag, context, "binaryThreshold", 0.05, 0.95, config.binaryThreshold) != 0) return 1;
  if (neural::ReadDoubleKey(tag, context, "boxThreshold", 0.05, 1.0, config.boxThreshold) != 0) return 1;
  if (neural::ReadDoubleKey(tag, context, "unclipRatio", 0.5, 5.0, config.unclipRatio) != 0) return 1;
  if (neural::ReadIntKey(tag, context, "inputSize", 64, 2048, config.inputSize) != 0) return 1;
  // 640 is 20 x 32 and passes; 650 leaves 10 and is refused.
  if (config.inputSize % 32 != 0) {
    TD_LOGE("invalid inputSize [%d], expected a multiple of 32", config.inputSize);
    return 1;
  }
  // Starts at 0, so an absent key turns recognition off.
  int recognize = 0;
  if (neural::ReadIntKey(tag, context, "recognize", 0, 1, recognize) != 0) return 1;
  config.recognize = recognize == 1;
  const void* anchor = reinterpret_cast<const void*>(&ReadTextDetectConfig);
  // Both paths are filled and their keys checked even with recognition off.
  config.recognizerPath = neural::DefaultModelPath(anchor, kDefaultRecognizerFile);
  config.keysPath = neural::DefaultModelPath(anchor, kDefaultKeysFile);
  if (neural::ReadPathKey(tag, context, "recognizerPath", config.recognizerPath) != 0) return 1;
  if (neural::ReadPathKey(tag, context, "keysPath", config.keysPath) != 0) return 1;
  return 0;
}

}  // namespace text_detect
}  // namespace krel
