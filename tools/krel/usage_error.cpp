/*
 * Prints the problem and a pointer to the command's --help on standard error, then returns
 * kExitUsage.
 */
#include <iostream>

#include "cli_args.h"
#include "commands.h"

namespace krel {
namespace cli {

int UsageError(const char* command, const std::string& problem) {
  std::cerr << "krel " << command << ": " << problem << "\n"
            << "Try 'krel " << command << " --help'.\n";
  return kExitUsage;
}

}  // namespace cli
}  // namespace krel
