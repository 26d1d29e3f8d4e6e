// krel inspect FILE [--as LAYOUT]: prints the item buffer in FILE for people.
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>

#include "buffer_decoder.h"
#include "cli_args.h"
#include "commands.h"

namespace krel {
namespace cli {

namespace {

// Regions are at most 4 GiB; a dump that large is not read whole for a look.
constexpr uint64_t kMaxInspectBytes = 256u << 20;

// The layout names listed here are plain text, while InspectCommand accepts whatever
// InspectLayouts() returns, so a layout added or renamed there needs its line changed here too.
const char kInspectHelp[] =
    "Usage: krel inspect FILE [--as LAYOUT] [--socket PATH]\n"
    "\n"
    "Decodes an item buffer (the bytes of a request or reply region, or a\n"
    "tensor description string) saved in FILE, with every Context inside an\n"
    "item decoded. When the bytes do not decode, prints the reader's error\n"
    "text and exits with 1. Use it to check what a client in another language\n"
    "writes. The layouts and every record are written down in\n"
    "docs/protocol.md.\n"
    "\n"
    "Options:\n"
    "  --as LAYOUT   read with a known item list instead of guessing, so an\n"
    "                error reads as the engine server would log it:\n"
    "                  auto (default)     walk the length fields\n"
    "                  init-request       serviceId, serviceType, dllPath, cfgPara\n"
    "                  listener-request   serviceId, serviceType, dllPath\n"
    "                  process-request    fixedSizeInfo, inPara\n"
    "                  id-request         serviceId (de-init, destroy)\n"
    "                  id-reply           serviceId\n"
    "                  context-reply      outPara\n"
    "                  failure-reply      failure (a failed command's reason)\n"
    "                  description        tensorNum, tensorInfo\n"
    "                  context            a bare Context encoding\n"
    "  --socket PATH accepted like every krel command; inspect needs no host\n"
    "  --help        this text\n"
    "\n"
    "Exit codes: 0 decoded, 1 not decodable or unreadable, 2 usage error.\n";

}  // namespace

// Works in two stages: everything wrong with the command line returns 2 before the file is
// touched, and from stat onwards each failure returns 1.
int InspectCommand(const std::vector<std::string>& args) {
  ParsedArgs parsed;
  // "socket" is declared only so that the parser accepts it; its value is never read. The false
  // makes "help" a flag that takes no value.
  Status usage = ParseArgs(args, {{"as"}, {"socket"}, {"help", false}}, parsed);
  if (!usage.ok()) return UsageError("inspect", usage.message());
  // Tested ahead of the FILE count, so "krel inspect --help" works without a FILE; an unknown
  // option beside it is still a usage error.
  if (parsed.Has("help")) {
    std::cout << kInspectHelp;
    return kExitSuccess;
  }
  if (parsed.Positionals().size() != 1) return UsageError("inspect", "needs exactly one FILE");
  const std::string layout = parsed.Get("as", "auto");
  bool known = false;
  for (const std::string& name : InspectLayouts()) known = known || name == layout;
  if (!known) return UsageError("inspect", "unknown layout '" + layout + "'");

  const std::string& path = parsed.Positionals()[0];
  // The keyword struct is required, since stat also names the function called next.
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) {
    std::cerr << "krel inspect: " << path << ": " << std::strerror(errno) << "\n";
    return kExitFailure;
  }
  // The size test means something only for a regular file: a pipe or device can deliver more than
  // st_size says. The limit is inclusive, so 268435456 bytes pass and one more is refused.
  if (!S_ISREG(info.st_mode) || static_cast<uint64_t>(info.st_size) > kMaxInspectBytes) {
    std::cerr << "krel inspect: " << path << ": not a regular file of at most " << kMaxInspectBytes << " bytes\n";
    return kExitFailure;
  }
  std::ifstream file(path, std::ios::binary);
  // The extra parentheses around the first argument keep this from being parsed as a function
  // declaration.
  std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  // Also catches a failed open, which sets failbit but not eofbit and leaves bytes empty. An empty
  // file that opens keeps the stream good and goes on to the decoder.
  if (!file.good() && !file.eof()) {
    std::cerr << "krel inspect: " << path << ": read failed\n";
    return kExitFailure;
  }
  std::string error;
  // The reader's error goes to standard output, the stream the decoder is given, so redirected
  // output holds both.
  if (!InspectBuffer(bytes, layout, std::cout, error)) {
    std::cout << "error: " << error << "\n";
    return kExitFailure;
  }
  return kExitSuccess;
}

}  // namespace cli
}  // namespace krel
