/*
 * Collects the process's log messages while a LogCapture exists, so that a test can search them.
 * The constructor installs the object as the AI_Log sink and the destructor clears it; Sink splits
 * each message into fields and appends it to lines_. The sink and the queries share mutex_, so
 * lines may be logged on one thread while another reads.
 */
#include "krel/test/log_capture.h"

#include <cstdlib>
#include <sstream>

#include "krel/platform/ai_log.h"

namespace krel {
namespace test {

LogCapture::LogCapture() { AI_Log_SetSink(&LogCapture::Sink, this); }

LogCapture::~LogCapture() { AI_Log_SetSink(nullptr, nullptr); }

void LogCapture::Sink(void* context, int level, const char* tag, const char* message) {
  auto* self = static_cast<LogCapture*>(context);
  // Parsed before the lock is taken, so mutex_ is held only for the append.
  LogLine line = Parse(level, tag, message);
  MutexLock lock(&self->mutex_);
  self->lines_.push_back(std::move(line));
}

LogLine LogCapture::Parse(int level, const char* tag, const char* message) {
  LogLine line;
  line.level = level;
  line.tag = tag ? tag : "";
  line.raw = message ? message : "";
  line.text = line.raw;
  // "<file> <function>(<line>)::\"[CV]::\" \"<text>\""
  const std::string& raw = line.raw;
  // The function name may hold parentheses itself ("operator()"), so the
  // line number is the last parenthesised group before ")::".
  size_t space = raw.find(' ');
  if (space == std::string::npos) return line;
  size_t close = raw.find(")::", space);
  if (close == std::string::npos) return line;
  size_t open = raw.rfind('(', close);
  if (open == std::string::npos || open <= space) return line;
  line.file = raw.substr(0, space);
  line.function = raw.substr(space + 1, open - space - 1);
  line.line = std::atoi(raw.substr(open + 1, close - open - 1).c_str());
  const std::string marker = "::\"[CV]::\" \"";
  size_t textStart = raw.find(marker, close);
  // The extra 1 demands a closing quote besides the one that ends the marker; an empty text, "",
  // still passes and yields an empty string.
  if (textStart != std::string::npos && raw.size() >= textStart + marker.size() + 1 && raw.back() == '"') {
    textStart += marker.size();
    line.text = raw.substr(textStart, raw.size() - textStart - 1);
  }
  return line;
}

std::vector<LogLine> LogCapture::Lines() const {
  MutexLock lock(&mutex_);
  return lines_;
}

void LogCapture::Clear() {
  MutexLock lock(&mutex_);
  lines_.clear();
}

// Matches the whole text, not a part of it; a negative level counts all levels.
size_t LogCapture::Count(const std::string& text, int level) const {
  MutexLock lock(&mutex_);
  size_t count = 0;
  for (const LogLine& line : lines_) {
    if (line.text == text && (level < 0 || line.level == level)) ++count;
  }
  return count;
}

// Returns a copy of the first match, or a default LogLine when there is none.
LogLine LogCapture::Find(const std::string& text) const {
  MutexLock lock(&mutex_);
  for (const LogLine& line : lines_) {
    if (line.text == text) return line;
  }
  return LogLine{};
}

std::string LogCapture::Dump() const {
  MutexLock lock(&mutex_);
  std::ostringstream out;
  for (const LogLine& line : lines_) {
    out << line.level << ' ' << line.tag << ' ' << line.function << ' ' << line.text << '\n';
  }
  return out.str();
}

}  // namespace test
}  // namespace krel
