#include "common/utils/cv_engine_dll_parser.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <utility>

#include "krel/platform/mutex.h"
#include "krel/platform/thread_annotations.h"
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

// Whether `resolved` names a regular file, logging why not; if so `file` is
// left open on it and `status` describes what was opened. dlopen is then given
// that very descriptor (as /proc/self/fd/N), so the file checked here is the
// file loaded: a path swapped for a fifo in between (rename, exchange) cannot
// make the dynamic loader's own blocking open() wait for ever while it holds
// its lock. stat first, so that a device or fifo is not even opened; then open
// without blocking and fstat the file actually opened.
bool IsRegularFile(const char* resolved, UniqueFd& file, struct stat& status) {
  status = {};
  if (stat(resolved, &status) == 0 && !S_ISREG(status.st_mode)) {
    KREL_LOG_TAGGED(KREL_LOG_ERROR, kLoaderTag.c_str(), "lib[%s] is a %s, not a regular file.", resolved,
                    FileKind(status.st_mode));
    return false;
  }
  file.reset(open(resolved, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!file.valid()) {
    const int error = errno;
    KREL_LOG_TAGGED(KREL_LOG_ERROR, kLoaderTag.c_str(), "open lib[%s] failed, errmsg [%s].", resolved, strerror(error));
    return false;
  }
  if (fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode)) {
    KREL_LOG_TAGGED(KREL_LOG_ERROR, kLoaderTag.c_str(), "lib[%s] is a %s, not a regular file.", resolved,
                    FileKind(status.st_mode));
    file.reset();
    return false;
  }
  return true;
}

// The file a descriptor number was last loaded from.
using FileId = std::pair<dev_t, ino_t>;

// The dynamic loader remembers every name an object was opened by and answers
// a later dlopen of the same name with that object, without opening anything
// (it is the device and inode of what it opens that tell it a library is
// already loaded under another name). A library loaded as /proc/self/fd/N
// keeps that name after N is closed, so another library whose descriptor
// later gets the number N would be taken for the first. This process-wide
// record keeps, for each number a library was loaded through, the file it
// named; a descriptor whose number named another file is loaded through a
// duplicate whose number named nothing or the same file. Entries stay for the
// life of the process (libraries closed with dlclose are remembered too,
// which costs at most a duplicate); there is one per number ever used, so
// the record is no larger than the most descriptors the process held.
class LoadedDescriptorNames {
 public:
  // The descriptor to load `file` (of `id`) through: `file` itself, or a
  // duplicate put into `duplicate`. -1, with errno, when no duplicate could
  // be made.
  int Choose(const UniqueFd& file, const FileId& id, UniqueFd& duplicate) KREL_EXCLUDES(mutex_) {
    MutexLock lock(&mutex_);
    int number = file.get();
    for (;;) {
      auto named = names_.find(number);
      if (named == names_.end() || named->second == id) return number;
      // The lowest free number above: it may be in the record too, hence the loop,
      // which ends because the record is finite.
      UniqueFd next(fcntl(file.get(), F_DUPFD_CLOEXEC, number + 1));
      if (!next.valid()) return -1;
      duplicate = std::move(next);
      number = duplicate.get();
    }
  }
  // Called after a load through `number` succeeded, while it is still open.
  void Record(int number, const FileId& id) KREL_EXCLUDES(mutex_) {
    MutexLock lock(&mutex_);
    names_[number] = id;
  }

 private:
  Mutex mutex_;
  std::map<int, FileId> names_ KREL_GUARDED_BY(mutex_);
};

// Never destroyed: a loader may run while the process exits.
LoadedDescriptorNames& DescriptorNames() {
  static LoadedDescriptorNames* names = new LoadedDescriptorNames;
  return *names;
}

