// CVEngineDllParser: loads one engine library by path and resolves named
// symbols in it as typed function pointers, remembering each symbol found.
//
// Loading resolves the path (realpath), opens the file once without blocking,
// refuses anything but a regular file (a fifo, device, directory or socket
// fails at once with one line: dlopen's own blocking open() would wait
// forever on a fifo), and hands dlopen that same descriptor as
// /proc/<pid>/fd/N with RTLD_NOW, so the file checked is the file loaded
// however the path changes meanwhile. Every symbol the library needs is bound
// during the load, so an unresolved one fails the load with dlerror's text
// (in which the resolved path stands for the descriptor's name). Once loaded,
// the object carries the resolved path as its name (dladdr, backtraces and
// debuggers show it); $ORIGIN in the library's run path, which the dynamic
// loader expands during the load, is /proc/<pid>/fd instead.
// Symbols stay local to the library. A loader built with closeOnUnload false
// never closes its library: the forgotten handle keeps it mapped for the life
// of the process.
//
// Threading: Init and GetFunction are serialised by mutex_, which also guards
// symbolCache_; they may be called from any threads, and concurrent Inits
// load once (the others find the handle). IsLoaded may be called from any
// thread. Unload takes no lock and runs only from the destructor. In the
// server the registry calls Init and GetFunction without any lock of its own
// held, so a slow load blocks only the inits that wait for this library.
//
// Ownership: the loader owns the dlopen handle (closed only when
// closeOnUnload is true). The descriptor opened to check and load the file
// (and a duplicate of it, when its number was used for another library
// before) is Load's own and is closed before Load returns.
#ifndef KREL_COMMON_UTILS_CV_ENGINE_DLL_PARSER_H_
#define KREL_COMMON_UTILS_CV_ENGINE_DLL_PARSER_H_

#include <dlfcn.h>

#include <atomic>
#include <map>
#include <string>

#include "krel/platform/mutex.h"
#include "krel/platform/thread_annotations.h"
#include "krelengineserver/common/engine_log.h"

namespace krel {

class CVEngineDllParser {
 public:
  CVEngineDllParser(const std::string& path, bool closeOnUnload);
  ~CVEngineDllParser();
  CVEngineDllParser(const CVEngineDllParser&) = delete;
  CVEngineDllParser& operator=(const CVEngineDllParser&) = delete;

  // Opens the library unless a handle is held already.
  void Init() KREL_EXCLUDES(mutex_);
  // Opens `dllPath`; the outcome shows in handle_ and loaded_. Called by Init
  // with mutex_ held and no handle held; a call while a handle is held keeps
  // that handle and opens nothing.
  void Load(const std::string& dllPath);
  // true when there was nothing to close, closing is disabled, or the library
  // was closed; false when dlclose failed (the handle is kept). Once the
  // handle is forgotten the loader answers GetFunction with null.
  bool Unload();
  // Whether the library is open (a Load succeeded and no Unload followed).
  bool IsLoaded() const { return loaded_.load(std::memory_order_acquire); }

  // The symbol `name` as a T*, or null (not loaded, or no such symbol).
  template <typename T>
  T* GetFunction(const std::string& name) KREL_EXCLUDES(mutex_);

 private:
  void* handle_ = nullptr;
  std::atomic<bool> loaded_{false};
  std::string dllPath_;
  bool closeOnUnload_ = false;
  Mutex mutex_;
  std::map<std::string, void*> symbolCache_ KREL_GUARDED_BY(mutex_);
};

}  // namespace krel

namespace krel {

template <typename T>
T* CVEngineDllParser::GetFunction(const std::string& name) {
  MutexLock lock(&mutex_);
  if (!loaded_.load(std::memory_order_acquire)) {
    return nullptr;
  }
  const std::string key = dllPath_ + "|" + name;
  auto cached = symbolCache_.find(key);
  if (cached != symbolCache_.end()) {
    return reinterpret_cast<T*>(cached->second);
  }
  // dlerror is per thread and sticky: clear whatever an earlier call left so
  // that the text read below belongs to this dlsym.
  (void)dlerror();
  void* address = dlsym(handle_, name.c_str());
  const char* error = dlerror();
  if (address == nullptr) {
    // Not cached: a later request looks the symbol up (and logs) again.
    KREL_LOG_TAGGED(KREL_LOG_ERROR, "CVEngineDllParser", "dlopen dlsym failed, errmsg [%s].",
                    error != nullptr ? error : "");
    return nullptr;
  }
  symbolCache_.emplace(key, address);
  return reinterpret_cast<T*>(address);
}

}  // namespace krel

#endif  // KREL_COMMON_UTILS_CV_ENGINE_DLL_PARSER_H_
