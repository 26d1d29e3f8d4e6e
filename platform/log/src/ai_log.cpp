#include "krel/platform/ai_log.h"

#include <sys/stat.h>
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
#include <utility>
#include <vector>

namespace {

enum class Threshold { kInfo, kError, kNone };

bool ParseThreshold(const std::string& word, Threshold* out) {
  if (word == "info") {
    *out = Threshold::kInfo;
  } else if (word == "error") {
    *out = Threshold::kError;
  } else if (word == "none") {
    *out = Threshold::kNone;
  } else {
    return false;
  }
  return true;
}

// KREL_LOG_LEVEL: comma-separated; a bare level is the default, TAG=LEVEL
// the level of one tag. Words it does not understand are ignored.
struct LevelFilter {
  Threshold fallback = Threshold::kInfo;
  std::vector<std::pair<std::string, Threshold>> tags;

  Threshold For(const char* tag) const {
    // A later setting of a tag wins.
    for (auto it = tags.rbegin(); it != tags.rend(); ++it) {
      if (it->first == tag) return it->second;
    }
    return fallback;
  }
};

LevelFilter ReadFilter() {
  LevelFilter filter;
  const char* value = std::getenv("KREL_LOG_LEVEL");
  if (value == nullptr) return filter;
  const std::string text = value;
  size_t start = 0;
  while (start <= text.size()) {
    size_t comma = text.find(',', start);
    if (comma == std::string::npos) comma = text.size();
    const std::string word = text.substr(start, comma - start);
    const size_t equals = word.find('=');
    Threshold threshold;
    if (equals == std::string::npos) {
      if (ParseThreshold(word, &threshold)) filter.fallback = threshold;
    } else if (equals > 0 && ParseThreshold(word.substr(equals + 1), &threshold)) {
      filter.tags.emplace_back(word.substr(0, equals), threshold);
    }
    start = comma + 1;
  }
  return filter;
}

const LevelFilter& CurrentFilter() {
  static const LevelFilter* filter = new LevelFilter(ReadFilter());  // never destroyed: logging may run during exit
  return *filter;
}

// Whether standard error is the journal's stream: JOURNAL_STREAM names its
// device and inode, and descriptor 2 must still be that very stream (a
// child whose stderr was redirected inherits the variable).
bool ReadJournalStream() {
  const char* value = std::getenv("JOURNAL_STREAM");
  if (value == nullptr) return false;
  unsigned long long device = 0, inode = 0;
  char extra = 0;
  if (std::sscanf(value, "%llu:%llu%c", &device, &inode, &extra) != 2) return false;
  struct stat info {};
  if (fstat(STDERR_FILENO, &info) != 0) return false;
  return static_cast<unsigned long long>(info.st_dev) == device && static_cast<unsigned long long>(info.st_ino) == inode;
}

bool StderrIsJournal() {
  static const bool journal = ReadJournalStream();
  return journal;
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

bool StderrWants(int level, const char* tag) {
  switch (CurrentFilter().For(tag)) {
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
  if (!StderrWants(level, tag) && !HasSink()) return;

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
  if (!StderrWants(level, tag)) return;
  const bool isError = level >= AI_LOG_LEVEL_ERROR;

  std::string line;
  line.reserve(64 + std::strlen(tag) + static_cast<size_t>(needed));
  char prefix[128];
  if (StderrIsJournal()) {
    // The journal records the time and the pid itself; the "<N>" prefix is
    // the line's priority (3 err, 6 info).
    snprintf(prefix, sizeof(prefix), "<%d>%ld %c ", isError ? 3 : 6, static_cast<long>(syscall(SYS_gettid)),
             isError ? 'E' : 'I');
  } else {
    char timestamp[48];
    FormatTimestamp(timestamp, sizeof(timestamp));
    snprintf(prefix, sizeof(prefix), "%s %d %ld %c ", timestamp, static_cast<int>(getpid()),
             static_cast<long>(syscall(SYS_gettid)), isError ? 'E' : 'I');
  }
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
