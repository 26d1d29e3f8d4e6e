/*
 * Gathers the explanation for a failed command on the thread that runs it. Construction makes the
 * object current for its thread and starts capturing error lines, and Refuse finds it through the
 * thread-local pointer. Reason ends the capture and prefers the given text to the captured line,
 * which LogLineText strips of its prefix.
 */
#include "krelengineserver/common/command_failure.h"

#include <cxxabi.h>

#include <cstdlib>
#include <exception>
#include <memory>
#include <typeinfo>
#include <vector>

#include "krel/platform/ai_log.h"

namespace krel {

namespace {

// The open CommandFailure of this thread.
thread_local CommandFailure* t_current = nullptr;

// What the log library keeps of one line at most.
constexpr size_t kCapturedBytes = 4096;

}  // namespace

CommandFailure::CommandFailure() : previous_(t_current) {
  t_current = this;
  AI_Log_StartErrorCapture();
}

CommandFailure::~CommandFailure() {
  if (!closed_) AI_Log_StopErrorCapture(nullptr, 0);
  // Objects on one thread must be destroyed in reverse order of construction, or this restores the
  // wrong one.
  t_current = previous_;
}

void CommandFailure::Refuse(const std::string& reason) {
  CommandFailure* current = t_current;
  // An empty reason is not stored, so a later non-empty one still counts as the first.
  if (current == nullptr || !current->given_.empty() || reason.empty()) return;
  current->given_ = reason;
}

std::string CommandFailure::Reason() {
  if (!closed_) {
    closed_ = true;
    std::vector<char> kept(kCapturedBytes + 1);
    const size_t length = AI_Log_StopErrorCapture(kept.data(), kept.size());
    if (length > 0) captured_ = LogLineText(kept.data());
  }
  return !given_.empty() ? given_ : captured_;
}

std::string LogLineText(const std::string& message) {
  // "<file> <function>(<line>)::" then the quoted text; a lambda's function
  // name holds parentheses of its own, so the prefix ends at the first ")::".
  const size_t space = message.find(' ');
  // For a.cpp Init(12)::"[CV]::" "no cascade" the space is at 5 and prefixEnd is 13, so the text
  // is cut from 16.
  const size_t prefixEnd = space == std::string::npos ? std::string::npos : message.find(")::", space);
  if (prefixEnd == std::string::npos) return message;
  std::string text = message.substr(prefixEnd + 3);
  const std::string marker = "\"[CV]::\" ";
  if (text.compare(0, marker.size(), marker) == 0) text.erase(0, marker.size());
  if (text.size() >= 2 && text.front() == '"' && text.back() == '"') text = text.substr(1, text.size() - 2);
  return text;
}

std::string CurrentExceptionText() {
  const std::type_info* type = abi::__cxa_current_exception_type();
  if (type == nullptr) return "an exception of unknown type";
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> demangled(abi::__cxa_demangle(type->name(), nullptr, nullptr, &status),
                                                   std::free);
  const std::string name = status == 0 && demangled != nullptr ? demangled.get() : type->name();
  try {
    // With no active exception this would terminate the process; the null type check above returns
    // first.
    throw;
  } catch (const std::exception& e) {
    return name + ": " + e.what();
  } catch (...) {
    return name;
  }
}

}  // namespace krel
