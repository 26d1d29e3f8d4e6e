/*
 * Turns a command's words into options and positionals and checks the values they carry. ParseArgs
 * matches the words against the command's OptionSpec list and fills a ParsedArgs, which Get and
 * GetAll read; the other parsers then convert single values. ParseArgs and ParseKeyValues explain
 * a bad word in a kInvalidArgument status, while the number parsers return false and leave their
 * output untouched.
 */
#include "cli_args.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <utility>

namespace krel {
namespace cli {

// The last value wins. A flag has an entry with no values, so it yields the fallback.
std::string ParsedArgs::Get(const std::string& name, const std::string& fallback) const {
  auto it = values_.find(name);
  if (it == values_.end() || it->second.empty()) return fallback;
  return it->second.back();
}

std::vector<std::string> ParsedArgs::GetAll(const std::string& name) const {
  auto it = values_.find(name);
  return it == values_.end() ? std::vector<std::string>{} : it->second;
}

namespace {

Status Usage(std::string text) { return Status(StatusCode::kInvalidArgument, std::move(text)); }

}  // namespace

Status ParseArgs(const std::vector<std::string>& args, const std::vector<OptionSpec>& specs, ParsedArgs& parsed) {
  bool optionsEnded = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& word = args[i];
    // -h is --help wherever --help is known.
    if (!optionsEnded && word == "-h") {
      bool helps = false;
      for (const OptionSpec& candidate : specs) helps = helps || (candidate.name == "help" && !candidate.takesValue);
      if (helps) {
        // operator[] alone creates the empty entry that marks the flag as given.
        parsed.values_["help"];
        continue;
      }
    }
    // A lone "-" is a positional, but "-5" is refused unless it follows "--".
    if (optionsEnded || word.size() < 2 || word.compare(0, 2, "--") != 0) {
      if (!optionsEnded && word.size() > 1 && word[0] == '-' && word != "-") {
        return Usage("unknown option '" + word + "'");
      }
      parsed.positionals_.push_back(word);
      continue;
    }
    if (word == "--") {
      optionsEnded = true;
      continue;
    }
    std::string name = word.substr(2);
    std::optional<std::string> inlineValue;
    // Only the first '=' splits, so --config=a=b gives config the value a=b.
    size_t equals = name.find('=');
    if (equals != std::string::npos) {
      inlineValue = name.substr(equals + 1);
      name.resize(equals);
    }
    const OptionSpec* spec = nullptr;
    for (const OptionSpec& candidate : specs) {
      if (candidate.name == name) spec = &candidate;
    }
    if (spec == nullptr) return Usage("unknown option '--" + name + "'");
    if (!spec->repeatable && parsed.values_.count(name) != 0) return Usage("option '--" + name + "' given twice");
    std::vector<std::string>& slot = parsed.values_[name];
    if (!spec->takesValue) {
      if (inlineValue) return Usage("option '--" + name + "' takes no value");
      continue;
    }
    if (inlineValue) {
      slot.push_back(*inlineValue);
    } else if (i + 1 < args.size()) {
      // The next word is taken whatever it looks like: --lib --json makes "--json" the library.
      slot.push_back(args[++i]);
    } else {
      return Usage("option '--" + name + "' needs a value");
    }
  }
  return Status();
}

// "k=" gives an empty value, "=v" is refused, and a repeated key keeps its last value.
Status ParseKeyValues(const std::vector<std::string>& words, const char* option, Context& context) {
  for (const std::string& word : words) {
    size_t equals = word.find('=');
    if (equals == std::string::npos || equals == 0) {
      return Usage(std::string("--") + option + " needs key=value, got '" + word + "'");
    }
    context.paramMap[word.substr(0, equals)] = word.substr(equals + 1);
  }
  return Status();
}

bool ParseInteger(const std::string& text, long long minimum, long long maximum, long long& value) {
  if (text.empty() || text.size() > 19) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    // strtoll alone would also accept leading spaces and a plus sign.
    if ((text[i] < '0' || text[i] > '9') && !(i == 0 && text[i] == '-' && text.size() > 1)) return false;
  }
  // Cleared because strtoll sets errno only on failure; nineteen nines, for instance, overflow.
  errno = 0;
  char* end = nullptr;
  long long parsed = std::strtoll(text.c_str(), &end, 10);
  if (errno != 0 || end != text.c_str() + text.size() || parsed < minimum || parsed > maximum) return false;
  value = parsed;
  return true;
}

bool ParsePositiveSeconds(const std::string& text, double& seconds) {
  if (text.empty() || text.size() > 32) return false;
  for (char c : text) {
    // Keeps out signs, exponents, "inf" and "nan". "1.2.3" passes here, but strtod stops at the
    // second point and the end check refuses it.
    if ((c < '0' || c > '9') && c != '.') return false;
  }
  errno = 0;
  char* end = nullptr;
  double parsed = std::strtod(text.c_str(), &end);
  if (errno != 0 || end != text.c_str() + text.size() || !std::isfinite(parsed) || parsed <= 0) return false;
  seconds = parsed;
  return true;
}

}  // namespace cli
}  // namespace krel
