// Helpers of the krel tool's tests: the sample images, a run of the real krel
// binary as a child process, and a dump of a run's exit code and output for
// failure messages.
//
// Threading: Krel may run on any thread (each call is a child process of its
// own). Descriptors: a run's pipes are closed before Krel returns; nothing is
// kept.
#ifndef KREL_TESTS_KREL_CLI_KREL_CLI_TEST_SUPPORT_H_
#define KREL_TESTS_KREL_CLI_KREL_CLI_TEST_SUPPORT_H_

#include <string>
#include <utility>
#include <vector>

#include "krel/test/child_process.h"

namespace krel {
namespace cli_test {

inline const std::string kAstronaut = std::string(KREL_SAMPLES_DIR) + "/astronaut.png";
inline const std::string kCoffee = std::string(KREL_SAMPLES_DIR) + "/coffee.png";

// The krel tool with `args`, run to its end, in this process's environment
// with `envChanges` ("NAME=VALUE" sets, "NAME" removes).
inline test::ProgramResult Krel(std::vector<std::string> args, const std::vector<std::string>& envChanges = {}) {
  args.insert(args.begin(), KREL_TOOL_PATH);
  return test::RunProgram(args, envChanges);
}

// A run's exit code, stdout and stderr, for failure messages.
inline std::string Dump(const test::ProgramResult& result) {
  return "exit " + std::to_string(result.exitCode) + "\nstdout:\n" + result.out + "\nstderr:\n" + result.err;
}

}  // namespace cli_test
}  // namespace krel

#endif  // KREL_TESTS_KREL_CLI_KREL_CLI_TEST_SUPPORT_H_
