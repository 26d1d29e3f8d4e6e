/*
 * Each wrapper adds to its counter before forwarding its arguments unchanged, so failed calls
 * count too. The totals are never reset: a test takes a snapshot and later subtracts it, whereas
 * the path list grows until cleared.
 */
#include "os_call_counters.h"

#include <atomic>

#include "krel/platform/mutex.h"
#include "krel/platform/thread_annotations.h"

extern "C" int __real_dlclose(void* handle);

namespace {

std::atomic<int> gRealpathCalls{0};
std::atomic<int> gDlopenCalls{0};
std::atomic<int> gDlsymCalls{0};
std::atomic<int> gDlcloseCalls{0};
krel::Mutex gPathsMutex;
std::vector<std::string> gDlopenPaths KREL_GUARDED_BY(gPathsMutex);

}  // namespace

extern "C" {

char* __wrap_realpath(const char* path, char* resolved) {
  gRealpathCalls.fetch_add(1);
  return __real_realpath(path, resolved);
}

void* __wrap_dlopen(const char* file, int mode) {
  gDlopenCalls.fetch_add(1);
  {
    krel::MutexLock lock(&gPathsMutex);
    // A std::string cannot be built from null, so a null file is recorded as an empty path.
    gDlopenPaths.emplace_back(file != nullptr ? file : "");
  }
  // Runs after the lock is released, so a slow load does not block threads using the path list.
  return __real_dlopen(file, mode);
}

void* __wrap_dlsym(void* handle, const char* name) {
  gDlsymCalls.fetch_add(1);
  return __real_dlsym(handle, name);
}

int __wrap_dlclose(void* handle) {
  gDlcloseCalls.fetch_add(1);
  return __real_dlclose(handle);
}

}  // extern "C"

namespace krel {
namespace test {

OsCallCounts CurrentOsCallCounts() {
  // Four separate loads, not one atomic snapshot, so compare counts while no other thread is
  // making calls.
  return OsCallCounts{gRealpathCalls.load(), gDlopenCalls.load(), gDlsymCalls.load(), gDlcloseCalls.load()};
}

OsCallCounts OsCallsSince(const OsCallCounts& before) {
  OsCallCounts now = CurrentOsCallCounts();
  return OsCallCounts{now.realpath - before.realpath, now.dlopen - before.dlopen, now.dlsym - before.dlsym,
                      now.dlclose - before.dlclose};
}

std::vector<std::string> DlopenPaths() {
  krel::MutexLock lock(&gPathsMutex);
  return gDlopenPaths;
}

void ClearDlopenPaths() {
  krel::MutexLock lock(&gPathsMutex);
  gDlopenPaths.clear();
}

}  // namespace test
}  // namespace krel
