// Counters of the real realpath, dlopen, dlsym and dlclose calls made by this
// test executable. The link wraps those functions (-Wl,--wrap=...): every call
// from the executable and its static libraries goes through a wrapper that
// counts it and then calls the real function.
//
// Threading: the counters are atomic; the dlopen path list has its own lock.
#ifndef KREL_TESTS_LOADER_OS_CALL_COUNTERS_H_
#define KREL_TESTS_LOADER_OS_CALL_COUNTERS_H_

#include <string>
#include <vector>

extern "C" {
// The real functions, for tests that must not be counted.
char* __real_realpath(const char* path, char* resolved);
void* __real_dlopen(const char* file, int mode);
void* __real_dlsym(void* handle, const char* name);
}

namespace krel {
namespace test {

struct OsCallCounts {
  int realpath = 0;
  int dlopen = 0;
  int dlsym = 0;
  int dlclose = 0;
};

OsCallCounts CurrentOsCallCounts();
// Calls since `before`.
OsCallCounts OsCallsSince(const OsCallCounts& before);
// Every path that dlopen was called with, oldest first.
std::vector<std::string> DlopenPaths();
void ClearDlopenPaths();

}  // namespace test
}  // namespace krel

#endif  // KREL_TESTS_LOADER_OS_CALL_COUNTERS_H_
