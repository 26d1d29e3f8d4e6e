// The item buffer format: the content of every request and reply region and
// of the tensor description strings. Clients outside this repository write
// and read it too, so the layout below is a wire format and must not change.
//
// A buffer is positional: for each item in list order a 4-byte length and
// that many bytes, then the 4-byte TAIL_MAGIC_NUMBER. Lengths and the tail are
// uint32 in host (little-endian) order, at any byte offset (no padding, no
// alignment). Names, counts and types are not in the buffer; writer and
// reader must build the same list. Total size S = 4 + sum(4 + Li); an empty
// list is the 4 bytes of the tail.
//
//   offset 0        L0 (4 bytes)
//   offset 4        item 0 (L0 bytes)
//   offset 4+L0     L1 (4 bytes)
//   offset 8+L0     item 1 (L1 bytes)
//   ...
//   offset S-4      40 E2 01 00  (123456)
//
// Example: "serviceId" = 101 (8 bytes) then "serviceType" = "abc" is 23 bytes:
//   08 00 00 00 | 65 00 00 00 00 00 00 00 | 03 00 00 00 | 61 62 63 | 40 E2 01 00
//
// The reader is bounded: every length field is read exactly once, checked in
// 64-bit arithmetic against the buffer size, and only then used, because the
// buffer is usually shared memory that the peer can still change while it is
// read. Bytes after the tail are ignored. Totals are kept to 32 bits: a list
// whose total does not fit is refused (see CalcSerializeDataSize).
//
// Stateless; any number of threads may call these at once. A list, its
// destinations and its buffer belong to one call at a time. Failures come back
// as the returned text (empty on success); nothing here logs. No descriptor
// or mapping is touched here: callers own the buffer.
#ifndef KREL_PROTOCOL_SERIALIZE_UTIL_H_
#define KREL_PROTOCOL_SERIALIZE_UTIL_H_

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace krel {

constexpr uint32_t TAIL_MAGIC_NUMBER = 123456;  // bytes 40 E2 01 00
constexpr uint32_t ANY_ITEM_SIZE = 0xFFFFFFFFu;

// One item to write. `data` wins over `getSrcFunc`; the function must write
// exactly `size` bytes at its destination and return 0 (any other value is a
// failure). It is called even for `size` 0. The function object is not owned
// and must outlive the call.
struct SerializeItem {
  std::string name;  // only for error texts
  uint32_t size = 0;
  const void* data = nullptr;
  const std::function<int(char*, unsigned int)>* getSrcFunc = nullptr;
};

// One item to read. `size` is the length the item must have in the buffer, or
// ANY_ITEM_SIZE to take whatever it holds (only together with setDestFunc: a
// plain `data` destination needs a real bound and is refused as a copy
// failure). `data` receives exactly `size` bytes; otherwise `setDestFunc` is
// given the bytes in place (valid only during the call) and the stored length,
// and returns 0 on success. The function object is not owned and must outlive
// the call.
struct DeserializeItem {
  std::string name;  // only for error texts
  uint32_t size = 0;
  void* data = nullptr;
  const std::function<int(const char*, unsigned int)>* setDestFunc = nullptr;
};

class SerializeUtil {
 public:
  // The total S. A total that does not fit in 32 bits gives 0, which no real
  // list can have (the tail alone is 4 bytes): a caller that creates a region
  // of that size gets an empty one that cannot be mapped, and SerializeToBuffer
  // refuses the list with its true total.
  static unsigned int CalcSerializeDataSize(const std::vector<SerializeItem>& items);
  // Writes `items` at `buffer`. Refuses a total larger than `bufferSize` (also
  // a total past 32 bits) before writing anything: "buffer too small, data
  // size <S> > buffer size <bufferSize>", with the true S. Bytes from S on are
  // left as they were. A null buffer that passes the size check is refused as
  // "null buffer". After a later failure the earlier items stay written and
  // there is no tail.
  static std::string SerializeToBuffer(const std::vector<SerializeItem>& items, char* buffer, unsigned int bufferSize);
  // Reads `buffer` into the destinations of `items`. After a failure the
  // destinations of the earlier items are filled and their setters have run.
  static std::string DeserializeFromBuffer(const std::vector<DeserializeItem>& items, const char* buffer,
                                           unsigned int bufferSize);
};

}  // namespace krel

#endif  // KREL_PROTOCOL_SERIALIZE_UTIL_H_
