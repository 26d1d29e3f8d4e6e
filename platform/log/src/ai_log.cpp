#include "krel/platform/ai_log.h"

#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <shared_mutex>
#include <string>

namespace {

enum class Threshold { kInfo, kError, kNone };

Threshold ReadThreshold() {
  const char* value = std::getenv("KREL_LOG_LEVEL");
  if (value == nullptr) return Threshold::kInfo;
  if (std::strcmp(value, "error") == 0) return Threshold::kError;
  if (std::strcmp(value, "none") == 0) return Threshold::kNone;
  return Threshold::kInfo;
}

Threshold CurrentThreshold() {
  static const Threshold threshold = ReadThreshold();
  return threshold;
}

// The sink and its context change together, so they sit under one lock.
// Readers (every log call) take it shared; only AI_Log_SetSink writes.
struct SinkSlot {
  std::shared_mutex mutex;
  AI_LogSink sink = nullptr;  // guarded by mutex
  void* context = nullptr;    // guarded by mutex
};

SinkSlot& Slot() {
  static SinkSlot* slot = new SinkSlot;  // never destroyed: logging may run during exit
  return *slot;
}

bool StderrWants(int level) {
  switch (CurrentThreshold()) {
    case Threshold::kNone:
      return false;
    case Threshold::kError:
      return level >= AI_LOG_LEVEL_ERROR;
    case Threshold::kInfo:
      return true;
  }
  return true;
}

bool HasSink() {
  SinkSlot& slot = Slot();
  std::shared_lock<std::shared_mutex> lock(slot.mutex);
  return slot.sink != nullptr;
}

void FormatTimestamp(char* out, size_t size) {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  tm utc{};
  gmtime_r(&now.tv_sec, &utc);
  char seconds[32];
  strftime(seconds, sizeof(seconds), "%Y-%m-%dT%H:%M:%S", &utc);
  snprintf(out, size, "%s.%03ldZ", seconds, now.tv_nsec / 1000000L);
}

}  // namespace

extern "C" void AI_Log_Print(int level, const char* tag, const char* format, ...) {
  if (format == nullptr) return;
  if (tag == nullptr) tag = "";
  // A filtered line costs no formatting: hot paths log info lines on every
  // request, and production hosts usually keep only errors.
  if (!StderrWants(level) && !HasSink()) return;

  // Format the message first: both destinations need it.
  char stackBuffer[1024];
  std::string heapBuffer;
  const char* message = stackBuffer;
  va_list args;
  va_start(args, format);
  va_list copy;
  va_copy(copy, args);
  int needed = vsnprintf(stackBuffer, sizeof(stackBuffer), format, args);
  va_end(args);
  if (needed < 0) {
    va_end(copy);
    return;
  }
  if (static_cast<size_t>(needed) >= sizeof(stackBuffer)) {
    heapBuffer.resize(static_cast<size_t>(needed) + 1);
    vsnprintf(heapBuffer.data(), heapBuffer.size(), format, copy);
    heapBuffer.resize(static_cast<size_t>(needed));
    message = heapBuffer.c_str();
  }
  va_end(copy);

  {
    SinkSlot& slot = Slot();
    std::shared_lock<std::shared_mutex> lock(slot.mutex);
    if (slot.sink != nullptr) {
      slot.sink(slot.context, level, tag, message);
      return;
    }
  }

  // The sink may have gone since the check above.
  if (!StderrWants(level)) return;
  const bool isError = level >= AI_LOG_LEVEL_ERROR;

  char timestamp[48];
  FormatTimestamp(timestamp, sizeof(timestamp));
  std::string line;
  line.reserve(64 + std::strlen(tag) + static_cast<size_t>(needed));
  char prefix[128];
  snprintf(prefix, sizeof(prefix), "%s %d %ld %c ", timestamp, static_cast<int>(getpid()),
           static_cast<long>(syscall(SYS_gettid)), isError ? 'E' : 'I');
  line += prefix;
  line += tag;
  line += ' ';
  line += message;
  line += '\n';
  // One write per line keeps lines from different threads whole.
  const char* data = line.data();
  size_t left = line.size();
  while (left > 0) {
    ssize_t written = write(STDERR_FILENO, data, left);
    if (written < 0) {
      if (errno == EINTR) continue;
      return;
    }
    data += written;
    left -= static_cast<size_t>(written);
  }
}

extern "C" void AI_Log_SetSink(AI_LogSink sink, void* context) {
  SinkSlot& slot = Slot();
  std::unique_lock<std::shared_mutex> lock(slot.mutex);
  slot.sink = sink;
  slot.context = context;
}
