// RpcClient: a client's connection to the host daemon (krel-host). It sends
// CALL and SET_LISTENER records and waits for their answers, and delivers the
// host's EVENT records to the callbacks registered with SetListener.
//
// Threading: Call and SetListener may be used from any number of threads at
// once; each waits for its own answer, matched by callId. One thread at a
// time reads the connection, so records are taken in the order they came: a
// waiting caller while no other thread reads (its answer then needs no
// hand-off between threads), else the client's receiving thread, which takes
// the connection back once no call has been made for 2 ms (events that
// come while no call waits). A caller that reads first looks for its
// answer without blocking for a while, as long as that pays (KREL_SPIN_US,
// krel/rpc/spin_wait.h); the receiving thread never spins. Event callbacks
// run on a second thread of the client, one at a time and in arrival order,
// so a callback may itself use Call. Connect, Close and the destructor belong to
// the owner: they must not race with each other, and must not be called from
// an event callback (they wait for the callback thread). Calls still waiting
// when Close runs fail with kHostUnreachable, "not connected".
//
// Failures (krel/platform/status.h). A Status says how the transport did;
// the handler's own answer code is not a transport failure and comes back in
// the value. The messages are fixed texts:
//   kHostUnreachable  "not connected" (no Connect yet, or Close), "the host
//                     has gone", or "could not connect to the host: " and
//                     what the kernel said (strerror, also in detail()),
//                     then "; is krel-host running? (socket PATH)" when the
//                     socket is missing or nobody listens on it, ": PATH is
//                     not a socket" for another kind of file, else
//                     " (socket PATH)"; for EACCES or EPERM instead
//                     "permission denied on PATH", then ": is this user in
//                     group G?" when the directory (or the socket) that
//                     denies it would let the members of its group G through
//   kTimeout          "no answer in time" (a late answer is dropped)
//   kInvalidArgument  "invalid argument": empty or over-long handler name,
//                     more than 253 handles, a handle without descriptor, a
//                     socket path too long for sockaddr_un
//   kFailedPrecondition  "already connected" (Connect twice)
//   kSystem           "the request could not be sent"; detail() is the errno
//   kMalformed        "unreadable answer" (truncated or malformed reply)
//
// Descriptors: `inputs` and the handles given to SetListener stay owned by
// the caller (the kernel sends duplicates). Every descriptor received (reply
// outputs, event handles) is owned through ReceivedHandle, which closes it.
// Descriptors that arrive for a call that has already timed out, or for a
// listener that is not registered, are closed by the client.
#ifndef KREL_RPC_RPC_CLIENT_H_
#define KREL_RPC_RPC_CLIENT_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "krel/platform/status.h"
#include "krel/platform/unique_fd.h"
#include "krel/platform/visibility.h"
#include "krel/rpc/rpc_handle.h"

namespace krel {
namespace rpc {

// One region received from the host: the descriptor is ours to use and is
// closed when this object goes. Move-only.
struct ReceivedHandle {
  UniqueFd fd;
  uint32_t size = 0;

  // A plain view (the descriptor stays owned here).
  RpcHandle View() const { return RpcHandle{fd.get(), size}; }
};

// The answer to one call.
struct RpcReply {
  // The handler's result (0 success, positive failure) or one of the host's
  // negative codes (kRpcNoHandler ... kRpcShuttingDown).
  int32_t code = 0;
  // The reply's regions (also with a failure code, if the host sent any).
  std::vector<ReceivedHandle> handles;
};

// Whether a call was answered and its handler succeeded (code 0).
inline bool Succeeded(const StatusOr<RpcReply>& reply) { return reply.ok() && reply->code == 0; }
// The same for SetListener's answer code.
inline bool Succeeded(const StatusOr<int32_t>& code) { return code.ok() && *code == 0; }

// Receives one EVENT: the event code and the regions that came with it. The
// regions are closed when the callback returns, unless it moves them out.
using RpcEventCallback = std::function<void(int32_t code, std::vector<ReceivedHandle>& handles)>;

class KREL_PLATFORM_EXPORT RpcClient {
 public:
  static constexpr std::chrono::milliseconds kDefaultTimeout{30000};

  RpcClient();
  ~RpcClient();  // Close()
  RpcClient(const RpcClient&) = delete;
  RpcClient& operator=(const RpcClient&) = delete;

  // Connects to the host listening at `socketPath` (ClientRpcSocketPath()
  // of rpc_socket.h when empty: KREL_SOCKET, the user's default or the
  // system socket). kHostUnreachable when nobody listens there,
  // kFailedPrecondition when already connected, kSystem when no socket
  // could be made.
  Status Connect(const std::string& socketPath = std::string());

  // Closes the connection: waiting calls fail ("not connected"), callbacks
  // stop. The host sees the connection go.
  void Close();

  // Whether the connection is up (false once the host has gone).
  bool Connected() const;

  // Runs `command` on `handler` in the host and returns its answer code with
  // the reply's regions.
  StatusOr<RpcReply> Call(const std::string& handler, int32_t command, const std::vector<RpcHandle>& inputs,
                          std::chrono::milliseconds timeout = kDefaultTimeout);

  // Hands `handles` and a listener for this connection to `handler`'s
  // SetListener; its events then reach `callback` (which replaces an earlier
  // one for this handler). Returns the handler's answer code; the callback
  // stays registered only when that is 0. Regions in the answer are closed.
  StatusOr<int32_t> SetListener(const std::string& handler, const std::vector<RpcHandle>& handles,
                                RpcEventCallback callback, std::chrono::milliseconds timeout = kDefaultTimeout);

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace rpc
}  // namespace krel

#endif  // KREL_RPC_RPC_CLIENT_H_
