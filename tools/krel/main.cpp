// krel: the command-line client of the engine host. See `krel --help`.
#include <iostream>
#include <string>
#include <vector>

#include "check_engine_command.h"
#include "cli_args.h"
#include "commands.h"

#ifndef KREL_VERSION
// Used when the build defines no KREL_VERSION, so that --version still prints a line.
#define KREL_VERSION "unknown"
#endif

namespace {

// One text serves both the help request, on standard output, and usage errors, on standard error.
const char kMainHelp[] =
    "Usage: krel COMMAND [OPTIONS]\n"
    "\n"
    "Talks to a running krel-host over its socket (run, batch and bench also\n"
    "--private-host or --in-process).\n"
    "\n"
    "Commands:\n"
    "  run       init one service, process once (or --repeat N times), destroy;\n"
    "            prints the output Context\n"
    "  batch     one service over every image of a folder, with a summary\n"
    "  bench     load a host like a load generator; throughput and latency\n"
    "  inspect   decode a saved item buffer (no host needed)\n"
    "  status    what the running host is doing: clients, calls, latencies\n"
    "  check-engine  run an engine library through the checklist of its contract\n"
    "            under a private host\n"
    "\n"
    "Every command but check-engine takes --socket PATH (default: $KREL_SOCKET, else the host's\n"
    "default socket, $XDG_RUNTIME_DIR/krel/engine.sock or /tmp/krel-<uid>/engine.sock,\n"
    "/run/krel/engine.sock for root, or the system one when only that exists)\n"
    "and --help (or -h). krel --version prints the version.\n"
    "Exit codes: 0 success, 1 command failure, 2 usage error.\n";

}  // namespace

// Takes the first word as the command and hands the rest to that command's function, whose result
// becomes the exit code.
int main(int argc, char** argv) {
  // The program name is skipped: "krel run --json" gives the words "run" and "--json".
  std::vector<std::string> words(argv + 1, argv + argc);
  if (words.empty()) {
    std::cerr << kMainHelp;
    return krel::cli::kExitUsage;
  }
  const std::string command = words.front();
  // The command functions parse options only, so the command word has to be gone before they see
  // the list; left in, RunCommand would meet "run" as an unexpected argument.
  words.erase(words.begin());
  // Matches the first word only: "krel run --help" goes on to RunCommand, which prints its own
  // text.
  if (command == "--help" || command == "-h" || command == "help") {
    std::cout << kMainHelp;
    return krel::cli::kExitSuccess;
  }
  if (command == "--version") {
    std::cout << "krel " << KREL_VERSION << "\n";
    return krel::cli::kExitSuccess;
  }
  if (command == "status") return krel::cli::StatusCommand(words);
  if (command == "run") return krel::cli::RunCommand(words);
  if (command == "batch") return krel::cli::BatchCommand(words);
  if (command == "bench") return krel::cli::BenchCommand(words);
  if (command == "inspect") return krel::cli::InspectCommand(words);
  if (command == "check-engine") return krel::cli::CheckEngineCommand(words);
  // Reached when no name matched. The message goes to standard error, so a script reading standard
  // output gets nothing.
  std::cerr << "krel: unknown command '" << command << "'\n\n" << kMainHelp;
  return krel::cli::kExitUsage;
}
