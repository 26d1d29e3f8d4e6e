// WorkerChannel: what the host and a worker process of `krel-host
// --isolate=client` say to each other on the worker's channel (a
// SOCK_SEQPACKET socket pair, worker_process.h). The channel carries no
// calls: the host hands each of its client's connections over, and from then
// on the worker reads that client's calls and writes their answers and
// events on the connection itself. What is left for the channel is the
// bookkeeping around the connections, one message each, with its
// descriptors:
//
//   host -> worker
//     kHandOver   serial: the host's id of the connection; descriptors: the
//                 connection's socket (the host keeps its own copy). The
//                 worker serves it from now on as a connection of its client.
//     kStop       the host stops: the worker answers later requests
//                 kRpcShuttingDown and closes its connections once its calls
//                 have been answered.
//   worker -> host
//     kClosed     serial: the worker has stopped reading that connection (end
//                 of stream, an error, a stalled outbox, the stop); the host
//                 closes its side.
//     kGone       serial: the worker's last call on that connection has let
//                 go of it; the host lets go of its copy, and the client's
//                 death notice can follow once all of them are gone.
//     kAdmin      serial: a request for the host's own handler
//                 (kAdminHandlerName) that arrived on that connection, as the
//                 client sent it (the record follows the header; its
//                 descriptors travel with the message). The host serves and
//                 answers it on the connection itself.
//
// The host's end of the channel shut (SHUT_WR) is the worker's cue to end:
// it finishes its calls, runs OnClientDie(client pid) on every handler and
// exits 0.
//
// Layout (integers little-endian, packed):
//   offset 0   4  magic   0x43575248, the bytes "HRWC"
//          4   2  kind    a ChannelKind
//          6   2  zero
//          8   8  serial
//          16  .. kAdmin only: one client record (krel/rpc/rpc_record.h)
// A message is 16 bytes, or 16 plus a whole record for kAdmin. The parser
// reads nothing past `length` and checks the embedded record as the
// host's intake checks a client's (the worker is the client's own code and
// is not trusted with the host's memory).
//
// Threading: stateless functions, safe from any thread. Descriptors: none
// here; rpc_socket.h sends and receives them.
#ifndef KREL_HOST_SRC_WORKER_CHANNEL_H_
#define KREL_HOST_SRC_WORKER_CHANNEL_H_

#include <cstddef>
#include <cstdint>
#include <vector>

#include "krel/platform/status.h"
#include "krel/rpc/rpc_record.h"

namespace krel {
namespace host {

enum class ChannelKind : uint16_t {
  kHandOver = 1,
  kStop = 2,
  kClosed = 3,
  kGone = 4,
  kAdmin = 5,
};

constexpr uint32_t kChannelMagic = 0x43575248;
// Messages that may wait in either side's outbox of the channel (its
// Connection's --max-backlog): past them the channel is shut, and the worker
// ends.
constexpr int kChannelBacklog = 65536;
constexpr size_t kChannelHeaderSize = 16;

struct ChannelMessage {
  ChannelKind kind = ChannelKind::kStop;
  uint64_t serial = 0;
  rpc::RpcRecord record;  // kAdmin only
};

// The bytes of `message` (kAdmin: with its record).
std::vector<uint8_t> EncodeChannelMessage(const ChannelMessage& message);

// Reads one message of `length` bytes. kInvalidArgument for anything that is
// not exactly one message of the layout above (an unknown kind, a record
// after a kind that has none, an embedded record that is not a request).
Status ParseChannelMessage(const uint8_t* data, size_t length, ChannelMessage* out);

}  // namespace host
}  // namespace krel

#endif  // KREL_HOST_SRC_WORKER_CHANNEL_H_
