/*
 * Reads the options that describe a service, holds one live service for a command, and formats
 * Contexts for output. Session::Open connects and initialises, and the Session then owns both the
 * client and the service id. An id of 0 means there is nothing left to destroy; moving and closing
 * both set it, so one Destroy call is made per service. WithDescriptions prepares the parameters
 * of a process call, and PrintContext writes its result as text or JSON.
 */
#include "session.h"

#include <climits>
#include <cstdlib>
#include <iostream>
#include <utility>

#include "buffer_decoder.h"

namespace krel {
namespace cli {

const char kServiceOptionsHelp[] =
    "  --lib PATH        engine library the host loads (a relative path is made\n"
    "                    absolute here, since the host resolves it itself)\n"
    "  --type TYPE       service type (the engine's creator is Create_TYPE)\n"
    "  --config K=V      an entry of the initialisation Context; repeatable\n"
    "  --param K=V       an entry of the process Context; repeatable\n"
    "  --socket PATH     the host's socket (default: $XDG_RUNTIME_DIR/krel/engine.sock,\n"
    "                    or /tmp/krel-<uid>/engine.sock without XDG_RUNTIME_DIR)\n";

std::vector<OptionSpec> ServiceOptionSpecs() {
  std::vector<OptionSpec> options = {{"lib"}, {"type"}, {"config", true, true}, {"param", true, true}, {"socket"}};
  for (const OptionSpec& option : TransportOptions()) options.push_back(option);
  return options;
}

// Stops at the first error, and options may be partly filled by then, so callers must not use it
// after a failure.
Status ReadServiceOptions(const ParsedArgs& parsed, ServiceOptions& options) {
  if (!parsed.Has("lib")) return Status(StatusCode::kInvalidArgument, "--lib PATH is required");
  if (!parsed.Has("type")) return Status(StatusCode::kInvalidArgument, "--type TYPE is required");
  options.libraryPath = HostVisiblePath(parsed.Get("lib"));
  options.type = parsed.Get("type");
  // Has only shows that the option was given; its value can still be empty.
  if (options.type.empty()) return Status(StatusCode::kInvalidArgument, "--type needs a non-empty TYPE");
  options.socketPath = parsed.Get("socket");
  Status transport = ReadTransport(parsed, options.transport);
  if (!transport.ok()) return transport;
  Status config = ParseKeyValues(parsed.GetAll("config"), "config", options.configuration);
  if (!config.ok()) return config;
  return ParseKeyValues(parsed.GetAll("param"), "param", options.parameters);
}

// The host may run in another working directory, where a relative path would name a different
// file. An empty or absolute path is returned unchanged.
std::string HostVisiblePath(const std::string& path) {
  if (path.empty() || path[0] == '/') return path;
  char resolved[PATH_MAX];
  // realpath also resolves symbolic links and ".." parts, so the result can differ from the
  // directory name joined to the path.
  if (::realpath(path.c_str(), resolved) != nullptr) return resolved;
  return path;  // the host's loader reports a path that does not exist
}

StatusOr<Session> Session::Open(const ServiceOptions& options) {
  StatusOr<client::EngineClient> connected = ConnectService(options.transport, options.socketPath);
  if (!connected.ok()) return connected.status();
  client::EngineClient engineClient = std::move(connected).value();
  StatusOr<client::ServiceId> id = engineClient.Init(options.type, options.libraryPath, options.configuration);
  // No Session exists yet, so nothing is destroyed; the client goes out of scope here.
  if (!id.ok()) return id.status();
  return Session(std::move(engineClient), id.value());
}

// Zeroing the source's id leaves this object as the only one that destroys the service.
Session::Session(Session&& other) noexcept : client_(std::move(other.client_)), id_(std::exchange(other.id_, 0)) {}

// A destructor cannot return the failure, so it is printed. Callers that need it for their exit
// code call Close first.
Session::~Session() {
  Status closed = Close();
  if (!closed.ok()) std::cerr << "krel: " << closed.ToString() << "\n";
}

Status Session::Close() {
  if (id_ == 0) return Status();
  // The id is cleared before the call, so a failed Destroy is reported once and not tried again by
  // the destructor.
  client::ServiceId id = std::exchange(id_, 0);
  return client_.Destroy(id);
}

StatusOr<Context> WithDescriptions(const Context& parameters, const std::vector<client::ImageTensor>& inputs,
                                   const client::ImageTensor* output) {
  // Works on a copy, so the caller's parameters stay as the user gave them.
  Context context = parameters;
  if (!inputs.empty()) {
    std::vector<ImageBufferSerializeInfo> records;
    for (const client::ImageTensor& input : inputs) records.push_back(input.record);
    StatusOr<std::string> description = client::BuildImageDescription(records);
    if (!description.ok()) return description.status();
    // Replaces a --param entry with the same key: the description has to match the images actually
    // passed.
    context.paramMap[client::kInputDescriptionKey] = std::move(description).value();
  }
  if (output != nullptr) context.paramMap[client::kOutputDescriptionKey] = output->description;
  return context;
}

std::string JsonString(const std::string& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string text = "\"";
  for (char c : bytes) {
    // char may be signed; without the cast a byte such as 0xE9 could be negative and would give
    // wrong digits below.
    auto u = static_cast<unsigned char>(c);
    switch (c) {
      case '"':
        text += "\\\"";
        break;
      case '\\':
        text += "\\\\";
        break;
      case '\n':
        text += "\\n";
        break;
      case '\t':
        text += "\\t";
        break;
      default:
        if (u < 0x20 || u > 0x7E) {
          // Each byte stands for itself (as Latin-1), so the output is always
          // valid JSON whatever the engine put in the value.
          text += "\\u00";
          text += kDigits[u >> 4];
          text += kDigits[u & 0xF];
        } else {
          text += c;
        }
    }
  }
  return text + "\"";
}

std::string ContextJson(const Context& context) {
  std::string text = "{";
  for (const auto& entry : context.paramMap) {
    // The text holds only the opening brace before the first entry, so no comma is written there.
    // An empty Context gives "{}".
    if (text.size() > 1) text += ", ";
    text += JsonString(entry.first) + ": " + JsonString(entry.second);
  }
  return text + "}";
}

std::string Readable(const std::string& bytes) {
  for (char c : bytes) {
    auto u = static_cast<unsigned char>(c);
    // One byte outside printable ASCII quotes the whole string, line breaks included, which keeps
    // each entry on one line of output.
    if (u < 0x20 || u > 0x7E) return QuoteBytes(bytes);
  }
  return bytes;
}

void PrintContext(const Context& context, bool json, std::ostream& out) {
  if (json) {
    out << ContextJson(context) << "\n";
    return;
  }
  for (const auto& entry : context.paramMap) out << Readable(entry.first) << ": " << Readable(entry.second) << "\n";
}

}  // namespace cli
}  // namespace krel
