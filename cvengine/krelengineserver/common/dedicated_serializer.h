// DedicatedSerializer: item lists through RPC handles, and the Context record.
//
// Context encoding (uint32 fields, host little-endian order, packed, no tail):
//   count C, then C times: key length, key bytes, value length, value bytes,
//   in ascending key order. Size = 4 + sum(8 + Ki + Vi); empty = 00 00 00 00.
//
// Ownership: SerializeToHandle creates a new region and puts its descriptor in
// `handle`; the caller owns it (it travels in a reply and is closed by
// CloseRpcHandles). On failure no descriptor is left open and handle.fd is
// negative. DeserializeFromHandle only reads the handle: the descriptor stays
// with whoever owns the request. No mapping outlives a call.
//
// Stateless; any number of threads may call these at once. Results: 0 or -1.
#ifndef KREL_KRELENGINESERVER_COMMON_DEDICATED_SERIALIZER_H_
#define KREL_KRELENGINESERVER_COMMON_DEDICATED_SERIALIZER_H_

#include <vector>

#include "krel/context.h"
#include "krel/rpc/rpc_handle.h"
#include "krelengineserver/common/serialize_util.h"

namespace krel {

class DedicatedSerializer {
 public:
  static unsigned int GetContextItemSize(const Context& context);
  static int WriteContextToBuffer(const Context& context, char* buffer, unsigned int size);
  static int ReadContextFromBuffer(const char* buffer, unsigned int size, Context& context);

  static int SerializeToHandle(const std::vector<SerializeItem>& items, rpc::RpcHandle& handle);
  static int DeserializeFromHandle(const std::vector<DeserializeItem>& items, const rpc::RpcHandle& handle);
  static void CloseRpcHandles(std::vector<rpc::RpcHandle>& handles);
};

}  // namespace krel

#endif  // KREL_KRELENGINESERVER_COMMON_DEDICATED_SERIALIZER_H_
