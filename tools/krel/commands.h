// The subcommands of the krel tool. Each takes the words after its name,
// prints its own --help, writes results to standard output and diagnostics to
// standard error, and returns an ExitCode (cli_args.h).
//
// Threading: each runs on the calling thread (bench starts its own workers
// and joins them before returning). Descriptors and regions live only for
// the call.
#ifndef KREL_TOOLS_KREL_COMMANDS_H_
#define KREL_TOOLS_KREL_COMMANDS_H_

#include <string>
#include <vector>

namespace krel {
namespace cli {

int RunCommand(const std::vector<std::string>& args);
int BatchCommand(const std::vector<std::string>& args);
int InspectCommand(const std::vector<std::string>& args);
int BenchCommand(const std::vector<std::string>& args);
int StatusCommand(const std::vector<std::string>& args);

// Prints "krel <command>: <problem>" and a pointer to --help to standard
// error; returns kExitUsage.
int UsageError(const char* command, const std::string& problem);

}  // namespace cli
}  // namespace krel

#endif  // KREL_TOOLS_KREL_COMMANDS_H_
