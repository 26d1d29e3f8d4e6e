// DedicatedSerializer: item lists through RPC handles, and the Context record
// with its byte encoding.
//
// Context encoding (uint32 fields in host little-endian order, at any byte
// offset, packed, no terminators, no tail):
//
//   offset 0      count C
//   offset 4      K0, then the K0 key bytes, then V0, then the V0 value bytes
//   ...           the same for each further entry, in ascending key order
//                 (unsigned byte comparison, a prefix before its extensions)
//
// Size = 4 + sum(8 + Ki + Vi); an empty Context is 00 00 00 00. Example:
// {"fps": "30", "mode": "1"} is 30 bytes:
//   02 00 00 00 | 03 00 00 00 66 70 73 | 02 00 00 00 33 30 |
//   04 00 00 00 6D 6F 64 65 | 01 00 00 00 31
// A Context travels as one variable-length item of an item buffer
// (serialize_util.h): written with size GetContextItemSize and a getSrcFunc
// that calls WriteContextToBuffer, read with ANY_ITEM_SIZE and a setDestFunc
// that calls ReadContextFromBuffer.
//
// Sizes are 32-bit. A Context whose encoding does not fit in 32 bits gives a
// GetContextItemSize of 0 (no real encoding is shorter than 4 bytes), and
// WriteContextToBuffer refuses every size for it, so an item built from it
// fails as "<name>:getSrcFunc failed" instead of overrunning its buffer.
//
// Regions are never mapped here. SerializeToHandle builds the reply in the
// server's own memory and pwrite()s it into a new close-on-exec region of
// exactly its size. DeserializeFromHandle checks the handle against the
// region's real size, then pread()s the claimed bytes into the server's own
// memory and parses only that copy: a client that shrinks or rewrites its
// region meanwhile gets a short read (the call fails, logged) or a request
// that does not parse, never a fault in the server. A read-only descriptor
// and a region sealed against writes are read like any other.
//
// Request bound: a request region larger than MaxRequestBytes() is refused
// before anything is allocated or read for it, with one line naming its size
// and the bound. The bound is 64 MiB unless the environment variable
// KREL_MAX_REQUEST_BYTES holds a positive decimal byte count; it is read once,
// at the first request, and a value that is not a byte count is ignored with
// one error line.
//
// Scratch memory: each thread keeps one buffer of up to 1 MiB for its next
// call; a larger request or reply gets memory of its own, released when the
// call ends. At most one bound's worth per thread that is reading.
//
// Ownership: SerializeToHandle creates a new region and puts its descriptor in
// `handle`; the caller owns it (it travels in a reply and is closed by
// CloseRpcHandles). On failure no descriptor is left open and handle.fd is
// negative. DeserializeFromHandle only reads the handle: the descriptor stays
// with whoever owns the request (the host framework), and it refuses a handle
// that claims more bytes than its region has, or a descriptor that is not a
// regular (memfd) file, before reading anything.
//
// Any number of threads may call these at once (the scratch buffers are per
// thread). A Context, a handle and a list belong to one call at a time.
// Results: 0 or -1; failures of the handle operations, of the region I/O and
// of the copies are logged at error level, one line each.
#ifndef KREL_PROTOCOL_DEDICATED_SERIALIZER_H_
#define KREL_PROTOCOL_DEDICATED_SERIALIZER_H_

#include <cstdint>
#include <vector>

#include "krel/context.h"
#include "krel/protocol/serialize_util.h"
#include "krel/rpc/rpc_handle.h"

namespace krel {

class DedicatedSerializer {
 public:
  // Size of the encoding, or 0 when it does not fit in 32 bits.
  static unsigned int GetContextItemSize(const Context& context);
  // Writes the encoding into exactly `size` bytes: -1 without writing when
  // `size` is not the encoding's size.
  static int WriteContextToBuffer(const Context& context, char* buffer, unsigned int size);
  // Adds the pairs of the encoding at `buffer` to `context` (a key already
  // there gets the new value). Never reads past `size`; bytes after the last
  // pair are ignored. On failure (-1) the pairs read before stay inserted.
  static int ReadContextFromBuffer(const char* buffer, unsigned int size, Context& context);

  // Puts `items` into a new region of exactly their total size (written with
  // pwrite, never mapped).
  static int SerializeToHandle(const std::vector<SerializeItem>& items, rpc::RpcHandle& handle);
  // Copies the request region of `handle` with pread into the server's own
  // memory and reads `items` out of the copy. Refuses a handle past its
  // region's end, a region over MaxRequestBytes() and a region that shrinks
  // under the copy.
  static int DeserializeFromHandle(const std::vector<DeserializeItem>& items, const rpc::RpcHandle& handle);

  // The largest request region DeserializeFromHandle reads, in bytes:
  // KREL_MAX_REQUEST_BYTES when it is a positive decimal byte count, else
  // kDefaultMaxRequestBytes. Read from the environment once per process.
  static constexpr uint64_t kDefaultMaxRequestBytes = uint64_t{64} << 20;
  static uint64_t MaxRequestBytes();
  // Closes every handle's descriptor (negative ones are skipped), marks each
  // handle fd -1 / size 0, and empties the vector.
  static void CloseRpcHandles(std::vector<rpc::RpcHandle>& handles);
};

}  // namespace krel

#endif  // KREL_PROTOCOL_DEDICATED_SERIALIZER_H_
