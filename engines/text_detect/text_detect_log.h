// Logging of the TextDetect engine: the SDK's macros with its tag.
#ifndef KREL_ENGINES_TEXT_DETECT_TEXT_DETECT_LOG_H_
#define KREL_ENGINES_TEXT_DETECT_TEXT_DETECT_LOG_H_

#include "krel/engine_sdk.h"

#define TEXT_DETECT_TAG "TextDetect"
#define TD_LOGD(fmt, ...) KREL_ENGINE_LOGD(TEXT_DETECT_TAG, fmt, ##__VA_ARGS__)
#define TD_LOGI(fmt, ...) KREL_ENGINE_LOGI(TEXT_DETECT_TAG, fmt, ##__VA_ARGS__)
#define TD_LOGE(fmt, ...) KREL_ENGINE_LOGE(TEXT_DETECT_TAG, fmt, ##__VA_ARGS__)

#endif  // KREL_ENGINES_TEXT_DETECT_TEXT_DETECT_LOG_H_
