// Log macros of the host daemon: every line goes through AI_Log_Print with
// the tag "HOST" and the "<file> <function>(<line>)::" prefix of the other
// platform libraries. The message is a format string literal. WorthLogging
// thins out lines that a client could make the host repeat at will.
//
// Threading: AI_Log_Print is safe from any thread. No descriptors involved.
#ifndef KREL_HOST_SRC_HOST_LOG_H_
#define KREL_HOST_SRC_HOST_LOG_H_

#include <cstdint>

#include "krel/platform/ai_log.h"

#define HOST_LOGI(fmt, ...)                                                                                \
  AI_Log_Print(AI_LOG_LEVEL_INFO, "HOST", "%s %s(%d)::\"" fmt "\"", __FILE_NAME__, __FUNCTION__, __LINE__, \
               ##__VA_ARGS__)
#define HOST_LOGE(fmt, ...)                                                                                 \
  AI_Log_Print(AI_LOG_LEVEL_ERROR, "HOST", "%s %s(%d)::\"" fmt "\"", __FILE_NAME__, __FUNCTION__, __LINE__, \
               ##__VA_ARGS__)

namespace krel {
namespace host {

// Whether the `count`th occurrence of something is logged: the 1st..16th,
// then only powers of two. A flooding client must not flood the log as well.
inline bool WorthLogging(uint64_t count) { return count <= 16 || (count & (count - 1)) == 0; }

}  // namespace host
}  // namespace krel

#endif  // KREL_HOST_SRC_HOST_LOG_H_