// Once loaded, the object is known by the file's resolved path rather than
// the descriptor's name, which names nothing once the descriptor is closed:
// dladdr, dl_iterate_phdr (backtraces, sanitizer reports) and debuggers read
// this name. Only a name the load just gave is replaced; an object that was
// loaded already under another name keeps it.
//
// The dynamic loader made the name it gave with malloc (the process's
// malloc: at run time it allocates through it) and frees whatever l_name
// holds when the object is closed. So the new name is a strdup, and the old
// one is freed here: left behind it would be lost, 20-odd bytes per library
// (LeakSanitizer keeps quiet about it only because it counts every block the
// dynamic loader allocated as reachable). The exchange runs inside a
// dl_iterate_phdr callback, which holds the lock that the loader's own list
// changes and every other dl_iterate_phdr walk take, so no such walk reads
// the name while it changes. Only a dladdr of an address inside this library
// by another thread between the dlopen and here could still see the old name,
// and no other thread can know such an address yet unless the library's own
// constructors handed one out.
struct Renaming {
  struct link_map* map;
  const char* given;  // the name the load gave
  char* name;         // the resolved path; null once it is the object's
};

int ExchangeName(struct dl_phdr_info*, size_t, void* data) {
  Renaming* renaming = static_cast<Renaming*>(data);
  char* old = renaming->map->l_name;
  if (old != nullptr && strcmp(old, renaming->given) == 0) {
    renaming->map->l_name = renaming->name;
    renaming->name = nullptr;
    free(old);
  }
  return 1;  // once is enough: the lock is held for this call
}

void NameTheLoadedFile(void* handle, const std::string& descriptorName, const char* resolved) {
  struct link_map* map = nullptr;
  if (dlinfo(handle, RTLD_DI_LINKMAP, &map) != 0 || map == nullptr) return;
  Renaming renaming = {map, descriptorName.c_str(), strdup(resolved)};
  if (renaming.name == nullptr) return;
  dl_iterate_phdr(ExchangeName, &renaming);
  free(renaming.name);  // null when it was taken
}

// dlerror's text with the descriptor's name (which starts it, followed by a
// colon) replaced by the resolved path, so that the line names the file.
std::string LoadErrorText(const std::string& descriptorName, const char* resolved) {
  std::string text = DlErrorText();
  const std::string prefix = descriptorName + ":";
  for (size_t at = text.find(prefix); at != std::string::npos; at = text.find(prefix, at)) {
    text.replace(at, descriptorName.size(), resolved);
    at += strlen(resolved) + 1;
  }
  return text;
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
  UniqueFd file;
  struct stat status = {};
  if (!IsRegularFile(resolved, file, status)) {
    loaded_.store(false, std::memory_order_release);
    return;
  }
  // Through the descriptor just checked: the dynamic loader opens
  // /proc/self/fd/N anew, which reaches the same file whatever the path names
  // by now, and a bare name is never searched along the library path.
  // RTLD_NOW binds every symbol here, so a library that needs one nobody
  // defines fails now instead of ending the process at its first call;
  // without RTLD_GLOBAL the engine's symbols stay local to it.
  const FileId id(status.st_dev, status.st_ino);
  UniqueFd duplicate;
  const int number = DescriptorNames().Choose(file, id, duplicate);
  if (number < 0) {
    const int error = errno;
    KREL_LOG_TAGGED(KREL_LOG_ERROR, kLoaderTag.c_str(), "open lib[%s] failed, errmsg [%s].", resolved, strerror(error));
    loaded_.store(false, std::memory_order_release);
    return;
  }
  // By the process's number rather than "self": a debugger reads the name
  // while the load runs and opens it from its own process.
  const std::string descriptorName = "/proc/" + std::to_string(getpid()) + "/fd/" + std::to_string(number);
  handle_ = dlopen(descriptorName.c_str(), RTLD_NOW);
  if (handle_ != nullptr) {
    DescriptorNames().Record(number, id);
    NameTheLoadedFile(handle_, descriptorName, resolved);
    KREL_LOG_TAGGED(KREL_LOG_INFO, kLoaderTag.c_str(), "dlopen load lib[%s] success.", resolved);
    loaded_.store(true, std::memory_order_release);
  } else {
    KREL_LOG_TAGGED(KREL_LOG_ERROR, kLoaderTag.c_str(), "dlopen load lib failed, lib [%s], errmsg [%s].",
                    dllPath.c_str(), LoadErrorText(descriptorName, resolved).c_str());
    loaded_.store(false, std::memory_order_release);
  }
  // The descriptors close here: the dynamic loader has mapped what it needs.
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
