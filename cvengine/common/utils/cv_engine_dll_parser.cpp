#include "common/utils/cv_engine_dll_parser.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "krel/platform/unique_fd.h"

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

// What a file of `mode` is, for the line that refuses it.
const char* FileKind(mode_t mode) {
  if (S_ISFIFO(mode)) return "fifo";
  if (S_ISCHR(mode)) return "character device";
  if (S_ISBLK(mode)) return "block device";
  if (S_ISDIR(mode)) return "directory";
  if (S_ISSOCK(mode)) return "socket";
  return "special file";
}

// Whether `resolved` names a regular file, logging why not. dlopen opens its
// path with a plain blocking open(), which never returns for a fifo without
// a writer and has side effects on some devices, so nothing else may reach
// it. stat first, so that a device or fifo is not even opened; then open
// without blocking and fstat the file actually opened, for a file that
// changed in between.
bool IsRegularFile(const char* resolved) {
  struct stat status = {};
  if (stat(resolved, &status) == 0 && !S_ISREG(status.st_mode)) {
    KREL_LOG_TAGGED(KREL_LOG_ERROR, kLoaderTag.c_str(), "lib[%s] is a %s, not a regular file.", resolved,
                    FileKind(status.st_mode));
    return false;
  }
  UniqueFd file(open(resolved, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!file.valid()) {
    const int error = errno;
    KREL_LOG_TAGGED(KREL_LOG_ERROR, kLoaderTag.c_str(), "open lib[%s] failed, errmsg [%s].", resolved, strerror(error));
    return false;
  }
  if (fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode)) {
    KREL_LOG_TAGGED(KREL_LOG_ERROR, kLoaderTag.c_str(), "lib[%s] is a %s, not a regular file.", resolved,
                    FileKind(status.st_mode));
    return false;
  }
  return true;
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
  if (!IsRegularFile(resolved)) {
    loaded_.store(false, std::memory_order_release);
    return;
  }
  // By the resolved path, so a bare name is never searched along the
  // library path, and never by /proc/self/fd/N: the dynamic loader knows a
  // loaded object by the name it was opened with, and a reused descriptor
  // number would hand back whichever library first had it. RTLD_NOW binds
  // every symbol here, so a library that needs one nobody defines fails now
  // instead of ending the process at its first call; without RTLD_GLOBAL the
  // engine's symbols stay local to it.
  handle_ = dlopen(resolved, RTLD_NOW);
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
