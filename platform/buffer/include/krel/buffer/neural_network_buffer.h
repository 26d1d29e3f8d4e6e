// INeuralNetworkBuffer: a client's tensor of a neural network, seen in place
// in its shared-memory region.
//
// It is described by an element type (ElementType) and a shape of four
// dimensions, each > 0 (use 1 for unused leading dimensions, e.g. 1,1,1,N).
// The tensor occupies the product of the dimensions times the element size
// bytes, from the start of the region.
//
// Threading and ownership as for IImageBuffer: a mapped view that unmaps when
// the last reference goes and never closes the descriptor.
#ifndef KREL_BUFFER_NEURAL_NETWORK_BUFFER_H_
#define KREL_BUFFER_NEURAL_NETWORK_BUFFER_H_

#include <array>
#include <cstddef>
#include <cstdint>

#include "krel/platform/visibility.h"

namespace krel {

enum class ElementType : int32_t {
  FLOAT32 = 1,
  FLOAT16 = 2,
  INT8 = 3,
  UINT8 = 4,
  INT32 = 5,
};

// Bytes per element: 4, 2, 1, 1 or 4; 0 for an unknown type.
KREL_PLATFORM_EXPORT int32_t ElementTypeSize(ElementType type);

class KREL_PLATFORM_EXPORT INeuralNetworkBuffer {
 public:
  virtual ~INeuralNetworkBuffer();
  virtual ElementType Type() const = 0;
  virtual std::array<int32_t, 4> Shape() const = 0;
  // Product of the four dimensions.
  virtual size_t ElementCount() const = 0;
  virtual void* Data() const = 0;
  // ElementCount() * element size.
  virtual size_t ByteSize() const = 0;
};

}  // namespace krel

#endif  // KREL_BUFFER_NEURAL_NETWORK_BUFFER_H_
