#include "common/utils/cv_engine_dll_parser.h"

#include <dlfcn.h>

#include <cstdlib>

namespace krel {
namespace {

// Built while the server library loads, destroyed at exit; no loader runs
// outside that window.
const std::string kLoaderTag = "CVEngineDllParser";

// realpath's buffer: a path of at most this many characters plus its
// terminator. Longer inputs are refused before realpath sees them.
constexpr size_t kMaxPathLength = 4096;

const char* DlErrorText() {
  const char* error = dlerror();
  return error != nullptr ? error : "";
}

}  // namespace

CVEngineDllParser::CVEngineDllParser(const std::string& path, bool closeOnUnload)
    : dllPath_(path), closeOnUnload_(closeOnUnload) {
  KREL_LOG_TAGGED(KREL_LOG_INFO, kLoaderTag.c_str(), "Create new CVEngineDllParser for lib[%s].", path.c_str());
}

CVEngineDllParser::~CVEngineDllParser() {
  (void)Unload();
  {
    MutexLock lock(&mutex_);
    symbolCache_.clear();
  }
  handle_ = nullptr;
}

void CVEngineDllParser::Init() {
  MutexLock lock(&mutex_);
  if (handle_ != nullptr) {
    KREL_LOG_TAGGED(KREL_LOG_INFO, kLoaderTag.c_str(), "lib[%s] is already open.", dllPath_.c_str());
    return;
  }
  Load(dllPath_);
}

void CVEngineDllParser::Load(const std::string& dllPath) {
  KREL_LOG_TAGGED(KREL_LOG_INFO, kLoaderTag.c_str(), "Start to dlopen Load lib[%s].", dllPath.c_str());
  if (dllPath.empty()) {
    KREL_LOG_TAGGED(KREL_LOG_ERROR, kLoaderTag.c_str(), "dllPath is empty.");
    return;
  }
  if (handle_ != nullptr) {
    // Replacing the handle would lose a reference to the open library and
    // leave symbolCache_ pointing into it under a new library's name.
    KREL_LOG_TAGGED(KREL_LOG_INFO, kLoaderTag.c_str(), "lib[%s] is already open.", dllPath_.c_str());
    return;
  }
  char resolved[kMaxPathLength + 1] = {};
  if (dllPath.size() > kMaxPathLength || realpath(dllPath.c_str(), resolved) == nullptr) {
    loaded_.store(false, std::memory_order_release);
    KREL_LOG_TAGGED(KREL_LOG_ERROR, kLoaderTag.c_str(), "realpath failed!");
    return;
  }
  // By the resolved path, so a bare name is never searched along the
  // library path; RTLD_LAZY alone keeps the engine's symbols local to it.
  handle_ = dlopen(resolved, RTLD_LAZY);
  if (handle_ != nullptr) {
    KREL_LOG_TAGGED(KREL_LOG_INFO, kLoaderTag.c_str(), "dlopen load lib[%s] success.", resolved);
    loaded_.store(true, std::memory_order_release);
  } else {
    KREL_LOG_TAGGED(KREL_LOG_ERROR, kLoaderTag.c_str(), "dlopen load lib failed, lib [%s], errmsg [%s].",
                    dllPath.c_str(), DlErrorText());
    loaded_.store(false, std::memory_order_release);
  }
}

bool CVEngineDllParser::Unload() {
  KREL_LOG_TAGGED(KREL_LOG_INFO, kLoaderTag.c_str(), "dlopen Unload so [%s] start.", dllPath_.c_str());
  if (handle_ == nullptr) {
    return true;
  }
  if (closeOnUnload_ && dlclose(handle_) != 0) {
    KREL_LOG_TAGGED(KREL_LOG_ERROR, kLoaderTag.c_str(), "dlopen dlclose failed, errmsg [%s].", DlErrorText());
    return false;
  }
  handle_ = nullptr;
  // Without a handle dlsym would search the global scope (a null handle is
  // RTLD_DEFAULT), and cached addresses may point into a closed library.
  loaded_.store(false, std::memory_order_release);
  KREL_LOG_TAGGED(KREL_LOG_INFO, kLoaderTag.c_str(), "dlopen Unload so [%s] end.", dllPath_.c_str());
  return true;
}

}  // namespace krel
