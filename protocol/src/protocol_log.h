// Logging of the wire library: the lines the handle serializer and the region
// allocator print when a region cannot be made, read or written, and when the
// request bound is set. Private to protocol/src.
//
// The server runs this code for every request and reply, and operators,
// clients and tests read these lines among the server's own, so they have the
// form and tag of the engine server's logging macros, and the macros their
// names: one AI_Log_Print line tagged "ENGINE" with the source file's base
// name, the calling function's name and the line, then the quoted message:
//
//   KREL_LOGE("bad handle parameters");
//   ... E ENGINE dedicated_serializer.cpp DeserializeFromHandle(<line>)::"[CV]::" "bad handle parameters"
//
// The message is a string literal. Never included together with the
// server's header (the two define the same names). Macros only: no state;
// callable from any thread (AI_Log_Print writes each line with one write).
#ifndef KREL_PROTOCOL_SRC_PROTOCOL_LOG_H_
#define KREL_PROTOCOL_SRC_PROTOCOL_LOG_H_

#include "krel/platform/ai_log.h"

#define KREL_PROTOCOL_LOG_TAG "ENGINE"

// The prefix consumes the file, function and line arguments.
#define KREL_PROTOCOL_LOG(level, fmt, ...)                                                                       \
  AI_Log_Print((level), KREL_PROTOCOL_LOG_TAG, "%s %s(%d)::\"[CV]::\" \"" fmt "\"", __FILE_NAME__, __FUNCTION__, \
               __LINE__, ##__VA_ARGS__)

#define KREL_LOGI(fmt, ...) KREL_PROTOCOL_LOG(AI_LOG_LEVEL_INFO, fmt, ##__VA_ARGS__)
#define KREL_LOGW(fmt, ...) KREL_PROTOCOL_LOG(AI_LOG_LEVEL_WARNING, fmt, ##__VA_ARGS__)
#define KREL_LOGE(fmt, ...) KREL_PROTOCOL_LOG(AI_LOG_LEVEL_ERROR, fmt, ##__VA_ARGS__)

#endif  // KREL_PROTOCOL_SRC_PROTOCOL_LOG_H_
