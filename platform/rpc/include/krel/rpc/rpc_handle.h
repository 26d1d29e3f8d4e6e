// RpcHandle: one anonymous shared-memory region as a request or a reply
// carries it, a descriptor and the number of bytes the region carries.
//
// A handle is a plain value: copying it does not duplicate the descriptor.
// Who closes `fd` depends on where the handle is: request handles belong to
// the host that received them, reply handles are handed back by the host to
// the request handler's DestroyFd once the reply has gone out.
#ifndef KREL_RPC_RPC_HANDLE_H_
#define KREL_RPC_RPC_HANDLE_H_

#include <cstdint>
#include <type_traits>

namespace krel {
namespace rpc {

struct RpcHandle {
  int32_t fd = 0;     // -1 once closed
  uint32_t size = 0;  // 0 once closed
};

static_assert(sizeof(RpcHandle) == 8, "RpcHandle is an 8-byte record");
static_assert(std::is_trivially_copyable<RpcHandle>::value, "RpcHandle is copied as bytes");

}  // namespace rpc
}  // namespace krel

#endif  // KREL_RPC_RPC_HANDLE_H_
