// CVEngineDllParser: loads one engine library by path and resolves named
// symbols in it as typed function pointers, remembering each symbol found.
//
// The library is opened by its resolved absolute path with RTLD_LAZY (symbols
// stay local to it). A loader built with closeOnUnload false never closes its
// library: the forgotten handle keeps it mapped for the life of the process.
//
// Threading: Init and GetFunction are serialised by mutex_, which also guards
// symbolCache_; they may be called from any threads. Unload takes no lock and
// runs only from the destructor. In the server the registry calls Init and
// GetFunction with its own services mutex held (that mutex first, then this).
//
// Ownership: the loader owns the dlopen handle (closed only when
// closeOnUnload is true).
#ifndef KREL_COMMON_UTILS_CV_ENGINE_DLL_PARSER_H_
#define KREL_COMMON_UTILS_CV_ENGINE_DLL_PARSER_H_

#include <dlfcn.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>

#include "common/utils/engine_log.h"
#include "common/utils/thread_annotations.h"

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
  // with mutex_ held and no handle held.
  void Load(const std::string& dllPath);
  // true when there was nothing to close, closing is disabled, or the library
  // was closed; false when dlclose failed.
  bool Unload();

  // The symbol `name` as a T*, or null (not loaded, or no such symbol).
  template <typename T>
  T* GetFunction(const std::string& name) KREL_EXCLUDES(mutex_);

 private:
  void* handle_ = nullptr;
  std::atomic<bool> loaded_{false};
  std::string dllPath_;
  bool closeOnUnload_ = false;
  std::mutex mutex_;
  std::map<std::string, void*> symbolCache_ KREL_GUARDED_BY(mutex_);
};

}  // namespace krel

// GetFunction is defined by the loader's implementation change, below this line.

#endif  // KREL_COMMON_UTILS_CV_ENGINE_DLL_PARSER_H_
