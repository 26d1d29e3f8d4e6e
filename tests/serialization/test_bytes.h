// Byte-building helpers shared by the serialization tests: little-endian
// fields, concatenation, and the worked example buffers written out byte by
// byte (independently of the code under test).
#ifndef KREL_TESTS_SERIALIZATION_TEST_BYTES_H_
#define KREL_TESTS_SERIALIZATION_TEST_BYTES_H_

#include <cstdint>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

namespace krel {
namespace test {

using Bytes = std::vector<uint8_t>;

inline Bytes Le32(uint32_t value) {
  return {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value >> 16),
          static_cast<uint8_t>(value >> 24)};
}

inline Bytes Le64(uint64_t value) {
  Bytes out;
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
  return out;
}

inline Bytes Text(const std::string& text) { return Bytes(text.begin(), text.end()); }

inline Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

// "serviceId" = 101 (8 bytes), "serviceType" = "abc": 23 bytes.
inline Bytes ExampleItemBuffer() {
  return {0x08, 0x00, 0x00, 0x00, 0x65, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
          0x03, 0x00, 0x00, 0x00, 0x61, 0x62, 0x63, 0x40, 0xE2, 0x01, 0x00};
}

// {"fps": "30", "mode": "1"}: 30 bytes, fps first.
inline Bytes ExampleContext() {
  return {0x02, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00, 0x66, 0x70, 0x73, 0x02, 0x00, 0x00, 0x00,
          0x33, 0x30, 0x04, 0x00, 0x00, 0x00, 0x6D, 0x6F, 0x64, 0x65, 0x01, 0x00, 0x00, 0x00, 0x31};
}

// The example Context as the only item of a reply region: 38 bytes.
inline Bytes ExampleReplyRegion() { return Cat({Le32(30), ExampleContext(), {0x40, 0xE2, 0x01, 0x00}}); }

inline std::string AsString(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

}  // namespace test
}  // namespace krel

#endif  // KREL_TESTS_SERIALIZATION_TEST_BYTES_H_
