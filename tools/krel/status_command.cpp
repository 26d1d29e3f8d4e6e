// krel status: what a running krel-host is doing, from its own admin
// handler (krel_host_admin): clients, calls, latencies, descriptors, memory
// and the libraries loaded.
#include <unistd.h>

#include <iostream>
#include <string>

#include "cli_args.h"
#include "commands.h"
#include "krel/rpc/rpc_client.h"

namespace krel {
namespace cli {

namespace {

// The host's admin handler and its two commands (host/src/host_admin.h).
constexpr char kAdminHandler[] = "krel_host_admin";
// The two numbers are sent to the host as the command of the call, so they have to match what its
// handler expects.
constexpr int kStatusJson = 1;
constexpr int kStatusText = 2;

const char kStatusHelp[] =
    "Usage: krel status [--json] [--socket PATH]\n"
    "\n"
    "Asks the running krel-host what it is doing: version, uptime, workers,\n"
    "each client process (pid, uid, connections, calls in flight, calls served,\n"
    "failures, refusals), per handler and command the calls and their latency\n"
    "percentiles, descriptors, resident memory and the shared libraries loaded.\n"
    "Other users' clients are shown only to root and to the socket's owner.\n"
    "\n"
    "Options:\n"
    "  --json            one JSON object instead of lines\n"
    "  --socket PATH     the host's socket (default: as for every command)\n"
    "  --help, -h        this text\n"
    "\n"
    "Exit codes: 0 success, 1 failure (no host, refused), 2 usage error.\n";

}  // namespace

int StatusCommand(const std::vector<std::string>& args) {
  ParsedArgs parsed;
  Status usage = ParseArgs(args, {{"json", false}, {"socket"}, {"help", false}}, parsed);
  if (!usage.ok()) return UsageError("status", usage.message());
  if (parsed.Has("help")) {
    std::cout << kStatusHelp;
    return kExitSuccess;
  }
  // Checked after --help, so "krel status --help extra" prints the help and succeeds, while "krel
  // status extra" is a usage error.
  if (!parsed.Positionals().empty()) {
    return UsageError("status", "unexpected argument '" + parsed.Positionals()[0] + "'");
  }
  rpc::RpcClient client;
  Status connected = client.Connect(parsed.Get("socket"));
  if (!connected.ok()) {
    std::cerr << "krel status: " << connected.ToString() << "\n";
    return kExitFailure;
  }
  // Two layers can fail here: a status that is not ok means the call itself did not come through,
  // while reply->code below is the host's answer to it.
  StatusOr<rpc::RpcReply> reply = client.Call(kAdminHandler, parsed.Has("json") ? kStatusJson : kStatusText, {});
  if (!reply.ok()) {
    std::cerr << "krel status: " << reply.status().ToString() << "\n";
    return kExitFailure;
  }
  // The text comes back through a passed descriptor, so exactly one handle is required before
  // front() is used.
  if (reply->code != 0 || reply->handles.size() != 1) {
    std::cerr << "krel status: the host answered " << reply->code
              << (reply->code == -1 ? " (this host has no status handler)" : "") << "\n";
    return kExitFailure;
  }
  const rpc::ReceivedHandle& region = reply->handles.front();
  std::string text(region.size, '\0');
  size_t done = 0;
  while (done < text.size()) {
    // pread takes its own offset, so the result does not depend on where the descriptor's file
    // position was left. It may return fewer bytes than asked: with 10000 wanted and 4096 read,
    // the next round asks for 5904 at offset 4096.
    const ssize_t n = pread(region.fd.get(), &text[done], text.size() - done, static_cast<off_t>(done));
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  // Drops the unread tail, which would otherwise print as NUL bytes.
  text.resize(done);
  std::cout << text;
  return kExitSuccess;
}

}  // namespace cli
}  // namespace krel
