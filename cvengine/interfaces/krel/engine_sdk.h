// Engine SDK: what an engine library needs beyond the IEngineAdapter
// interface itself.
//
//   KREL_DEFINE_ENGINE(FaceDetect, FaceDetectAdapter)
//
// defines and exports the creator the engine server resolves for the service
// type "FaceDetect":
//
//   extern "C" void Create_FaceDetect(std::shared_ptr<krel::IEngineAdapter>& out);
//
// The creator default-constructs one adapter per service instance with
// std::make_shared, so the adapter's deleter is compiled into the engine
// library (which the server never unloads). It never lets an exception cross
// the C boundary: if construction throws (std::bad_alloc, or anything the
// adapter's constructor throws) `out` is left empty, which the server reports
// as a failed creation. An adapter constructor should therefore do nothing
// that can fail for a client's reasons; that work belongs in Init, which
// reports failure by value.
//
// Also here: logging macros in the engine server's line format, strict
// parsers for the string values of a Context, the check for keys an engine
// does not know (ReportUnknownKeys), and the lock types and annotations
// (krel::Mutex, KREL_GUARDED_BY, ...).
//
// Threading: the creator is called without any lock of the server's held.
// Creators may run concurrently: for different services of one library too,
// on different host threads, so a creator (and the adapter's constructor)
// must not touch the library's globals without a lock of its own. The other
// helpers are stateless and thread-safe.
// Ownership: the creator hands the new adapter to `out`; the helpers own
// nothing.
#ifndef KREL_ENGINE_SDK_H_
#define KREL_ENGINE_SDK_H_

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <initializer_list>
#include <limits>
#include <memory>
#include <new>
#include <string>
#include <type_traits>

#include "krel/context.h"
#include "krel/engine_adapter.h"
#include "krel/platform/ai_log.h"

// The lock types and annotations, installed with the platform headers.
#include "krel/platform/mutex.h"
#include "krel/platform/thread_annotations.h"

namespace krel {
namespace sdk {

// Body of every generated creator. A template, so each engine library gets
// its own instantiation, and with it its own copy of the shared pointer's
// control block and deleter.
template <typename Adapter>
void CreateAdapter(std::shared_ptr<IEngineAdapter>& out) noexcept {
  static_assert(std::is_base_of<IEngineAdapter, Adapter>::value, "the adapter class must derive from IEngineAdapter");
  static_assert(std::is_default_constructible<Adapter>::value, "the adapter class needs a default constructor");
  out.reset();
  try {
    out = std::make_shared<Adapter>();
  } catch (...) {
    // Anything the allocation or the adapter's constructor throws ends here:
    // the server sees an empty pointer and fails the creation by value.
    out.reset();
  }
}

// The value stored under `key`, or null when the key is absent. The pointer
// is valid while `context` is unchanged.
inline const std::string* FindParam(const Context& context, const std::string& key) {
  auto it = context.paramMap.find(key);
  return it == context.paramMap.end() ? nullptr : &it->second;
}

// Strict decimal integer: optional sign, digits, nothing else (no blanks, no
// trailing text), within int's range. false leaves `value` untouched.
inline bool ParseInt(const std::string& text, int& value) {
  if (text.empty() || text.size() > 12) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    bool sign = i == 0 && (c == '-' || c == '+') && text.size() > 1;
    if (!sign && (c < '0' || c > '9')) return false;
  }
  errno = 0;
  char* end = nullptr;
  long parsed = std::strtol(text.c_str(), &end, 10);
  if (errno != 0 || end != text.c_str() + text.size()) return false;
  if (parsed < std::numeric_limits<int>::min() || parsed > std::numeric_limits<int>::max()) return false;
  value = static_cast<int>(parsed);
  return true;
}

// Strict finite decimal number ("1.1", "-2", "3e-1"; no blanks, no "nan",
// "inf" or hexadecimal). false leaves `value` untouched. strtod follows the
// C locale unless the host changed it.
inline bool ParseDouble(const std::string& text, double& value) {
  if (text.empty() || text.size() > 64) return false;
  for (char c : text) {
    bool allowed = (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '+' || c == 'e' || c == 'E';
    if (!allowed) return false;
  }
  errno = 0;
  char* end = nullptr;
  double parsed = std::strtod(text.c_str(), &end);
  if (errno != 0 || end != text.c_str() + text.size() || !std::isfinite(parsed)) return false;
  value = parsed;
  return true;
}

}  // namespace sdk
}  // namespace krel

