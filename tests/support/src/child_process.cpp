/*
 * Runs a program to its end for a test, and prepares the argument and environment arrays an exec
 * needs. RunProgram sends the child's output to two files in a temporary directory, waits for the
 * exit, and only then reads them back, so a child that prints a lot cannot block on a full pipe.
 * ChildEnvironment and DecodeWaitStatus serve HostProcess as well, which forks for itself.
 */
#include "krel/test/child_process.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "krel/test/temp_dir.h"

extern char** environ;

namespace krel {
namespace test {

namespace {

// posix_spawn searches no PATH, so argv[0] must be a path; argv must not be empty. Returns -1 when
// the spawn fails.
pid_t Spawn(const std::vector<std::string>& argv, const std::vector<std::string>& envChanges,
            const std::string& outPath, const std::string& errPath) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  const ExecStrings envp(ChildEnvironment(envChanges, nullptr));
  pid_t pid = -1;
  int error = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envp.get());
  posix_spawn_file_actions_destroy(&actions);
  return error == 0 ? pid : -1;
}

}  // namespace

// pointers_ points into the strings of storage_, so it is filled only after the move, and storage_
// must not change afterwards.
ExecStrings::ExecStrings(std::vector<std::string> strings) : storage_(std::move(strings)) {
  for (std::string& s : storage_) pointers_.push_back(&s[0]);
  pointers_.push_back(nullptr);
}

std::vector<std::string> ChildEnvironment(const std::vector<std::string>& changes, const char* logLevel) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  auto remove = [&env](const std::string& name) {
    for (auto it = env.begin(); it != env.end();) {
      // Comparing up to the '=' spares longer names: removing "A" drops "A=1" but keeps "AB=1".
      if (it->compare(0, name.size() + 1, name + "=") == 0) {
        it = env.erase(it);
      } else {
        ++it;
      }
    }
  };
  if (logLevel != nullptr) {
    remove("KREL_LOG_LEVEL");
    env.push_back(std::string("KREL_LOG_LEVEL=") + logLevel);
  }
  for (const std::string& change : changes) {
    const size_t equals = change.find('=');
    // "A=2" replaces any A; a bare "A" only removes it, as substr up to npos is the whole string.
    // Changes come after logLevel and so override it.
    remove(change.substr(0, equals));
    if (equals != std::string::npos) env.push_back(change);
  }
  return env;
}

// Death by signal 9 gives 137, as a shell reports it.
int DecodeWaitStatus(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

ProgramResult RunProgram(const std::vector<std::string>& argv, const std::vector<std::string>& envChanges) {
  TempDir dir;
  ProgramResult result;
  const std::string outPath = dir.File("stdout");
  const std::string errPath = dir.File("stderr");
  pid_t pid = Spawn(argv, envChanges, outPath, errPath);
  if (pid < 0) {
    result.err = "could not start " + argv[0];
    return result;
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  result.exitCode = DecodeWaitStatus(status);
  result.out = ReadFile(outPath);
  result.err = ReadFile(errPath);
  return result;
}

}  // namespace test
}  // namespace krel
