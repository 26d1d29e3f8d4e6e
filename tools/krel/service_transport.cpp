/*
 * Turns the transport options into a working client of the engine server. ReadTransport picks one
 * of three transports, ServiceHost::Prepare checks the engine library and starts a private host if
 * that was chosen, and ConnectService then opens a client over the result. The socket path links
 * the last two: Prepare overwrites the caller's string with the private host's socket, and that
 * string must be the one passed to ConnectService. The ServiceHost has to outlive the clients of a
 * private host, because destroying it stops the process they talk to.
 */
#include "service_transport.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iostream>

#include "in_process_client.h"
#include "krel/platform/unique_fd.h"
#include "tool_paths.h"

namespace krel {
namespace cli {

const char kTransportOptionsHelp[] =
    "  --private-host    start a krel-host of its own on a private socket for this\n"
    "                    command and stop it afterwards (a rebuilt engine is always\n"
    "                    loaded fresh; the host's failures show on stderr)\n"
    "  --in-process      no host: load the engine server library into krel and call\n"
    "                    its handler directly (gdb --args krel run --in-process ...\n"
    "                    stops inside the engine)\n";

std::vector<OptionSpec> TransportOptions() { return {{"in-process", false}, {"private-host", false}}; }

// Counts the options instead of testing pairs: --socket with --in-process gives 2 and is refused.
// On that error transport keeps its old value.
Status ReadTransport(const ParsedArgs& parsed, Transport& transport) {
  const int named = (parsed.Has("in-process") ? 1 : 0) + (parsed.Has("private-host") ? 1 : 0) +
                    (parsed.Has("socket") ? 1 : 0);
  if (named > 1) {
    return Status(StatusCode::kInvalidArgument, "--socket, --private-host and --in-process exclude each other");
  }
  // At most one option is present here, so the order of the tests does not matter. kSocket stands
  // both for an explicit --socket and for no option at all.
  transport = parsed.Has("in-process")     ? Transport::kInProcess
              : parsed.Has("private-host") ? Transport::kPrivateHost
                                           : Transport::kSocket;
  return Status();
}

Status CheckEngineLibrary(const std::string& path) {
  // Opened, not only stat'ed: what counts is whether it can be read. A FIFO
  // must not block the check.
  UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!file.valid()) {
    // Saved at once, since building the message may make calls that change errno.
    const int error = errno;
    return Status(error == ENOENT ? StatusCode::kNotFound : StatusCode::kInvalidArgument,
                  "--lib " + path + ": " + std::strerror(error), error);
  }
  struct stat info {};
  // Asks about the open descriptor, so the answer concerns the very file that was opened. A
  // directory also opens read-only without error; S_ISREG is what turns it away.
  if (::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
    return Status(StatusCode::kInvalidArgument, "--lib " + path + ": not a regular file");
  }
  return Status();
}

StatusOr<ServiceHost> ServiceHost::Prepare(Transport transport, const std::string& libraryPath,
                                           std::string& socketPath) {
  // Comes first for every transport, so a mistyped --lib is reported without starting a host.
  Status library = CheckEngineLibrary(libraryPath);
  if (!library.ok()) return library;
  ServiceHost prepared;
  if (transport == Transport::kInProcess) {
    // As a private host does: the engine server's failures and warnings on
    // stderr, not its info and per-call lines, unless the user chose a
    // level. Set here, while the command has one thread, before the server
    // library loads.
    ::setenv("KREL_LOG_LEVEL", "warning", 0);
  }
  if (transport == Transport::kPrivateHost) {
    StatusOr<std::unique_ptr<PrivateHost>> host = PrivateHost::Start(HostExecutablePath());
    if (!host.ok()) return host.status();
    prepared.host_ = std::move(host).value();
    // Written only once the host accepts connections; on a failed start, and for the other
    // transports, the caller's path stays as it was.
    socketPath = prepared.host_->SocketPath();
  }
  return prepared;
}

ServiceHost::~ServiceHost() {
  // Null for the other two transports and for a moved-from object, so moving a ServiceHost does
  // not stop the host.
  if (host_ == nullptr) return;
  const int status = host_->Stop();
  // A destructor cannot return the status, so it is printed. A host that dies of the SIGTERM
  // itself, instead of handling it and exiting with 0, shows up as 143 (128 + 15).
  if (status != 0) std::cerr << "krel: the private host ended with status " << status << "\n";
}

StatusOr<client::EngineClient> ConnectService(Transport transport, const std::string& socketPath) {
  if (transport != Transport::kInProcess) {
    client::EngineClientOptions connection;
    connection.socketPath = socketPath;
    return client::EngineClient::Connect(connection);
  }
  // The socket path plays no part in process. The library opened here is the engine server, not
  // the engine library that Prepare checked.
  const std::string library = EngineServerLibraryPath();
  StatusOr<std::unique_ptr<client::EngineTransport>> opened = OpenInProcessTransport(library);
  if (!opened.ok()) return opened.status();
  return client::EngineClient::Over(std::move(opened).value(), "in process: " + library);
}

}  // namespace cli
}  // namespace krel
