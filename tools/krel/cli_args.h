// A small command-line parser for the krel subcommands: long options only
// (and -h, which is --help wherever a "help" flag is known),
// "--name value" or "--name=value", flags without a value, options that may
// repeat, and positional arguments. Anything it does not know is a usage
// error, reported as a kInvalidArgument Status whose message the subcommand
// prints with its usage.
//
// Plain values; not synchronised; owns no descriptors.
#ifndef KREL_TOOLS_KREL_CLI_ARGS_H_
#define KREL_TOOLS_KREL_CLI_ARGS_H_

#include <map>
#include <string>
#include <vector>

#include "krel/context.h"
#include "krel/platform/status.h"

namespace krel {
namespace cli {

// Exit codes of every subcommand.
enum ExitCode : int {
  kExitSuccess = 0,
  kExitFailure = 1,  // the command ran and failed (host, engine, files)
  kExitUsage = 2,    // the command line is wrong
};

struct OptionSpec {
  std::string name;         // without the leading "--"
  bool takesValue = true;   // false: a flag
  bool repeatable = false;  // may be given more than once
};

class ParsedArgs {
 public:
  bool Has(const std::string& name) const { return values_.count(name) != 0; }
  // The (last) value of `name`, or `fallback`.
  std::string Get(const std::string& name, const std::string& fallback = "") const;
  // Every value of a repeatable option, in command-line order.
  std::vector<std::string> GetAll(const std::string& name) const;
  const std::vector<std::string>& Positionals() const { return positionals_; }

 private:
  friend Status ParseArgs(const std::vector<std::string>&, const std::vector<OptionSpec>&, ParsedArgs&);
  std::map<std::string, std::vector<std::string>> values_;
  std::vector<std::string> positionals_;
};

// Parses `args` (the words after the subcommand). A usage error comes back
// as kInvalidArgument with its text as the message. "--" ends the options.
Status ParseArgs(const std::vector<std::string>& args, const std::vector<OptionSpec>& specs, ParsedArgs& parsed);

// "k=v" words into `context` (a later key wins). A word without '=' or with
// an empty key is a usage error (kInvalidArgument, its text as the message).
Status ParseKeyValues(const std::vector<std::string>& words, const char* option, Context& context);

// A whole decimal number in [minimum, maximum]; false otherwise.
bool ParseInteger(const std::string& text, long long minimum, long long maximum, long long& value);
// A finite decimal number > 0; false otherwise.
bool ParsePositiveSeconds(const std::string& text, double& seconds);

}  // namespace cli
}  // namespace krel

#endif  // KREL_TOOLS_KREL_CLI_ARGS_H_
