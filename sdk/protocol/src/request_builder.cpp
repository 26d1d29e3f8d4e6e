/*
 * Packs request arguments into shared memory regions and unpacks the replies. Each builder lists
 * its arguments as named items and hands them to Serialize, which has DedicatedSerializer write
 * them and returns the region together with its descriptor. Items carry pointers rather than
 * copies, so what they point at has to live until Serialize returns. A builder reports failure
 * with a default-constructed Region, EncodeContext with an empty string and the two readers with
 * -1.
 */
#include "krel/client/request_builder.h"

#include <functional>

#include "krelengineserver/common/dedicated_serializer.h"
#include "krelengineserver/common/serialize_util.h"

namespace krel {
namespace client {

namespace {

// The 16-byte fixed part of a process request, in host byte order.
struct ProcessFixedPart {
  uint64_t serviceId;
  uint32_t inputCount;
  uint32_t outputCount;
};
static_assert(sizeof(ProcessFixedPart) == 16, "the fixed part of a process request is 16 bytes");

using ContextWriter = std::function<int(char*, unsigned int)>;

// The writer keeps a reference, so the context must outlive it; the builders use theirs up before
// they return.
ContextWriter WriterOf(const Context& context) {
  return [&context](char* destination, unsigned int size) {
    return DedicatedSerializer::WriteContextToBuffer(context, destination, size);
  };
}

// Points at the string's own bytes, so the string must stay unchanged until it is serialized. Call
// FitsItem first: the cast would turn a length of 2^32 + 5 into 5.
SerializeItem BytesItem(const char* name, const std::string& bytes) {
  return SerializeItem{name, static_cast<uint32_t>(bytes.size()), bytes.data(), nullptr};
}

// A string's size must fit the 32-bit item length.
bool FitsItem(const std::string& bytes) { return bytes.size() <= UINT32_MAX - 64u; }

// On success the returned Region takes over the descriptor that the serializer put into the
// handle.
Region Serialize(const std::vector<SerializeItem>& items) {
  rpc::RpcHandle handle;
  if (DedicatedSerializer::SerializeToHandle(items, handle) != 0) {
    return Region();
  }
  return Region(UniqueFd(handle.fd), handle.size);
}

}  // namespace

Region BuildInitRequest(uint64_t serviceId, const std::string& serviceType, const std::string& dllPath,
                        const Context& configuration) {
  if (!FitsItem(serviceType) || !FitsItem(dllPath)) {
    return Region();
  }
  // A named local, because the item stores just the writer's address.
  const ContextWriter writeConfiguration = WriterOf(configuration);
  return Serialize({
      {"serviceId", sizeof(serviceId), &serviceId, nullptr},
      BytesItem("serviceType", serviceType),
      BytesItem("dllPath", dllPath),
      {"cfgPara", DedicatedSerializer::GetContextItemSize(configuration), nullptr, &writeConfiguration},
  });
}

Region BuildRegisterListenerRequest(uint64_t serviceId, const std::string& serviceType, const std::string& dllPath) {
  if (!FitsItem(serviceType) || !FitsItem(dllPath)) {
    return Region();
  }
  return Serialize({
      {"serviceId", sizeof(serviceId), &serviceId, nullptr},
      BytesItem("serviceType", serviceType),
      BytesItem("dllPath", dllPath),
  });
}

Region BuildProcessRequest(uint64_t serviceId, uint32_t inputCount, uint32_t outputCount, const Context& inPara) {
  const ProcessFixedPart fixedPart = {serviceId, inputCount, outputCount};
  const ContextWriter writeInPara = WriterOf(inPara);
  return Serialize({
      {"fixedSizeInfo", sizeof(fixedPart), &fixedPart, nullptr},
      {"inPara", DedicatedSerializer::GetContextItemSize(inPara), nullptr, &writeInPara},
  });
}

Region BuildServiceIdRequest(uint64_t serviceId) {
  return Serialize({{"serviceId", sizeof(serviceId), &serviceId, nullptr}});
}

// The entries share one name, so position alone tells them apart. A single string that is too long
// refuses the whole list.
Region BuildItemRegion(const std::vector<std::string>& items) {
  std::vector<SerializeItem> list;
  list.reserve(items.size());
  for (const std::string& item : items) {
    if (!FitsItem(item)) {
      return Region();
    }
    list.push_back(BytesItem("item", item));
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

// Reads into a local first, so serviceId keeps its old value when the reply cannot be decoded.
int ReadServiceIdReply(const rpc::RpcHandle& reply, uint64_t& serviceId) {
  uint64_t value = 0;
  if (DedicatedSerializer::DeserializeFromHandle({{"serviceId", sizeof(value), &value, nullptr}}, reply) != 0) {
    return -1;
  }
  serviceId = value;
  return 0;
}

// Decodes straight into outPara, without a local as in ReadServiceIdReply, so do not count on its
// old content after -1.
int ReadContextReply(const rpc::RpcHandle& reply, Context& outPara) {
  const std::function<int(const char*, unsigned int)> readOutPara = [&outPara](const char* source, unsigned int size) {
    return DedicatedSerializer::ReadContextFromBuffer(source, size, outPara);
  };
  return DedicatedSerializer::DeserializeFromHandle({{"outPara", ANY_ITEM_SIZE, nullptr, &readOutPara}}, reply) == 0
             ? 0
             : -1;
}

}  // namespace client
}  // namespace krel
