// Logging of the NeuralFaceDetect engine: the SDK's macros with its tag.
#ifndef KREL_ENGINES_NEURAL_FACE_NEURAL_FACE_LOG_H_
#define KREL_ENGINES_NEURAL_FACE_NEURAL_FACE_LOG_H_

#include "krel/engine_sdk.h"

#define NEURAL_FACE_TAG "NeuralFaceDetect"
#define NF_LOGD(fmt, ...) KREL_ENGINE_LOGD(NEURAL_FACE_TAG, fmt, ##__VA_ARGS__)
#define NF_LOGI(fmt, ...) KREL_ENGINE_LOGI(NEURAL_FACE_TAG, fmt, ##__VA_ARGS__)
#define NF_LOGE(fmt, ...) KREL_ENGINE_LOGE(NEURAL_FACE_TAG, fmt, ##__VA_ARGS__)

#endif  // KREL_ENGINES_NEURAL_FACE_NEURAL_FACE_LOG_H_
