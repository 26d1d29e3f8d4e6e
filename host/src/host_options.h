// Command line of krel-host: the flags, their defaults and the help text.
//
// Threading: plain functions over plain values. No descriptors involved.
#ifndef KREL_RPC_HOST_HOST_OPTIONS_H_
#define KREL_RPC_HOST_HOST_OPTIONS_H_

#include <sys/types.h>

#include <string>
#include <vector>

namespace krel {
namespace rpc {

struct HostOptions {
  std::vector<std::string> libraries;  // --load, in order; empty: the engine server library
  std::string socketPath;              // --socket; empty: DefaultRpcSocketPath()
  mode_t socketMode = 0660;            // --socket-mode
  int workers = 0;                     // --workers; 0: one per available core
  int maxCallsPerConnection = 64;      // --max-calls
  int replyTimeoutMs = 10000;          // --reply-timeout
};

enum class ParseOutcome {
  kRun,    // options filled in
  kHelp,   // --help: print HostHelpText() and exit 0
  kError,  // `error` holds the one-line message; exit 2
};

ParseOutcome ParseHostArguments(int argc, const char* const* argv, HostOptions* options, std::string* error);

std::string HostHelpText();

}  // namespace rpc
}  // namespace krel

#endif  // KREL_RPC_HOST_HOST_OPTIONS_H_
