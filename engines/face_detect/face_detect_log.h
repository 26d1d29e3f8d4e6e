// Logging of the FaceDetect engine: the SDK's macros with the engine's tag.
// Thread-safe (AI_Log_Print is); owns nothing.
#ifndef KREL_ENGINES_FACE_DETECT_FACE_DETECT_LOG_H_
#define KREL_ENGINES_FACE_DETECT_FACE_DETECT_LOG_H_

#include "krel/engine_sdk.h"

#define FACE_DETECT_TAG "FaceDetect"
#define FD_LOGD(fmt, ...) KREL_ENGINE_LOGD(FACE_DETECT_TAG, fmt, ##__VA_ARGS__)
#define FD_LOGI(fmt, ...) KREL_ENGINE_LOGI(FACE_DETECT_TAG, fmt, ##__VA_ARGS__)
#define FD_LOGE(fmt, ...) KREL_ENGINE_LOGE(FACE_DETECT_TAG, fmt, ##__VA_ARGS__)

#endif  // KREL_ENGINES_FACE_DETECT_FACE_DETECT_LOG_H_
