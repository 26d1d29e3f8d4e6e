// Writer and reader of the item buffer format; the layout is drawn in
// serialize_util.h.
#include "krel/protocol/serialize_util.h"

#include <cstring>
#include <limits>

#include "krel/platform/securec.h"

namespace krel {

namespace {

constexpr uint64_t kFieldWidth = sizeof(uint32_t);  // a length field, and the tail
constexpr uint64_t kMaxTotal = std::numeric_limits<uint32_t>::max();

// Format fields sit at any byte offset: copy them bytewise, never through a
// cast pointer. Host order is the wire order.
inline uint32_t LoadField(const char* at) {
  uint32_t value;
  std::memcpy(&value, at, sizeof(value));
  return value;
}

inline void StoreField(char* at, uint32_t value) { std::memcpy(at, &value, sizeof(value)); }

// The true total, which may exceed 32 bits; it cannot wrap in 64 bits for any
// list that fits in memory.
uint64_t TotalOf(const std::vector<SerializeItem>& items) {
  uint64_t total = kFieldWidth;
  for (const SerializeItem& item : items) total += kFieldWidth + item.size;
  return total;
}

}  // namespace

unsigned int SerializeUtil::CalcSerializeDataSize(const std::vector<SerializeItem>& items) {
  const uint64_t total = TotalOf(items);
  // A wrapped total would be a small, plausible size and the region created
  // from it far too short; 0 is no real total and nothing can be written
  // into it.
  return total > kMaxTotal ? 0u : static_cast<unsigned int>(total);
}

std::string SerializeUtil::SerializeToBuffer(const std::vector<SerializeItem>& items, char* buffer,
                                             unsigned int bufferSize) {
  const uint64_t total = TotalOf(items);
  if (total > bufferSize) {
    return "buffer too small, data size " + std::to_string(total) + " > buffer size " + std::to_string(bufferSize);
  }
  if (buffer == nullptr) return "null buffer";

  // The checked total bounds every step below: position + remainder always
  // ends at buffer + bufferSize, and the remainder still counts the tail, so
  // the bound handed to memcpy_s is never 0.
  char* position = buffer;
  uint64_t remainder = bufferSize;
  for (const SerializeItem& item : items) {
    StoreField(position, item.size);
    position += kFieldWidth;
    remainder -= kFieldWidth;
    if (item.data != nullptr) {
      if (memcpy_s(position, remainder, item.data, item.size) != 0) return "SerializeToBuffer::memcpy_s failed";
    } else if (item.getSrcFunc == nullptr) {
      return item.name + ":null data source";
    } else if ((*item.getSrcFunc)(position, item.size) != 0) {
      return item.name + ":getSrcFunc failed";
    }
    position += item.size;
    remainder -= item.size;
  }
  StoreField(position, TAIL_MAGIC_NUMBER);
  return std::string();
}

std::string SerializeUtil::DeserializeFromBuffer(const std::vector<DeserializeItem>& items, const char* buffer,
                                                 unsigned int bufferSize) {
  if (buffer == nullptr) return "null buffer";
  if (bufferSize < kFieldWidth) return "invalid bufferSize, too small to hold overhead";

  // 64-bit: a stored length near 2^32 must not wrap sizeSum back into range.
  // The "line" numbers in the texts are part of the messages clients match.
  const char* position = buffer;
  uint64_t sizeSum = 0;
  for (const DeserializeItem& item : items) {
    if (sizeSum + kFieldWidth > bufferSize) return item.name + ":sizeSum is larger than bufferSize line63";
    // Read once: the peer may rewrite the field, so only this copy is used.
    const uint32_t length = LoadField(position);
    position += kFieldWidth;
    if (item.size != ANY_ITEM_SIZE && item.size != length) return item.name + ":item size not match";
    sizeSum += kFieldWidth + length;
    if (sizeSum > bufferSize) return item.name + ":sizeSum is larger than bufferSize line72";
    if (item.data != nullptr) {
      // ANY_ITEM_SIZE is no bound for a plain destination, and memcpy_s would
      // zero that many bytes of it on failure: refuse before calling it.
      if (item.size == ANY_ITEM_SIZE || memcpy_s(item.data, item.size, position, length) != 0) {
        return "DeserializeFromBuffer::memcpy_s failed";
      }
    } else if (item.setDestFunc == nullptr) {
      return item.name + ":deserialze has no data destination";
    } else if ((*item.setDestFunc)(position, length) != 0) {
      return item.name + ":setDestFunc failed";
    }
    position += length;
  }
  if (sizeSum + kFieldWidth > bufferSize) return "tail check:sizeSum is larger than bufferSize line90";
  if (LoadField(position) != TAIL_MAGIC_NUMBER) return "tail magic number error";
  return std::string();
}

}  // namespace krel
