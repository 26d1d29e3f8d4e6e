// Logging macros of the engine server. Every line goes through AI_Log_Print
// with the system's fixed prefix, the source file's base name, the calling
// function's name (a lambda reports "operator()") and the line, so a call site
// reads like the message it prints:
//
//   KREL_LOGE("engine_service PullEngineService pid[%d] ... not found", pid, ...);
//
// The message is a string literal; it is wrapped in double quotes in the line.
// Levels: D for the lines of every call (a look-up, a process that
// succeeded), I for a service's life (created, initialised, destroyed) and
// what happens once, W for a setting ignored, E for what fails.
//
// Used by the server's classes and by the engine library loader
// (common/utils/cv_engine_dll_parser.h). The wire library (protocol/) prints
// its lines in the same form through a header of its own. Macros only: no
// state; callable from any thread.
#ifndef KREL_KRELENGINESERVER_COMMON_ENGINE_LOG_H_
#define KREL_KRELENGINESERVER_COMMON_ENGINE_LOG_H_

#include "krel/platform/ai_log.h"

#define KREL_LOG_DEBUG AI_LOG_LEVEL_DEBUG
#define KREL_LOG_INFO AI_LOG_LEVEL_INFO
#define KREL_LOG_WARNING AI_LOG_LEVEL_WARNING
#define KREL_LOG_ERROR AI_LOG_LEVEL_ERROR

// The prefix consumes the file, function and line arguments.
#define KREL_LOG_PREFIX "%s %s(%d)::\"[CV]::\" "

#define KREL_LOG_TAGGED(level, tag, fmt, ...) \
  AI_Log_Print((level), (tag), KREL_LOG_PREFIX "\"" fmt "\"", __FILE_NAME__, __FUNCTION__, __LINE__, ##__VA_ARGS__)

#define KREL_ENGINE_TAG "ENGINE"
#define KREL_LOGD(fmt, ...) KREL_LOG_TAGGED(KREL_LOG_DEBUG, KREL_ENGINE_TAG, fmt, ##__VA_ARGS__)
#define KREL_LOGI(fmt, ...) KREL_LOG_TAGGED(KREL_LOG_INFO, KREL_ENGINE_TAG, fmt, ##__VA_ARGS__)
#define KREL_LOGW(fmt, ...) KREL_LOG_TAGGED(KREL_LOG_WARNING, KREL_ENGINE_TAG, fmt, ##__VA_ARGS__)
#define KREL_LOGE(fmt, ...) KREL_LOG_TAGGED(KREL_LOG_ERROR, KREL_ENGINE_TAG, fmt, ##__VA_ARGS__)

#endif  // KREL_KRELENGINESERVER_COMMON_ENGINE_LOG_H_
