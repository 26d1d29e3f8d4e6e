// How run, batch and bench reach the engine server: through a running host
// (--socket or the default), a throwaway host of their own (--private-host,
// private_host.h), or no host at all (--in-process, in_process_client.h).
// Also the checks every one of them makes before it connects: --lib must be
// a readable regular file.
//
// Threading: ServiceHost belongs to the command's thread; ConnectService may
// be called from the command's workers at once. Ownership: a ServiceHost owns
// the private host it started (stopped when it goes); the clients it makes
// own their transports.
#ifndef KREL_TOOLS_KREL_SERVICE_TRANSPORT_H_
#define KREL_TOOLS_KREL_SERVICE_TRANSPORT_H_

#include <memory>
#include <string>
#include <vector>

#include "cli_args.h"
#include "krel/client/engine_client.h"
#include "krel/platform/status.h"
#include "private_host.h"

namespace krel {
namespace cli {

enum class Transport {
  kSocket,       // a running host
  kPrivateHost,  // a host started for this invocation
  kInProcess,    // the engine server loaded into krel
};

// --in-process and --private-host, for ParseArgs.
std::vector<OptionSpec> TransportOptions();
extern const char kTransportOptionsHelp[];

// Which transport the words ask for; a usage error (kInvalidArgument) when
// two are named (--socket counts as one).
Status ReadTransport(const ParsedArgs& parsed, Transport& transport);

// Whether `path` names a regular file this process can read: kNotFound or
// kInvalidArgument with "PATH: reason" otherwise.
Status CheckEngineLibrary(const std::string& path);

// What a command holds while its services live.
class ServiceHost {
 public:
  // Checks the library, then starts the private host when asked to (its
  // socket replaces `socketPath`). Call it while the command has one thread:
  // for --in-process it sets KREL_LOG_LEVEL=warning when unset.
  static StatusOr<ServiceHost> Prepare(Transport transport, const std::string& libraryPath, std::string& socketPath);
  ServiceHost(ServiceHost&&) noexcept = default;
  ServiceHost& operator=(ServiceHost&&) noexcept = default;
  ~ServiceHost();

 private:
  ServiceHost() = default;
  std::unique_ptr<PrivateHost> host_;
};

// A client of the engine server over `transport`: a connection to
// `socketPath` (empty: the default) or an in-process transport.
StatusOr<client::EngineClient> ConnectService(Transport transport, const std::string& socketPath);

}  // namespace cli
}  // namespace krel

#endif  // KREL_TOOLS_KREL_SERVICE_TRANSPORT_H_
