// Placeholder until the buffer library is written: every creation fails.
#include "krel/buffer/buffer_factory.h"

namespace krel {
IImageBuffer::~IImageBuffer() = default;
INeuralNetworkBuffer::~INeuralNetworkBuffer() = default;
int32_t PixelFormatBytesPerPixel(PixelFormat) { return 0; }
int32_t ElementTypeSize(ElementType) { return 0; }
}  // namespace krel

extern "C" int KREL_CreateImageBufferFromHandle(krel::NativeHandle&, int32_t, int32_t, int32_t, int32_t, int32_t,
                                                int32_t, std::shared_ptr<krel::IImageBuffer>& buffer) {
  buffer.reset();
  return 1;
}

extern "C" int KREL_CreateNeuralNetworkBufferFromHandle(krel::NativeHandle&, const std::vector<int32_t>&, int32_t,
                                                        std::shared_ptr<krel::INeuralNetworkBuffer>& buffer) {
  buffer.reset();
  return 1;
}
