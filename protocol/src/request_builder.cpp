#include "krel/client/request_builder.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>

#include "krel/platform/memfd_check.h"
#include "krel/platform/sealed_memfd.h"
#include "krel/platform/status.h"
#include "krel/protocol/dedicated_serializer.h"
#include "krel/protocol/engine_command_items.h"
#include "krel/protocol/serialize_util.h"

namespace krel {
namespace client {

namespace {

using ContextWriter = ItemSource;

ContextWriter WriterOf(const Context& context) {
  return [&context](char* destination, unsigned int size) {
    return DedicatedSerializer::WriteContextToBuffer(context, destination, size);
  };
}

// A string's size must fit the 32-bit item length.
bool FitsItem(const std::string& bytes) { return bytes.size() <= UINT32_MAX - 64u; }

// A request's item buffer; empty when its total does not fit in 32 bits or
// an item cannot be written.
std::string Encode(const std::vector<SerializeItem>& items) {
  const unsigned int size = SerializeUtil::CalcSerializeDataSize(items);
  if (size == 0) return std::string();  // the total does not fit in 32 bits
  std::string bytes(size, '\0');
  if (!SerializeUtil::SerializeToBuffer(items, bytes.data(), size).empty()) return std::string();
  return bytes;
}

Region Serialize(const std::vector<SerializeItem>& items) { return RequestRegion(Encode(items)); }

// The bytes of a reply region, checked against its real size first (a
// handle may claim more than the region holds). Empty on failure.
bool ReadReplyBytes(const rpc::RpcHandle& reply, std::string& bytes) {
  if (reply.fd < 0 || reply.size == 0) return false;
  // A memfd only (krel/platform/memfd_check.h), as the host's replies are: a
  // read of any other file could hold this thread.
  struct stat status {};
  if (MemfdProblem(reply.fd, status) != nullptr || status.st_size < static_cast<off_t>(reply.size)) {
    return false;
  }
  bytes.assign(reply.size, '\0');
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t got = pread(reply.fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    done += static_cast<size_t>(got);
  }
  return true;
}

bool ReadReply(const std::vector<DeserializeItem>& items, const rpc::RpcHandle& reply) {
  std::string bytes;
  return ReadReplyBytes(reply, bytes) &&
         SerializeUtil::DeserializeFromBuffer(items, bytes.data(), static_cast<unsigned int>(bytes.size())).empty();
}

}  // namespace

std::string InitRequestBytes(uint64_t serviceId, const std::string& serviceType, const std::string& dllPath,
                             const Context& configuration) {
  if (!FitsItem(serviceType) || !FitsItem(dllPath)) {
    return std::string();
  }
  const ContextWriter writeConfiguration = WriterOf(configuration);
  return Encode(InitRequestWriteItems(&serviceId, serviceType, dllPath,
                                      DedicatedSerializer::GetContextItemSize(configuration), &writeConfiguration));
}

std::string RegisterListenerRequestBytes(uint64_t serviceId, const std::string& serviceType,
                                         const std::string& dllPath) {
  if (!FitsItem(serviceType) || !FitsItem(dllPath)) {
    return std::string();
  }
  return Encode(RegisterListenerRequestWriteItems(&serviceId, serviceType, dllPath));
}

std::string ProcessRequestBytes(uint64_t serviceId, uint32_t inputCount, uint32_t outputCount, const Context& inPara) {
  const FixedSizeInfo fixedPart = {serviceId, inputCount, outputCount};
  const ContextWriter writeInPara = WriterOf(inPara);
  return Encode(ProcessRequestWriteItems(&fixedPart, DedicatedSerializer::GetContextItemSize(inPara), &writeInPara));
}

std::string ServiceIdRequestBytes(uint64_t serviceId) { return Encode(ServiceIdRequestWriteItems(&serviceId)); }

// Requests and replies are a few dozen bytes. A client writes and reads them
// with pwrite/pread rather than mapping them: an mmap/munmap pair per call
// costs more than the copy, and in a multi-threaded client every munmap
// interrupts the other cores to flush their TLBs.
bool WriteRequest(int fd, const std::string& request) {
  size_t done = 0;
  while (done < request.size()) {
    ssize_t wrote = pwrite(fd, request.data() + done, request.size() - done, static_cast<off_t>(done));
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) return false;
    done += static_cast<size_t>(wrote);
  }
  return true;
}

Region RequestRegion(const std::string& request, const char* name) {
  if (request.empty() || request.size() > UINT32_MAX) return Region();
  // Sealed like the SDK's own regions before anyone can see the descriptor:
  // the server can trust the size it checks. Writing within the size is
  // still allowed.
  StatusOr<UniqueFd> created = CreateSealedMemfd(name, request.size(), SealMode::kFinal);
  if (!created.ok()) return Region();
  UniqueFd fd = std::move(created).value();
  if (!WriteRequest(fd.get(), request)) return Region();
  return Region(std::move(fd), static_cast<uint32_t>(request.size()));
}

Region BuildInitRequest(uint64_t serviceId, const std::string& serviceType, const std::string& dllPath,
                        const Context& configuration) {
  return RequestRegion(InitRequestBytes(serviceId, serviceType, dllPath, configuration));
}

Region BuildRegisterListenerRequest(uint64_t serviceId, const std::string& serviceType, const std::string& dllPath) {
  return RequestRegion(RegisterListenerRequestBytes(serviceId, serviceType, dllPath));
}

Region BuildProcessRequest(uint64_t serviceId, uint32_t inputCount, uint32_t outputCount, const Context& inPara) {
  return RequestRegion(ProcessRequestBytes(serviceId, inputCount, outputCount, inPara));
}

Region BuildServiceIdRequest(uint64_t serviceId) { return RequestRegion(ServiceIdRequestBytes(serviceId)); }

Region BuildItemRegion(const std::vector<std::string>& items) {
  std::vector<SerializeItem> list;
  list.reserve(items.size());
  for (const std::string& item : items) {
    if (!FitsItem(item)) {
      return Region();
    }
    list.push_back(SerializeItem{"item", static_cast<uint32_t>(item.size()), item.data(), nullptr});
  }
  return Serialize(list);
}

std::string EncodeContext(const Context& context) {
  std::string bytes(DedicatedSerializer::GetContextItemSize(context), '\0');
  if (DedicatedSerializer::WriteContextToBuffer(context, &bytes[0], static_cast<unsigned int>(bytes.size())) != 0) {
    return std::string();
  }
  return bytes;
}

int ReadServiceIdReply(const rpc::RpcHandle& reply, uint64_t& serviceId) {
  uint64_t value = 0;
  if (!ReadReply(ServiceIdReplyReadItems(&value), reply)) {
    return -1;
  }
  serviceId = value;
  return 0;
}

int ReadContextReply(const rpc::RpcHandle& reply, Context& outPara) {
  const ItemSetter readOutPara = [&outPara](const char* source, unsigned int size) {
    return DedicatedSerializer::ReadContextFromBuffer(source, size, outPara);
  };
  return ReadReply(ContextReplyReadItems(&readOutPara), reply) ? 0 : -1;
}

int ReadFailureReply(const rpc::RpcHandle& reply, std::string& reason) {
  Context failure;
  const ItemSetter readFailure = [&failure](const char* source, unsigned int size) {
    return DedicatedSerializer::ReadContextFromBuffer(source, size, failure);
  };
  if (!ReadReply(FailureReplyReadItems(&readFailure), reply)) return -1;
  auto found = failure.paramMap.find(kEngineErrorKey);
  if (found == failure.paramMap.end() || found->second.empty()) return -1;
  reason = BoundFailureReason(found->second);
  return 0;
}

}  // namespace client
}  // namespace krel
