// LogCapture: records every AI_Log_Print line while it lives, parsed into the
// parts the engine server's lines carry. Installs the log library's sink in
// its constructor and removes it in its destructor; one at a time per process.
// Thread-safe: lines may arrive from any thread.
#ifndef KREL_TEST_LOG_CAPTURE_H_
#define KREL_TEST_LOG_CAPTURE_H_

#include <string>
#include <vector>

#include "krel/platform/mutex.h"
#include "krel/platform/thread_annotations.h"

namespace krel {
namespace test {

struct LogLine {
  int level = -1;
  std::string tag;
  std::string raw;   // everything after the tag
  std::string file;  // parsed from "<file> <function>(<line>)::..." when present
  std::string function;
  int line = 0;
  std::string text;  // the message between the quotes after "[CV]::"; else raw
};

class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<LogLine> Lines() const;
  void Clear();
  // Lines whose text equals `text` (and whose level equals `level`, unless
  // it is negative).
  size_t Count(const std::string& text, int level = -1) const;
  bool Has(const std::string& text, int level = -1) const { return Count(text, level) > 0; }
  // The first line with this text, or null-like (level -1) if none.
  LogLine Find(const std::string& text) const;
  // All lines as "<level> <tag> <function> <text>", one per line; for failure output.
  std::string Dump() const;

  static LogLine Parse(int level, const char* tag, const char* message);

 private:
  static void Sink(void* context, int level, const char* tag, const char* message);
  mutable Mutex mutex_;
  std::vector<LogLine> lines_ KREL_GUARDED_BY(mutex_);
};

}  // namespace test
}  // namespace krel

#endif  // KREL_TEST_LOG_CAPTURE_H_
