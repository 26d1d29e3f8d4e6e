// Item lists through RPC handles, and the Context encoding drawn in
// dedicated_serializer.h.
#include "krelengineserver/common/dedicated_serializer.h"

#include <sys/stat.h>

#include <cstring>
#include <limits>
#include <string>
#include <utility>

#include "common/utils/engine_log.h"
#include "krel/platform/memory_mapping.h"
#include "krel/platform/securec.h"
#include "krel/platform/unique_fd.h"
#include "krelengineserver/common/ashmem_allocator.h"

namespace krel {

namespace {

constexpr uint64_t kFieldWidth = sizeof(uint32_t);
constexpr uint64_t kMaxSize = std::numeric_limits<uint32_t>::max();

inline uint32_t LoadField(const char* at) {
  uint32_t value;
  std::memcpy(&value, at, sizeof(value));
  return value;
}

inline void StoreField(char* at, uint32_t value) { std::memcpy(at, &value, sizeof(value)); }

// The true encoding size; 64 bits cannot wrap for a Context held in memory.
uint64_t EncodingSizeOf(const Context& context) {
  uint64_t total = kFieldWidth;
  for (const auto& entry : context.paramMap) total += 2 * kFieldWidth + entry.first.size() + entry.second.size();
  return total;
}

// One length-prefixed string of the Context encoding at `*offset`, or false
// when its length field or its bytes would run past `size`. The length field
// is read once and that value is the one checked and used.
bool ReadString(const char* buffer, uint64_t size, uint64_t* offset, std::string* out) {
  if (*offset + kFieldWidth > size) return false;
  const uint32_t length = LoadField(buffer + *offset);
  *offset += kFieldWidth;
  if (*offset + length > size) return false;
  out->assign(buffer + *offset, length);
  *offset += length;
  return true;
}

// Whether `fd` is a regular file (a memfd region is one) holding at least
// `size` bytes. Mapping more than the region holds succeeds, but touching the
// pages past its end raises SIGBUS, and a peer chooses the size it claims.
bool RegionHolds(int fd, uint32_t size) {
  struct stat status;
  if (fstat(fd, &status) != 0) return false;
  return S_ISREG(status.st_mode) && status.st_size >= static_cast<off_t>(size);
}

}  // namespace

unsigned int DedicatedSerializer::GetContextItemSize(const Context& context) {
  const uint64_t total = EncodingSizeOf(context);
  // 0 is no real encoding size (the count alone takes 4), so a wrapped size
  // never reaches a writer as a plausible small one; see the header.
  return total > kMaxSize ? 0u : static_cast<unsigned int>(total);
}

int DedicatedSerializer::WriteContextToBuffer(const Context& context, char* buffer, unsigned int size) {
  // Compared in 64 bits: an encoding past 4 GiB matches no 32-bit size.
  if (EncodingSizeOf(context) != size || buffer == nullptr) return -1;

  // The exact size check above makes every copy fit; the bound given to
  // memcpy_s is the space really left, so even a failed copy (which zeroes
  // its bound) stays inside the buffer.
  StoreField(buffer, static_cast<uint32_t>(context.paramMap.size()));
  char* position = buffer + kFieldWidth;
  uint64_t remainder = size - kFieldWidth;
  for (const auto& entry : context.paramMap) {
    for (const std::string* text : {&entry.first, &entry.second}) {
      StoreField(position, static_cast<uint32_t>(text->size()));
      position += kFieldWidth;
      remainder -= kFieldWidth;
      const int rc = memcpy_s(position, remainder, text->data(), text->size());
      if (rc != 0) {
        KREL_LOGE("WriteContextToBuffer::memcpy_s failed %d", rc);
        return -1;
      }
      position += text->size();
      remainder -= text->size();
    }
  }
  return 0;
}

int DedicatedSerializer::ReadContextFromBuffer(const char* buffer, unsigned int size, Context& context) {
  if (size < kFieldWidth || buffer == nullptr) return -1;
  const uint32_t count = LoadField(buffer);
  // The count is only a promise: a huge one ends when the bytes run out.
  uint64_t offset = kFieldWidth;
  std::string key;
  std::string value;
  for (uint32_t i = 0; i < count; ++i) {
    if (!ReadString(buffer, size, &offset, &key) || !ReadString(buffer, size, &offset, &value)) return -1;
    // A writer sends the pairs in ascending order, so a key past the current
    // last one goes to the end with a single comparison; anything else
    // (duplicates, disorder, entries from before the call) takes the search.
    auto& map = context.paramMap;
    if (map.empty() || map.rbegin()->first < key) {
      map.emplace_hint(map.end(), std::move(key), std::move(value));
    } else {
      auto at = map.lower_bound(key);
      if (at != map.end() && at->first == key) {
        at->second = std::move(value);
      } else {
        map.emplace_hint(at, std::move(key), std::move(value));
      }
    }
    key.clear();
    value.clear();
  }
  return 0;
}

int DedicatedSerializer::SerializeToHandle(const std::vector<SerializeItem>& items, rpc::RpcHandle& handle) {
  const unsigned int size = SerializeUtil::CalcSerializeDataSize(items);
  if (size == 0) {
    // The total does not fit in 32 bits: no handle can describe the region,
    // so none is created. The writer's text carries the true total against
    // the largest size a handle can hold (it refuses before touching memory).
    handle.fd = -1;
    const std::string text = SerializeUtil::SerializeToBuffer(items, nullptr, std::numeric_limits<uint32_t>::max());
    KREL_LOGE("serialize to buffer failed, %s", text.c_str());
    return -1;
  }

  UniqueFd region(AshmemAllocator::CreateFd(size));
  handle.fd = region.get();
  if (!region.valid()) {
    KREL_LOGE("AshmemAllocator::CreateFd failed");
    return -1;
  }
  handle.size = size;

  MemoryMapping mapping = MemoryMapping::Adopt(AshmemAllocator::Mmap(region.get(), size), size);
  if (!mapping.valid()) {
    KREL_LOGE("AshmemAllocator::Mmap failed");
    region.reset();
    handle.fd = -1;
    return -1;
  }
  const std::string text = SerializeUtil::SerializeToBuffer(items, reinterpret_cast<char*>(mapping.data()), size);
  mapping.reset();  // unmapped on success and failure alike
  if (!text.empty()) {
    KREL_LOGE("serialize to buffer failed, %s", text.c_str());
    region.reset();
    handle.fd = -1;
    return -1;
  }
  handle.fd = region.release();  // now the reply's; closed by CloseRpcHandles
  return 0;
}

int DedicatedSerializer::DeserializeFromHandle(const std::vector<DeserializeItem>& items,
                                               const rpc::RpcHandle& handle) {
  // Descriptor 0 is refused too: a request never carries standard input.
  if (handle.fd < 1 || handle.size == 0 || !RegionHolds(handle.fd, handle.size)) {
    KREL_LOGE("bad handle parameters");
    return -1;
  }
  MemoryMapping mapping = MemoryMapping::Adopt(AshmemAllocator::Mmap(handle.fd, handle.size), handle.size);
  if (!mapping.valid()) {
    KREL_LOGE("AshmemAllocator::Mmap failed");
    return -1;
  }
  // Everything the items keep is copied out by the destinations and setters
  // before the region is unmapped.
  const std::string text =
      SerializeUtil::DeserializeFromBuffer(items, reinterpret_cast<const char*>(mapping.data()), handle.size);
  mapping.reset();
  if (!text.empty()) {
    KREL_LOGE("serialize to buffer failed, %s", text.c_str());
    return -1;
  }
  return 0;
}

void DedicatedSerializer::CloseRpcHandles(std::vector<rpc::RpcHandle>& handles) {
  for (rpc::RpcHandle& handle : handles) {
    AshmemAllocator::DestroyFd(handle.fd);
    handle.fd = -1;
    handle.size = 0;
  }
  handles.clear();
}

}  // namespace krel
