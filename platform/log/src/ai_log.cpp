#include "krel/platform/ai_log.h"

#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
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

// The lowest level a tag lets through; kNone lets nothing through.
constexpr int kNone = AI_LOG_LEVEL_ERROR + 1;

bool ParseThreshold(const std::string& word, int* out) {
  if (word == "debug") {
    *out = AI_LOG_LEVEL_DEBUG;
  } else if (word == "info") {
    *out = AI_LOG_LEVEL_INFO;
  } else if (word == "warning") {
    *out = AI_LOG_LEVEL_WARNING;
  } else if (word == "error") {
    *out = AI_LOG_LEVEL_ERROR;
  } else if (word == "none") {
    *out = kNone;
  } else {
    return false;
  }
  return true;
}

const char kLevelWords[] = "debug, info, warning, error, none";

// KREL_LOG_LEVEL: comma-separated; a bare level is the default, TAG=LEVEL
// the level of one tag. A value with an item it does not understand is
// refused whole: `problem` says why and the default level stands.
struct LevelFilter {
  int fallback = AI_LOG_LEVEL_INFO;
  std::vector<std::pair<std::string, int>> tags;
  std::string problem;  // empty: accepted (or unset)

  int For(const char* tag) const {
    // A later setting of a tag wins.
    for (auto it = tags.rbegin(); it != tags.rend(); ++it) {
      if (it->first == tag) return it->second;
    }
    return fallback;
  }
};

// Why `item` is not a level item, or "" when it is one (then stored).
std::string ReadItem(const std::string& item, LevelFilter* filter) {
  if (item.empty()) return "an empty item";
  const size_t equals = item.find('=');
  int threshold = 0;
  if (equals == std::string::npos) {
    if (!ParseThreshold(item, &threshold)) return "\"" + item.substr(0, 64) + "\" is not a level (" + kLevelWords + ")";
    filter->fallback = threshold;
    return std::string();
  }
  if (equals == 0) return "\"" + item.substr(0, 64) + "\" names no tag";
  const std::string level = item.substr(equals + 1);
  if (!ParseThreshold(level, &threshold)) {
    return "\"" + item.substr(0, 64) + "\": \"" + level.substr(0, 64) + "\" is not a level (" + kLevelWords + ")";
  }
  filter->tags.emplace_back(item.substr(0, equals), threshold);
  return std::string();
}

LevelFilter ReadFilter() {
  LevelFilter filter;
  const char* value = std::getenv("KREL_LOG_LEVEL");
  if (value == nullptr || *value == '\0') return filter;
  const std::string text = value;
  size_t start = 0;
  while (start <= text.size()) {
    size_t comma = text.find(',', start);
    if (comma == std::string::npos) comma = text.size();
    const std::string why = ReadItem(text.substr(start, comma - start), &filter);
    if (!why.empty()) {
      LevelFilter refused;
      refused.problem =
          "KREL_LOG_LEVEL [" + text.substr(0, 128) + (text.size() > 128 ? "..." : "") + "] refused: " + why;
      return refused;
    }
    start = comma + 1;
  }
  return filter;
}

const LevelFilter& CurrentFilter() {
  static const LevelFilter* filter = new LevelFilter(ReadFilter());  // never destroyed: logging may run during exit
  return *filter;
}

// Whether the refusal of KREL_LOG_LEVEL has been logged, or taken over by
// AI_Log_LevelError.
std::atomic<bool> g_problemReported{false};

// Logs the refusal of KREL_LOG_LEVEL, once per process.
void ReportLevelProblemOnce() {
  const LevelFilter& filter = CurrentFilter();
  if (filter.problem.empty() || g_problemReported.load(std::memory_order_acquire)) return;
  if (g_problemReported.exchange(true, std::memory_order_acq_rel)) return;
  AI_Log_Print(AI_LOG_LEVEL_ERROR, "LOG", "%s; every tag logs at the default level info", filter.problem.c_str());
}

// The client a worker process serves (AI_Log_SetClientPid); 0 for none.
std::atomic<int> g_clientPid{0};

// The calling thread's error capture.
constexpr size_t kCaptureLimit = 4096;
struct ErrorCapture {
  bool open = false;
  bool taken = false;
  std::string message;
};
thread_local ErrorCapture t_capture;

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

bool StderrWants(int level, const char* tag) { return level >= CurrentFilter().For(tag); }

// The letter and the journal priority of a level.
char LevelLetter(int level) {
  if (level <= AI_LOG_LEVEL_DEBUG) return 'D';
  if (level == AI_LOG_LEVEL_INFO) return 'I';
  if (level == AI_LOG_LEVEL_WARNING) return 'W';
  return 'E';
}

int JournalPriority(int level) {
  if (level <= AI_LOG_LEVEL_DEBUG) return 7;
  if (level == AI_LOG_LEVEL_INFO) return 6;
  if (level == AI_LOG_LEVEL_WARNING) return 4;
  return 3;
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
  ReportLevelProblemOnce();
  ErrorCapture& capture = t_capture;
  const bool captured = capture.open && !capture.taken && level >= AI_LOG_LEVEL_ERROR;
  // A filtered line costs no formatting: hot paths log debug lines on every
  // request, and production hosts usually keep only info and up.
  if (!captured && !StderrWants(level, tag) && !HasSink()) return;

  // Format the message first: every destination needs it.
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

  if (captured) {
    capture.message.assign(message, std::min(static_cast<size_t>(needed), kCaptureLimit));
    capture.taken = true;
  }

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

  std::string line;
  line.reserve(80 + std::strlen(tag) + static_cast<size_t>(needed));
  char prefix[128];
  if (StderrIsJournal()) {
    // The journal records the time and the pid itself; the "<N>" prefix is
    // the line's priority.
    snprintf(prefix, sizeof(prefix), "<%d>%ld %c ", JournalPriority(level), static_cast<long>(syscall(SYS_gettid)),
             LevelLetter(level));
  } else {
    char timestamp[48];
    FormatTimestamp(timestamp, sizeof(timestamp));
    snprintf(prefix, sizeof(prefix), "%s %d %ld %c ", timestamp, static_cast<int>(getpid()),
             static_cast<long>(syscall(SYS_gettid)), LevelLetter(level));
  }
  line += prefix;
  line += tag;
  const int client = g_clientPid.load(std::memory_order_relaxed);
  if (client != 0) {
    line += '@';
    line += std::to_string(client);
  }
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

extern "C" const char* AI_Log_LevelError(void) {
  const LevelFilter& filter = CurrentFilter();
  g_problemReported.store(true, std::memory_order_release);
  return filter.problem.empty() ? nullptr : filter.problem.c_str();
}

extern "C" void AI_Log_SetClientPid(int pid) { g_clientPid.store(pid > 0 ? pid : 0, std::memory_order_relaxed); }

extern "C" void AI_Log_StartErrorCapture(void) {
  ErrorCapture& capture = t_capture;
  capture.open = true;
  capture.taken = false;
  capture.message.clear();
}

extern "C" size_t AI_Log_StopErrorCapture(char* out, size_t size) {
  ErrorCapture& capture = t_capture;
  capture.open = false;
  const size_t length = capture.taken ? capture.message.size() : 0;
  if (out != nullptr && size > 0) {
    const size_t copied = std::min(length, size - 1);
    std::memcpy(out, capture.message.data(), copied);
    out[copied] = '\0';
  }
  capture.taken = false;
  capture.message.clear();
  return length;
}
