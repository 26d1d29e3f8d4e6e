// Log macros of the host daemon: every line goes through AI_Log_Print with
// the tag "HOST" and the "<file> <function>(<line>)::" prefix of the other
// platform libraries. The message is a format string literal.
//
// Threading: AI_Log_Print is safe from any thread. No descriptors involved.
#ifndef KREL_RPC_HOST_HOST_LOG_H_
#define KREL_RPC_HOST_HOST_LOG_H_

#include "krel/platform/ai_log.h"

#define HOST_LOGI(fmt, ...)                                                                                \
  AI_Log_Print(AI_LOG_LEVEL_INFO, "HOST", "%s %s(%d)::\"" fmt "\"", __FILE_NAME__, __FUNCTION__, __LINE__, \
               ##__VA_ARGS__)
#define HOST_LOGE(fmt, ...)                                                                                 \
  AI_Log_Print(AI_LOG_LEVEL_ERROR, "HOST", "%s %s(%d)::\"" fmt "\"", __FILE_NAME__, __FUNCTION__, __LINE__, \
               ##__VA_ARGS__)

#endif  // KREL_RPC_HOST_HOST_LOG_H_