// Defines the exported creator "Create_" #type for `AdapterClass`. Use it once
// per service type, at namespace scope, in one source file of the engine.
#define KREL_DEFINE_ENGINE(type, AdapterClass)                                                                         \
  extern "C" __attribute__((visibility("default"))) void Create_##type(std::shared_ptr<::krel::IEngineAdapter>& out);  \
  static_assert(std::is_same<decltype(&Create_##type), ::krel::EngineAdapterCreator*>::value,                          \
                "the creator must match the signature the server resolves");                                           \
  extern "C" __attribute__((visibility("default"))) void Create_##type(std::shared_ptr<::krel::IEngineAdapter>& out) { \
    ::krel::sdk::CreateAdapter<AdapterClass>(out);                                                                     \
  }

// Log lines in the server's format, so that one parser reads every line of
// the process: "<file> <function>(<line>)::\"[CV]::\" \"<message>\"". `fmt` is
// a string literal without surrounding quotes; `tag` names the engine. The
// levels: D for what happens on every call ("Process found 3 faces": a host
// under load makes hundreds a second, and the default level hides them), I
// for what happens once per service (an Init that succeeded, with what it
// took), W for what the engine works around (a key it ignores), E for what
// fails. The first error line an engine logs on the calling thread during
// Init, Process, RegisterListener or Deinit is what the client is told when
// the call fails and the engine gave no reason of its own (engines/README.md).
#ifdef __FILE_NAME__
#define KREL_ENGINE_FILE_NAME __FILE_NAME__
#else
#define KREL_ENGINE_FILE_NAME __FILE__  // compilers before gcc 12 / clang 9 give the whole path
#endif
#define KREL_ENGINE_LOG(level, tag, fmt, ...)                                                                      \
  AI_Log_Print((level), (tag), "%s %s(%d)::\"[CV]::\" \"" fmt "\"", KREL_ENGINE_FILE_NAME, __FUNCTION__, __LINE__, \
               ##__VA_ARGS__)
#define KREL_ENGINE_LOGD(tag, fmt, ...) KREL_ENGINE_LOG(AI_LOG_LEVEL_DEBUG, tag, fmt, ##__VA_ARGS__)
#define KREL_ENGINE_LOGI(tag, fmt, ...) KREL_ENGINE_LOG(AI_LOG_LEVEL_INFO, tag, fmt, ##__VA_ARGS__)
#define KREL_ENGINE_LOGW(tag, fmt, ...) KREL_ENGINE_LOG(AI_LOG_LEVEL_WARNING, tag, fmt, ##__VA_ARGS__)
#define KREL_ENGINE_LOGE(tag, fmt, ...) KREL_ENGINE_LOG(AI_LOG_LEVEL_ERROR, tag, fmt, ##__VA_ARGS__)

namespace krel {
namespace sdk {

// For every key of `context` that is not one of `known`, logs one warning line
// (level W) with the engine's `tag`:
//   warning: unknown key [minNeighbours] ignored; known keys: cascadePath, minNeighbors, ...
// and returns how many there were. A misspelt key then never passes
// unnoticed, while a client that sends extra keys keeps working. Call it in
// Init with the engine's own list of configuration keys.
inline int ReportUnknownKeys(const char* tag, const Context& context, std::initializer_list<const char*> known) {
  std::string names;
  for (const char* name : known) names += (names.empty() ? "" : ", ") + std::string(name);
  int unknown = 0;
  for (const auto& entry : context.paramMap) {
    bool found = false;
    for (const char* name : known) found = found || entry.first == name;
    if (found) continue;
    ++unknown;
    KREL_ENGINE_LOGW(tag, "warning: unknown key [%.64s] ignored; known keys: %.512s", entry.first.c_str(),
                     names.empty() ? "(none)" : names.c_str());
  }
  return unknown;
}

}  // namespace sdk
}  // namespace krel

#endif  // KREL_ENGINE_SDK_H_
