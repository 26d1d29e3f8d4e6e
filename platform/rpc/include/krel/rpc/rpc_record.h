// The record codec of the host transport: how one CALL, REPLY, SET_LISTENER,
// LISTENER_REPLY or EVENT is laid out in one SOCK_SEQPACKET message. The host
// daemon and the client library both use this code, so they cannot drift.
//
// The whole client protocol, records to tensors, is written down in docs/protocol.md.
//
// Record format, version 1. Integers are little-endian, packed, no padding:
//
//   offset  width          field        meaning
//   0       4              magic        0x4350524B, the bytes "KRPC"
//   4       2              version      1
//   6       2              kind         1 CALL, 2 REPLY, 3 SET_LISTENER, 4 LISTENER_REPLY, 5 EVENT
//   8       8              callId       chosen by the client for CALL and SET_LISTENER, echoed in
//                                       the answer; 0 in EVENT
//   16      4              code         CALL: command; REPLY/LISTENER_REPLY: result; EVENT: event code
//   20      2              nameLength   1..255, length of the handler name after the header
//   22      2              handleCount  0..253
//   24      4              flags        0; any other value makes the record malformed
//   28      nameLength     name         handler name bytes, no terminator
//   28+n    4*handleCount  sizes        the `size` of each handle, in order
//
// A record is exactly 28 + nameLength + 4 * handleCount bytes (at most 65536)
// and travels with exactly handleCount descriptors in one SCM_RIGHTS control
// message; descriptor i goes with sizes[i]. The descriptors are not part of
// the bytes and are handled by rpc_socket.h.
//
// Answer codes of the host itself are negative (kRpcNoHandler and so on); a
// handler's own result is 0 (success) or positive (failure).
//
// The parser never reads past `length` and allocates at most 255 name bytes
// and 253 sizes, whatever the record claims.
//
// Threading: stateless functions, safe from any thread. No descriptors or
// mappings are involved.
#ifndef KREL_RPC_RPC_RECORD_H_
#define KREL_RPC_RPC_RECORD_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "krel/platform/status.h"
#include "krel/platform/visibility.h"

namespace krel {
namespace rpc {

constexpr uint32_t kRpcRecordMagic = 0x4350524B;
constexpr uint16_t kRpcRecordVersion = 1;
constexpr size_t kRpcRecordHeaderSize = 28;
constexpr size_t kRpcMaxRecordSize = 65536;
constexpr size_t kRpcMaxNameLength = 255;
constexpr size_t kRpcMaxHandles = 253;

// Record kinds, as they appear on the wire.
enum RpcRecordKind : uint16_t {
  kRpcCall = 1,
  kRpcReply = 2,
  kRpcSetListener = 3,
  kRpcListenerReply = 4,
  kRpcEvent = 5,
};

// The host's own answer codes.
constexpr int32_t kRpcNoHandler = -1;     // no handler of that name
constexpr int32_t kRpcMalformed = -2;     // malformed record or wrong descriptor count
constexpr int32_t kRpcTooManyCalls = -3;  // too many calls in flight on this connection
constexpr int32_t kRpcShuttingDown = -4;  // the host is shutting down
constexpr int32_t kRpcWorkerEnded = -5;   // the worker process running the call ended (--isolate=client)

// One record without its descriptors.
struct RpcRecord {
  uint16_t kind = 0;  // an RpcRecordKind on a valid record; the raw value otherwise
  uint64_t callId = 0;
  int32_t code = 0;
  std::string name;
  std::vector<uint32_t> sizes;  // one per descriptor
};

// The message of ParseRpcRecord's failure for fewer than 28 bytes, the one
// refusal that leaves nothing to answer. Other refusals say which check
// failed: "bad magic", "bad version", "bad kind", "bad flags", "bad name
// length", "bad handle count", "length does not match the header".
constexpr char kRpcRecordTooShort[] = "shorter than a header";

// 28 + nameLength + 4 * handleCount.
constexpr size_t RpcRecordSize(size_t nameLength, size_t handleCount) {
  return kRpcRecordHeaderSize + nameLength + 4 * handleCount;
}

// Parses `length` bytes at `data` into `out`.
// Ok: every field is filled. Fewer than 28 bytes (or no data): kMalformed
// with kRpcRecordTooShort, and `out` is untouched. Any other kMalformed:
// kind, callId and code are filled from the header so the record can be
// answered, and name is filled when nameLength is 1..255 and that many name
// bytes are present; sizes stays empty.
KREL_PLATFORM_EXPORT Status ParseRpcRecord(const uint8_t* data, size_t length, RpcRecord* out);

// Appends the encoding of `record` to `out` (which is cleared first).
// kInvalidArgument, with `out` empty, when the name is empty or longer than
// 255 bytes, there are more than 253 sizes, or `kind` is not a record kind.
KREL_PLATFORM_EXPORT Status EncodeRpcRecord(const RpcRecord& record, std::vector<uint8_t>* out);

}  // namespace rpc
}  // namespace krel

#endif  // KREL_RPC_RPC_RECORD_H_
