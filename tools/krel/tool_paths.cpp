/*
 * Finds the server library, the host program and the media module by trying candidates in a fixed
 * order and returning the first that fits. The build tree's copy counts only if the running
 * executable is the build tree's own, then places relative to the executable are tried, and the
 * configured value comes last. The helpers report failure as an empty string, which the lookups
 * take as "try the next one". An environment override and the final fallback are returned without
 * checking that they exist, so a wrong one shows only when it is used.
 */
#include "tool_paths.h"

#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#ifndef KREL_TOOL_BUILD_EXECUTABLE
#define KREL_TOOL_BUILD_EXECUTABLE ""
#endif
#ifndef KREL_TOOL_BUILD_SERVER_LIBRARY
#define KREL_TOOL_BUILD_SERVER_LIBRARY ""
#endif
#ifndef KREL_TOOL_BUILD_HOST
#define KREL_TOOL_BUILD_HOST ""
#endif
#ifndef KREL_TOOL_SERVER_LIBRARY_NAME
#define KREL_TOOL_SERVER_LIBRARY_NAME "libkrel_engine_server.so.1"
#endif
#ifndef KREL_TOOL_INSTALL_SERVER_LIBRARY
#define KREL_TOOL_INSTALL_SERVER_LIBRARY "libkrel_engine_server.so.1"
#endif
#ifndef KREL_TOOL_INSTALL_HOST
// Without a slash the name is looked up in PATH by the posix_spawnp call in PrivateHost::Start.
#define KREL_TOOL_INSTALL_HOST "krel-host"
#endif
#ifndef KREL_TOOL_BUILD_MEDIA_MODULE
#define KREL_TOOL_BUILD_MEDIA_MODULE ""
#endif
#ifndef KREL_TOOL_MEDIA_MODULE_FROM_BINDIR
#define KREL_TOOL_MEDIA_MODULE_FROM_BINDIR "../lib/krel/libkrel_tool_media.so"
#endif
#ifndef KREL_TOOL_INSTALL_MEDIA_MODULE
#define KREL_TOOL_INSTALL_MEDIA_MODULE "libkrel_tool_media.so"
#endif

namespace krel {
namespace cli {

namespace {

// Follows symbolic links, so a dangling link counts as missing; the file's type is not examined.
bool Exists(const std::string& path) {
  struct stat info {};
  return !path.empty() && ::stat(path.c_str(), &info) == 0;
}

std::string RealPath(const std::string& path) {
  char resolved[PATH_MAX];
  return !path.empty() && ::realpath(path.c_str(), resolved) != nullptr ? std::string(resolved) : std::string();
}

// Resolves to the real binary, so when krel is started through a symbolic link, paths are taken
// from the target's directory and not the link's.
std::string OwnExecutable() { return RealPath("/proc/self/exe"); }

bool RunningFromBuildTree() {
  const std::string build = RealPath(KREL_TOOL_BUILD_EXECUTABLE);
  // Both sides are resolved paths, so links do not spoil the comparison. The empty test matters:
  // two failed lookups would otherwise compare equal and pass for the build tree.
  return !build.empty() && OwnExecutable() == build;
}

// `relative` resolved against the directory of this executable, if it exists.
std::string BesideExecutable(const std::string& relative) {
  const std::string self = OwnExecutable();
  const size_t slash = self.find_last_of('/');
  if (slash == std::string::npos) return std::string();
  // With krel at /opt/k/bin/krel, "../lib/x.so" becomes /opt/k/bin/../lib/x.so; the ".." is left
  // in the result.
  const std::string candidate = self.substr(0, slash) + "/" + relative;
  return Exists(candidate) ? candidate : std::string();
}

std::string FromEnvironment(const char* name) {
  const char* value = std::getenv(name);
  // An unset variable and an empty one give the same result, so setting an override to nothing
  // turns it off.
  return value != nullptr ? std::string(value) : std::string();
}

}  // namespace

std::string EngineServerLibraryPath() {
  std::string named = FromEnvironment("KREL_SERVER_LIBRARY");
  if (!named.empty()) return named;
  if (RunningFromBuildTree() && Exists(KREL_TOOL_BUILD_SERVER_LIBRARY)) return KREL_TOOL_BUILD_SERVER_LIBRARY;
  // lib is tried before lib64, so it wins when both hold the library.
  for (const char* libdir : {"../lib/", "../lib64/"}) {
    std::string candidate = BesideExecutable(std::string(libdir) + KREL_TOOL_SERVER_LIBRARY_NAME);
    if (!candidate.empty()) return candidate;
  }
  return KREL_TOOL_INSTALL_SERVER_LIBRARY;
}

std::string HostExecutablePath() {
  std::string named = FromEnvironment("KREL_HOST_BINARY");
  if (!named.empty()) return named;
  if (RunningFromBuildTree() && Exists(KREL_TOOL_BUILD_HOST)) return KREL_TOOL_BUILD_HOST;
  std::string beside = BesideExecutable("krel-host");
  if (!beside.empty()) return beside;
  return KREL_TOOL_INSTALL_HOST;
}

std::string MediaModulePath() {
  if (RunningFromBuildTree() && Exists(KREL_TOOL_BUILD_MEDIA_MODULE)) return KREL_TOOL_BUILD_MEDIA_MODULE;
  std::string beside = BesideExecutable(KREL_TOOL_MEDIA_MODULE_FROM_BINDIR);
  if (!beside.empty()) return beside;
  return KREL_TOOL_INSTALL_MEDIA_MODULE;
}

}  // namespace cli
}  // namespace krel
