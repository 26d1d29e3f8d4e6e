// The client side of the engine server's five commands: builds request
// regions and reads reply regions exactly as the server expects them.
//
// The layouts are written down for clients in any language in docs/protocol.md.
//
// Every region holds an item buffer: for each item in order a uint32 length
// (host little-endian order) and that many bytes, then the tail 40 E2 01 00.
// The handler name, the command codes, the fixed part of a process request
// (FixedSizeInfo) and the items of every request and reply are those of
// krel/engine_command_schema.h, which this header includes; the builders
// below write exactly those lists.
//
// Strings travel as their bytes without terminator; cfgPara, inPara and the
// reply's outPara are Context encodings (u32 count, then per entry u32 key
// length, key, u32 value length, value, in key order). A process request is
// the first region followed by inputCount input and outputCount output tensor
// regions. Replies: init and register listener that created a service answer
// with one region holding serviceId; process answers with one holding outPara;
// a failed command may answer with one holding its reason (the failure reply).
//
// Ownership: each Build* function creates a new memfd region (close-on-exec,
// sealed against shrinking and growing) and returns it in a Region, the
// region's only owner; an invalid Region means the build failed. The *Bytes
// functions give the same request as bytes, for a caller that writes it into
// a region it keeps (WriteRequest; the region stays the caller's). Neither
// the builders nor the readers map anything: they pwrite and pread.
// Region::handle() is a plain view for a request vector and does not transfer
// the descriptor. The readers only read the handle they are given
// and leave its descriptor to its owner.
//
// Threading: no shared state; any number of threads may build and read at
// once. One Region belongs to one thread at a time.
#ifndef KREL_CLIENT_REQUEST_BUILDER_H_
#define KREL_CLIENT_REQUEST_BUILDER_H_

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "krel/context.h"
#include "krel/engine_command_schema.h"
#include "krel/platform/unique_fd.h"
#include "krel/rpc/rpc_handle.h"

namespace krel {
namespace client {

// The handler name and command codes a client sends to the host, from the
// schema.
using krel::EngineCommand;
using krel::FixedSizeInfo;
using krel::kEngineCommandDeinit;
using krel::kEngineCommandDestroy;
using krel::kEngineCommandInit;
using krel::kEngineCommandProcess;
using krel::kEngineCommandRegisterListener;
using krel::kEngineHandlerName;

// A shared-memory region owned by the client: its descriptor and the number
// of bytes it carries. Move-only.
class Region {
 public:
  Region() = default;
  Region(UniqueFd fd, uint32_t size) : fd_(std::move(fd)), size_(size) {}
  Region(Region&& other) noexcept : fd_(std::move(other.fd_)), size_(std::exchange(other.size_, 0)) {}
  Region& operator=(Region&& other) noexcept {
    if (this != &other) {
      fd_ = std::move(other.fd_);
      size_ = std::exchange(other.size_, 0);
    }
    return *this;
  }
  Region(const Region&) = delete;
  Region& operator=(const Region&) = delete;

  bool valid() const { return fd_.valid(); }
  int fd() const { return fd_.get(); }
  uint32_t size() const { return size_; }
  // A view for a request vector; this Region keeps the descriptor.
  rpc::RpcHandle handle() const { return rpc::RpcHandle{fd_.get(), size_}; }
  // Gives the descriptor up; the caller closes it.
  [[nodiscard]] int release() {
    size_ = 0;
    return fd_.release();
  }

 private:
  UniqueFd fd_;
  uint32_t size_ = 0;
};

Region BuildInitRequest(uint64_t serviceId, const std::string& serviceType, const std::string& dllPath,
                        const Context& configuration);
Region BuildRegisterListenerRequest(uint64_t serviceId, const std::string& serviceType, const std::string& dllPath);
Region BuildProcessRequest(uint64_t serviceId, uint32_t inputCount, uint32_t outputCount, const Context& inPara);
// The request of de-init and destroy.
Region BuildServiceIdRequest(uint64_t serviceId);
// A region holding `items` as raw positional items, each string's bytes as
// one item; for requests the typed builders do not cover.
Region BuildItemRegion(const std::vector<std::string>& items);

// The item buffers the Build* functions put in their regions, byte for byte;
// empty when the request cannot be built (a request is never empty: it holds
// at least the tail).
std::string InitRequestBytes(uint64_t serviceId, const std::string& serviceType, const std::string& dllPath,
                             const Context& configuration);
std::string RegisterListenerRequestBytes(uint64_t serviceId, const std::string& serviceType,
                                         const std::string& dllPath);
std::string ProcessRequestBytes(uint64_t serviceId, uint32_t inputCount, uint32_t outputCount, const Context& inPara);
std::string ServiceIdRequestBytes(uint64_t serviceId);

// Writes `request` into the region `fd` from offset 0 with pwrite; false
// when not all of it could be written (a region sealed against growing
// refuses bytes past its end). The region may be larger than the request and
// may hold an earlier request's bytes past it: a request is sent with its own
// length as the size field, and the server reads no more than that.
bool WriteRequest(int fd, const std::string& request);
// A new region (named `name`, sealed as the Build* regions are) holding
// exactly `request`; invalid when `request` is empty or does not fit.
Region RequestRegion(const std::string& request, const char* name = "ashmem");

// The Context encoding of `context`, as cfgPara and inPara carry it.
std::string EncodeContext(const Context& context);

// Readers of the three reply kinds: 0 success, -1 when the region does not
// hold that reply. outPara's entries are added to `outPara`. A failure reply
// gives its reason, cut as BoundFailureReason cuts it; one without a
// non-empty reason is no failure reply.
int ReadServiceIdReply(const rpc::RpcHandle& reply, uint64_t& serviceId);
int ReadContextReply(const rpc::RpcHandle& reply, Context& outPara);
int ReadFailureReply(const rpc::RpcHandle& reply, std::string& reason);

}  // namespace client
}  // namespace krel

#endif  // KREL_CLIENT_REQUEST_BUILDER_H_
