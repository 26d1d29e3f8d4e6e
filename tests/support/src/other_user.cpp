/*
 * Builds the command line and the directory of copies with which a test runs a program under
 * another user's ids. Copy places the file itself, then asks ldd which libraries to place beside
 * it, and records the result in copies_, so later calls for the same path do no work. The helpers
 * report a failure to the test where it happens; their callers only pass on false or an empty
 * string.
 */
#include "krel/test/other_user.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <sstream>
#include <system_error>

#include "krel/test/child_process.h"

namespace krel {
namespace test {

namespace {

// Where the system keeps the libraries every user may load; whatever ldd
// resolves elsewhere (the build tree's own libraries) is copied.
constexpr const char* kSystemLibraryDirectories[] = {"/lib/", "/lib64/", "/usr/lib/", "/usr/lib64/", "/usr/local/lib/"};

bool InSystemLibraryDirectory(const std::string& path) {
  for (const char* directory : kSystemLibraryDirectories) {
    // rfind from position 0 is a prefix test. The trailing slash in each entry keeps "/lib" from
    // matching "/library/x".
    if (path.rfind(directory, 0) == 0) return true;
  }
  return false;
}

std::string BaseName(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

OtherUser::OtherUser(uid_t uid, gid_t gid) : uid_(uid), gid_(gid) {
  if (!dir_.path().empty() && chmod(dir_.path().c_str(), 0755) != 0) {
    ADD_FAILURE() << "chmod 0755 " << dir_.path();
  }
}

std::string OtherUser::Copy(const std::string& path) {
  auto known = copies_.find(path);
  if (known != copies_.end()) return known->second;
  if (dir_.path().empty()) return std::string();
  const std::string name = BaseName(path);
  // ldd gets the original path, not the copy, so library paths given relative to the program's own
  // place still resolve. A failure is not recorded, and the next call tries again.
  if (!Place(path, name) || !PlaceNeededLibraries(path)) return std::string();
  const std::string copy = dir_.File(name);
  copies_.emplace(path, copy);
  return copy;
}

std::vector<std::string> OtherUser::Wrapper() const {
  return {
      "/usr/bin/setpriv", "--reuid=" + std::to_string(uid_), "--regid=" + std::to_string(gid_), "--clear-groups", "--",
      "/usr/bin/env",     "LD_LIBRARY_PATH=" + dir_.path()};
}

std::vector<std::string> OtherUser::Command(const std::string& program, const std::vector<std::string>& args) {
  std::vector<std::string> argv = Wrapper();
  argv.push_back(Copy(program));
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

// The directory is flat and the name alone decides: once a name is taken, later calls for it
// succeed without copying.
bool OtherUser::Place(const std::string& from, const std::string& name) {
  const std::string to = dir_.File(name);
  std::error_code error;
  if (std::filesystem::exists(to, error)) return true;  // a library two copies need
  if (!std::filesystem::copy_file(from, to, error)) {
    ADD_FAILURE() << "cannot copy " << from << " to " << to << ": " << error.message();
    return false;
  }
  // copy_file carries over the source's mode, which may shut other users out.
  if (chmod(to.c_str(), 0755) != 0) {
    ADD_FAILURE() << "chmod 0755 " << to;
    return false;
  }
  return true;
}

bool OtherUser::PlaceNeededLibraries(const std::string& path) {
  // ldd lists indirect dependencies too, so one pass over its output is enough and the libraries
  // need no ldd run of their own.
  const ProgramResult listed = RunProgram({"/usr/bin/ldd", path});
  if (listed.exitCode != 0) {
    ADD_FAILURE() << "ldd " << path << " exited with " << listed.exitCode << ": " << listed.err;
    return false;
  }
  // "\tlibkrel_rpc.so.2 => /build/platform/rpc/libkrel_rpc.so.2 (0x...)";
  // the vDSO and the loader itself have no "=>".
  std::istringstream lines(listed.out);
  for (std::string line; std::getline(lines, line);) {
    const size_t arrow = line.find(" => ");
    if (arrow == std::string::npos) continue;
    // For the line above, needed is "libkrel_rpc.so.2" and resolved is the /build path: arrow + 4
    // skips " => ", and the address from " (" on is cut off.
    const std::string needed = line.substr(line.find_first_not_of(" \t"), arrow - line.find_first_not_of(" \t"));
    const size_t start = arrow + 4;
    const std::string resolved = line.substr(start, line.find(" (", start) - start);
    // A "not found" line has no " (", so the length computed from npos takes the rest of the line.
    if (resolved.rfind("not found", 0) == 0 || resolved.empty()) {
      ADD_FAILURE() << path << " needs " << needed << ", which ldd does not find:\n" << listed.out;
      return false;
    }
    if (InSystemLibraryDirectory(resolved)) continue;
    // Placed under the name the program asks for, since the loader looks for that name in
    // LD_LIBRARY_PATH.
    if (!Place(resolved, needed)) return false;
  }
  return true;
}

}  // namespace test
}  // namespace krel
