// INeuralNetworkBuffer: a client's tensor of a neural network, seen in place
// in its shared-memory region.
//
// It is described by an element type (an ElementType value, first integer of
// a neural-network record) and a shape of exactly four dimensions, each > 0
// (use 1 for unused leading dimensions, e.g. 1,1,1,N). The elements are dense,
// in row-major order (the last dimension varies fastest), and occupy the
// product of the dimensions times the element size bytes from the start of
// the region the handle names.
//
// Threading and ownership as for IImageBuffer: an immutable, mapped view that
// unmaps when the last reference goes and never closes the descriptor.
#ifndef KREL_BUFFER_NEURAL_NETWORK_BUFFER_H_
#define KREL_BUFFER_NEURAL_NETWORK_BUFFER_H_

#include <array>
#include <cstddef>
#include <cstdint>

#include "krel/platform/visibility.h"

namespace krel {

enum class ElementType : int32_t {
  FLOAT32 = 1,  // IEEE 754 binary32
  FLOAT16 = 2,  // IEEE 754 binary16, stored as 2 raw bytes
  INT8 = 3,
  UINT8 = 4,
  INT32 = 5,
};

// Bytes per element: 4, 2, 1, 1 or 4; 0 for an unknown type. Inline, like
// PixelFormatBytesPerPixel.
constexpr int32_t ElementTypeSize(ElementType type) {
  switch (type) {
    case ElementType::FLOAT32:
    case ElementType::INT32:
      return 4;
    case ElementType::FLOAT16:
      return 2;
    case ElementType::INT8:
    case ElementType::UINT8:
      return 1;
  }
  return 0;
}

class KREL_PLATFORM_EXPORT INeuralNetworkBuffer {
 public:
  virtual ~INeuralNetworkBuffer();
  virtual ElementType Type() const = 0;
  virtual std::array<int32_t, 4> Shape() const = 0;
  // Product of the four dimensions.
  virtual size_t ElementCount() const = 0;
  // The first element (region start). Writable.
  virtual void* Data() const = 0;
  // ElementCount() * element size.
  virtual size_t ByteSize() const = 0;
};

}  // namespace krel

#endif  // KREL_BUFFER_NEURAL_NETWORK_BUFFER_H_
