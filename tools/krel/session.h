// What run, batch and bench share: the options that name a service (--lib,
// --type, --config, --param, --socket), one engine service's life on a
// connection, and printing an output Context.
//
// Threading: a Session belongs to one thread at a time, or is shared by
// threads that only call Process (EngineClient allows that). Ownership: the
// session owns its connection and destroys its service when it goes.
#ifndef KREL_TOOLS_KREL_SESSION_H_
#define KREL_TOOLS_KREL_SESSION_H_

#include <ostream>
#include <string>
#include <vector>

#include "cli_args.h"
#include "krel/client/engine_client.h"
#include "krel/client/tensor_regions.h"
#include "krel/context.h"
#include "krel/platform/status.h"
#include "service_transport.h"

namespace krel {
namespace cli {

// The service options (the transport's too), for ParseArgs.
std::vector<OptionSpec> ServiceOptionSpecs();

// The help lines of the service options (kTransportOptionsHelp has the
// transport's).
extern const char kServiceOptionsHelp[];

struct ServiceOptions {
  std::string socketPath;  // empty: the host's default
  Transport transport = Transport::kSocket;
  std::string libraryPath;
  std::string type;
  Context configuration;
  Context parameters;
};

// Reads the service options out of `parsed`; a usage error comes back as
// kInvalidArgument with its text as the message.
Status ReadServiceOptions(const ParsedArgs& parsed, ServiceOptions& options);

// An absolute form of a relative library path: the host resolves it from
// its own working directory, which is not ours.
std::string HostVisiblePath(const std::string& path);

// One service on its own connection: connected and initialised by Open,
// destroyed by the destructor (its failure is reported on standard error).
class Session {
 public:
  static StatusOr<Session> Open(const ServiceOptions& options);
  ~Session();
  Session(Session&& other) noexcept;
  Session& operator=(Session&&) = delete;
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  client::EngineClient& Client() { return client_; }
  client::ServiceId Id() const { return id_; }

  // Destroys the service now; later calls and the destructor do nothing.
  Status Close();

 private:
  Session(client::EngineClient client, client::ServiceId id) : client_(std::move(client)), id_(id) {}
  client::EngineClient client_;
  client::ServiceId id_ = 0;
};

// `parameters` plus the descriptions of `inputs` and `output` under the
// SDK's keys (an input description holds one record per input).
StatusOr<Context> WithDescriptions(const Context& parameters, const std::vector<client::ImageTensor>& inputs,
                                   const client::ImageTensor* output);

// `bytes` as is when it is printable ASCII, else quoted and escaped.
std::string Readable(const std::string& bytes);
// "key: value" lines (keys and values with bytes that are not printable ASCII are
// quoted and escaped), or one JSON object.
void PrintContext(const Context& context, bool json, std::ostream& out);
// One JSON object of the Context's entries, without a line end.
std::string ContextJson(const Context& context);
// A JSON string literal of `bytes` (bytes above 0x7E as \u00XX).
std::string JsonString(const std::string& bytes);

}  // namespace cli
}  // namespace krel

#endif  // KREL_TOOLS_KREL_SESSION_H_
