// Item lists through RPC handles, and the Context encoding drawn in
// dedicated_serializer.h.
#include "krel/protocol/dedicated_serializer.h"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <string>
#include <utility>

#include "krel/platform/memfd_check.h"
#include "krel/platform/memory_mapping.h"
#include "krel/platform/securec.h"
#include "krel/platform/unique_fd.h"
#include "krel/protocol/ashmem_allocator.h"
#include "protocol_log.h"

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

// Whether `fd` is a memfd (krel/platform/memfd_check.h: a read of any other
// file could hold the reading thread) holding at least `size` bytes. A peer
// chooses the size it claims: a claim past the region's end is refused before
// anything is read or allocated for it.
bool RegionHolds(int fd, uint32_t size) {
  struct stat status;
  return MemfdProblem(fd, status) == nullptr && status.st_size >= static_cast<off_t>(size);
}

// ---------------------------------------------------------------------------
// The request bound.

constexpr char kMaxRequestVariable[] = "KREL_MAX_REQUEST_BYTES";

// A positive decimal byte count, nothing else (no sign, no blanks, no unit).
bool ParseByteCount(const char* text, uint64_t* value) {
  if (text == nullptr || *text < '0' || *text > '9') return false;
  errno = 0;
  char* end = nullptr;
  const unsigned long long parsed = std::strtoull(text, &end, 10);
  if (errno != 0 || *end != '\0' || parsed == 0) return false;
  *value = parsed;
  return true;
}

uint64_t ReadMaxRequestBytes() {
  const char* text = std::getenv(kMaxRequestVariable);
  if (text == nullptr) return DedicatedSerializer::kDefaultMaxRequestBytes;
  uint64_t value = 0;
  if (!ParseByteCount(text, &value)) {
    KREL_LOGW("KREL_MAX_REQUEST_BYTES value [%.32s] is not a byte count, ignored; the bound stays %llu bytes", text,
              static_cast<unsigned long long>(DedicatedSerializer::kDefaultMaxRequestBytes));
    return DedicatedSerializer::kDefaultMaxRequestBytes;
  }
  KREL_LOGI("request regions bounded at %llu bytes (KREL_MAX_REQUEST_BYTES)", static_cast<unsigned long long>(value));
  return value;
}

// ---------------------------------------------------------------------------
// Scratch memory: the server's own copy of a request, or a reply before it
// goes into its region.
//
// Each thread keeps one heap buffer of up to kKeptScratchBytes for its next
// call, so the usual request of a few hundred bytes costs no allocation. A
// larger size gets an anonymous private mapping of its own, unmapped when the
// call ends: one client's huge request does not stay resident in every worker
// thread. A nested use on the same thread (a setter that reads another
// region) finds the kept buffer taken and gets one of its own.

constexpr size_t kKeptScratchBytes = size_t{1} << 20;
constexpr size_t kFirstScratchBytes = size_t{64} << 10;

struct KeptScratch {
  std::unique_ptr<char[]> bytes;
  size_t capacity = 0;
};

thread_local KeptScratch t_keptScratch;

class ScratchBuffer {
 public:
  // data() is null when the memory could not be had.
  explicit ScratchBuffer(size_t size) {
    if (size > kKeptScratchBytes) {
      void* address = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      large_ = MemoryMapping::Adopt(address, size);
      data_ = reinterpret_cast<char*>(large_.data());
      return;
    }
    if (t_keptScratch.capacity >= size && t_keptScratch.bytes != nullptr) {
      kept_ = std::move(t_keptScratch.bytes);
      capacity_ = std::exchange(t_keptScratch.capacity, 0);
    } else {
      capacity_ = size < kFirstScratchBytes ? kFirstScratchBytes : size;
      kept_.reset(new (std::nothrow) char[capacity_]);
      if (kept_ == nullptr) capacity_ = 0;
    }
    data_ = kept_.get();
  }
  ~ScratchBuffer() {
    // The larger buffer of the two stays with the thread.
    if (kept_ != nullptr && capacity_ > t_keptScratch.capacity) {
      t_keptScratch.bytes = std::move(kept_);
      t_keptScratch.capacity = capacity_;
    }
  }
  ScratchBuffer(const ScratchBuffer&) = delete;
  ScratchBuffer& operator=(const ScratchBuffer&) = delete;

  char* data() const { return data_; }

 private:
  std::unique_ptr<char[]> kept_;
  size_t capacity_ = 0;
  MemoryMapping large_;
  char* data_ = nullptr;
};

// ---------------------------------------------------------------------------
// Region I/O by descriptor: nothing of a region is ever mapped here, so a
// region that shrinks under the copy gives a short read, never a fault.

// Reads `size` bytes from offset 0. A failure is logged once.
bool ReadRegion(int fd, char* into, uint32_t size) {
  size_t done = 0;
  while (done < size) {
    const ssize_t got = pread(fd, into + done, size - done, static_cast<off_t>(done));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      KREL_LOGE("request region read failed after %zu of %u bytes, errno %d", done, size, errno);
      return false;
    }
    if (got == 0) {
      KREL_LOGE("request region shrank while read, %zu of %u bytes read", done, size);
      return false;
    }
    done += static_cast<size_t>(got);
  }
  return true;
}

// Writes `size` bytes at offset 0 of a region of that size. A failure is
// logged once.
bool WriteRegion(int fd, const char* from, uint32_t size) {
  size_t done = 0;
  while (done < size) {
    const ssize_t wrote = pwrite(fd, from + done, size - done, static_cast<off_t>(done));
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) {
      KREL_LOGE("reply region write failed after %zu of %u bytes, errno %d", done, size, wrote < 0 ? errno : 0);
      return false;
    }
    done += static_cast<size_t>(wrote);
  }
  return true;
}

}  // namespace

uint64_t DedicatedSerializer::MaxRequestBytes() {
  static const uint64_t bound = ReadMaxRequestBytes();
  return bound;
}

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

  // The reply is put together in the server's own memory and then written
  // into the new region: the region is never mapped here.
  ScratchBuffer buffer(size);
  if (buffer.data() == nullptr) {
    KREL_LOGE("reply buffer of %u bytes could not be allocated", size);
    region.reset();
    handle.fd = -1;
    return -1;
  }
  const std::string text = SerializeUtil::SerializeToBuffer(items, buffer.data(), size);
  if (!text.empty()) {
    KREL_LOGE("serialize to buffer failed, %s", text.c_str());
    region.reset();
    handle.fd = -1;
    return -1;
  }
  if (!WriteRegion(region.get(), buffer.data(), size)) {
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
  const uint64_t bound = MaxRequestBytes();
  if (handle.size > bound) {
    KREL_LOGE("request region of %u bytes refused, larger than the bound of %llu bytes", handle.size,
              static_cast<unsigned long long>(bound));
    return -1;
  }
  // The request is copied into memory the server owns before it is parsed:
  // the client may still change or shrink its region, and only the copy is
  // read from here on. The size checked above is only a hint for that copy,
  // never a promise that the bytes are still there.
  ScratchBuffer buffer(handle.size);
  if (buffer.data() == nullptr) {
    KREL_LOGE("request buffer of %u bytes could not be allocated", handle.size);
    return -1;
  }
  if (!ReadRegion(handle.fd, buffer.data(), handle.size)) return -1;
  // Everything the items keep is copied out by the destinations and setters
  // before the buffer goes back.
  const std::string text = SerializeUtil::DeserializeFromBuffer(items, buffer.data(), handle.size);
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
