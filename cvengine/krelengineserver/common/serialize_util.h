// The item buffer format: the content of every request and reply region and
// of the tensor description strings.
//
// A buffer is positional: for each item in list order a 4-byte length and
// that many bytes, then the 4-byte TAIL_MAGIC_NUMBER. Lengths and the tail are
// uint32 in host (little-endian) order, unaligned, with no padding. Names,
// counts and types are not in the buffer; writer and reader must agree on the
// list. Total size S = 4 + sum(4 + Li).
//
//   offset 0      L0 (4 bytes)
//   offset 4      item 0 (L0 bytes)
//   offset 4+L0   L1 ...
//   offset S-4    40 E2 01 00  (123456)
//
// Readers are bounded: every length is read once, checked in 64-bit
// arithmetic against the buffer size, and only then used (the buffer may be
// shared memory that the peer can still change). Bytes after the tail are
// ignored.
//
// Stateless; any number of threads may call these at once. Failures come
// back as the returned text (empty on success); nothing here logs.
#ifndef KREL_KRELENGINESERVER_COMMON_SERIALIZE_UTIL_H_
#define KREL_KRELENGINESERVER_COMMON_SERIALIZE_UTIL_H_

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace krel {

constexpr uint32_t TAIL_MAGIC_NUMBER = 123456;
constexpr uint32_t ANY_ITEM_SIZE = 0xFFFFFFFFu;

// One item to write. `data` wins over `getSrcFunc`; the function must write
// exactly `size` bytes at its destination and return 0.
struct SerializeItem {
  std::string name;
  uint32_t size = 0;
  const void* data = nullptr;
  const std::function<int(char*, unsigned int)>* getSrcFunc = nullptr;
};

// One item to read. `size` is the length the item must have, or
// ANY_ITEM_SIZE (only together with setDestFunc). `data` receives exactly
// `size` bytes; otherwise `setDestFunc` is given the bytes in place (valid
// only during the call) and returns 0 on success.
struct DeserializeItem {
  std::string name;
  uint32_t size = 0;
  void* data = nullptr;
  const std::function<int(const char*, unsigned int)>* setDestFunc = nullptr;
};

class SerializeUtil {
 public:
  // The total S in uint32 arithmetic, as the format defines it. A list whose
  // total does not fit in 32 bits is refused by SerializeToBuffer.
  static unsigned int CalcSerializeDataSize(const std::vector<SerializeItem>& items);
  static std::string SerializeToBuffer(const std::vector<SerializeItem>& items, char* buffer,
                                       unsigned int bufferSize);
  static std::string DeserializeFromBuffer(const std::vector<DeserializeItem>& items, const char* buffer,
                                           unsigned int bufferSize);
};

}  // namespace krel

#endif  // KREL_KRELENGINESERVER_COMMON_SERIALIZE_UTIL_H_
