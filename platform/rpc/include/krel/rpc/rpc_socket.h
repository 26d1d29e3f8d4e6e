// Message I/O of the host transport: one record and its descriptors per
// SOCK_SEQPACKET message, sent and received with one SCM_RIGHTS control
// message. Shared by the host daemon and the client library.
//
// Descriptors: SendRpcMessage only borrows `fds` (the kernel passes
// duplicates; the caller keeps and closes its own). ReceiveRpcMessage gives
// every descriptor that arrived to the caller as UniqueFd, opened with
// close-on-exec, so none can leak; when some were lost on the way in
// (MSG_CTRUNC) it closes the others itself, at once.
//
// Threading: no state of its own. Several threads may send on one socket at
// once (each message is atomic on SOCK_SEQPACKET); one thread receives.
#ifndef KREL_RPC_RPC_SOCKET_H_
#define KREL_RPC_RPC_SOCKET_H_

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "krel/platform/unique_fd.h"
#include "krel/platform/visibility.h"

namespace krel {
namespace rpc {

// What one ReceiveRpcMessage call saw.
struct RpcMessage {
  size_t length = 0;              // bytes stored in the buffer (at most its capacity)
  bool truncated = false;         // MSG_TRUNC: the message was longer than the buffer
  bool controlTruncated = false;  // MSG_CTRUNC: descriptors were lost on the way in (fds is then empty)
  std::vector<UniqueFd> fds;      // every descriptor that arrived, in order
};

// Receives one message into `buffer` (`capacity` bytes, normally
// kRpcMaxRecordSize). Returns 1 for a message, 0 for the end of the stream
// (peer closed), or -errno (-EAGAIN on a non-blocking socket with nothing
// queued). EINTR is retried.
KREL_PLATFORM_EXPORT int ReceiveRpcMessage(int socket, uint8_t* buffer, size_t capacity, RpcMessage* message);

// Sends `length` bytes with `fdCount` descriptors as one message, with
// MSG_NOSIGNAL, so a vanished peer gives -EPIPE rather than SIGPIPE.
// `timeoutMs` bounds how long a full socket buffer may hold the sender up:
// 0 never waits (-EAGAIN), a negative value waits without limit. Returns 0
// or -errno (-ETIMEDOUT when the wait ran out, -EINVAL for more than 253
// descriptors).
KREL_PLATFORM_EXPORT int SendRpcMessage(int socket, const void* data, size_t length, const int* fds, size_t fdCount,
                                        int timeoutMs);

// Where the socket is when nobody names one.
//
// KREL_SOCKET, when set and not empty, names it for every program: the host,
// the krel tool, the SDK and this transport. Otherwise a process running as
// root uses the system socket kSystemRpcSocketPath (/run/krel/engine.sock,
// the one the service unit listens on), and any other user
// $XDG_RUNTIME_DIR/krel/engine.sock, or /tmp/krel-<uid>/engine.sock when
// XDG_RUNTIME_DIR is unset, empty or relative.
constexpr char kSystemRpcSocketPath[] = "/run/krel/engine.sock";

// The socket a host listens on unless told otherwise: KREL_SOCKET, else
// DefaultRpcSocketPathForUser(geteuid()).
KREL_PLATFORM_EXPORT std::string DefaultRpcSocketPath();

// The default for a process running as `uid`, without KREL_SOCKET: the
// system socket for root, the per-user one for everybody else.
KREL_PLATFORM_EXPORT std::string DefaultRpcSocketPathForUser(uid_t uid);

// The socket a client connects to unless told otherwise: KREL_SOCKET; else
// DefaultRpcSocketPath() when something exists there; else the system socket
// when that exists (a user of the service's group reaches the system host
// without configuring anything) or sits in a directory this user may not
// search (the failure then names the system socket: permission denied);
// else DefaultRpcSocketPath(), so that the failure names the path the user's
// own host would use.
KREL_PLATFORM_EXPORT std::string ClientRpcSocketPath();

// Whether KREL_SOCKET names the socket (set and not empty).
KREL_PLATFORM_EXPORT bool RpcSocketFromEnvironment();

}  // namespace rpc
}  // namespace krel

#endif  // KREL_RPC_RPC_SOCKET_H_
