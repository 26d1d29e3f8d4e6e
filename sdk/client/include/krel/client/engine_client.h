// EngineClient: a client's session with the engine server inside a running
// krel-host, over one connection of the host transport. It builds the request
// regions of the five commands (init, process, de-init, register listener,
// destroy), sends them to the handler "engine_rpc_handle" and reads the
// replies.
//
//   StatusOr<EngineClient> client = EngineClient::Connect();
//   StatusOr<ServiceId> id = client->Init("FaceDetect", "/path/libkrel_face_detect.so", {});
//   StatusOr<Context> out = client->Process(*id, params, {image.region});
//   client->Destroy(*id).IgnoreError();
//
// Services belong to this process (the host knows it by the kernel's pid, not
// by connection): every connection of the process sees them, and the host
// drops them all when the process's last connection closes. Destroy what you
// no longer need; a long-lived process that only creates leaks services.
//
// Events. RegisterListener hands the host a listener bound to this connection
// and sets `callback` for it, then asks the service's engine to take that
// listener. The engine server keeps one listener per process, the first one
// it is given, for the life of the process: register from one connection
// only. Events carry no service id. The callback runs on the transport's
// event thread, one event at a time in arrival order, and may call this
// client; the regions it receives are its own (closed when it drops them).
//
// Failures come back by value as krel::Status (client_result.h): kHostUnreachable,
// kTimeout, kHostRefused with the host's negative code, kCommandFailed with
// the command's result when the server or the engine said no (reason() and
// the message say why), kBadReply when a successful reply cannot be read,
// kInvalidArgument when a request cannot be built.
//
// Threading: every operation may be called from any number of threads at
// once; calls on one connection run concurrently in the host. Connect, moves
// and destruction are the owner's and must not race with calls.
// Ownership: the client owns its connection and its request regions: it
// keeps up to 8 of 4 KiB and writes each request into a free one, which goes
// back for the next call once its call was answered; one whose call had no
// answer (a timeout, a lost host) is closed, since the host may still read
// it, and a larger request gets a region of its own, closed after the call
// (sdk/client/README.md, "What a call costs"). All of them close with the
// client. Regions passed as inputs and outputs are only lent for the call:
// the transport sends duplicates, and engines write output results straight
// into them.
#ifndef KREL_CLIENT_ENGINE_CLIENT_H_
#define KREL_CLIENT_ENGINE_CLIENT_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "krel/client/client_export.h"
#include "krel/client/client_result.h"
#include "krel/client/engine_transport.h"
#include "krel/client/shared_region.h"
#include "krel/context.h"
#include "krel/rpc/rpc_client.h"

namespace krel {
namespace client {

using ServiceId = uint64_t;

class RequestRegions;

// Regions lent to one Process call, in tensor order.
using RegionList = std::vector<std::reference_wrapper<const SharedRegion>>;

// One event: the engine's event code and the regions that came with it.
using EventCallback = std::function<void(int32_t code, std::vector<rpc::ReceivedHandle>& regions)>;

struct EngineClientOptions {
  // Empty: KREL_SOCKET, else the user's default socket, else the system
  // socket when only that exists (rpc::ClientRpcSocketPath()).
  std::string socketPath;
  // How long one command may take in the host before the call gives up.
  std::chrono::milliseconds callTimeout = rpc::RpcClient::kDefaultTimeout;
};

class KREL_CLIENT_EXPORT EngineClient {
 public:
  // Connects. kHostUnreachable when nothing listens at the socket; the
  // message is "connect: " and the transport's text (what the kernel said,
  // the path, and for a missing socket whether krel-host runs).
  static StatusOr<EngineClient> Connect(const EngineClientOptions& options = EngineClientOptions());
  // A client over another transport (engine_transport.h); `name` stands for
  // the socket path in SocketPath() and in messages. Null `transport` gives
  // a client whose calls fail with kHostUnreachable.
  static EngineClient Over(std::unique_ptr<EngineTransport> transport, std::string name,
                           std::chrono::milliseconds callTimeout = rpc::RpcClient::kDefaultTimeout);

  ~EngineClient();
  EngineClient(EngineClient&& other) noexcept;
  EngineClient& operator=(EngineClient&& other) noexcept;
  EngineClient(const EngineClient&) = delete;
  EngineClient& operator=(const EngineClient&) = delete;

  // The socket this client talks to.
  const std::string& SocketPath() const { return socketPath_; }
  // Whether the connection is still up.
  bool Connected() const;

  // Creates a service of `type` from the engine library at `dllPath` (the
  // host opens it, so the path is the host's view of the file system) and
  // runs the engine's Init with `configuration`. Returns the new id.
  StatusOr<ServiceId> Init(const std::string& type, const std::string& dllPath, const Context& configuration);
  // Runs the engine's Init again on an existing service.
  Status Reinit(ServiceId id, const Context& configuration);
  // Runs the engine's Process with `parameters`, the input regions and the
  // output regions; returns the engine's output Context. At most 252 regions
  // in all.
  StatusOr<Context> Process(ServiceId id, const Context& parameters, const RegionList& inputs = RegionList(),
                            const RegionList& outputs = RegionList());
  // Runs the engine's Deinit; the service stays and may be initialised again.
  Status Deinit(ServiceId id);
  // Sets `callback` for this connection's events (see above) and hands the
  // listener to the service `id`.
  Status RegisterListener(ServiceId id, EventCallback callback);
  // The same for a new service of `type`, created without running its Init;
  // returns its id.
  StatusOr<ServiceId> RegisterListener(const std::string& type, const std::string& dllPath, EventCallback callback);
  // Removes the service. No engine operation runs; the engine's adapter goes
  // when the last command still using it has returned.
  Status Destroy(ServiceId id);

 private:
  EngineClient(std::unique_ptr<EngineTransport> rpc, std::string socketPath, std::chrono::milliseconds timeout);

  // Sends one command: `request` (its item buffer) in a request region as
  // the first of `handles`, whose first entry is left for it, the rest
  // after it; `replies` receives the reply regions.
  Status Call(int32_t command, const char* what, const std::string& request, std::vector<rpc::RpcHandle>& handles,
              std::vector<rpc::ReceivedHandle>& replies);
  Status EnsureListener(EventCallback callback);
  StatusOr<ServiceId> InitOrRegister(int32_t command, const char* what, ServiceId id, const std::string& type,
                                     const std::string& dllPath, const Context* configuration);

  std::unique_ptr<EngineTransport> rpc_;
  std::string socketPath_;
  std::chrono::milliseconds timeout_;
  // The kept request regions (src/request_regions.h).
  std::unique_ptr<RequestRegions> requests_;
};

}  // namespace client
}  // namespace krel

#endif  // KREL_CLIENT_ENGINE_CLIENT_H_
