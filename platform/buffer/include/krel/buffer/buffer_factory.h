// The buffer library's two creation functions (C linkage).
//
// Each validates before it maps: the descriptor must be open, the region's
// real size (fstat) at least handle.size, and the bytes that the integers
// describe must lie within handle.size, computed without overflow. On success
// `buffer` holds a new buffer that maps the region shared and read-write; on
// any failure it is left empty. Nothing here closes handle.fd: the RPC handle
// it came from owns it. Return value: 0 success, non-zero failure (callers
// may rely on `buffer` alone).
//
// Thread-safe; no state is kept between calls.
#ifndef KREL_BUFFER_BUFFER_FACTORY_H_
#define KREL_BUFFER_BUFFER_FACTORY_H_

#include <cstdint>
#include <memory>
#include <vector>

#include "krel/buffer/image_buffer.h"
#include "krel/buffer/neural_network_buffer.h"
#include "krel/native_handle.h"
#include "krel/platform/visibility.h"

extern "C" {

KREL_PLATFORM_EXPORT int KREL_CreateImageBufferFromHandle(krel::NativeHandle& handle, int32_t width,
                                                           int32_t height, int32_t stride, int32_t format,
                                                           int32_t offset, int32_t reserved,
                                                           std::shared_ptr<krel::IImageBuffer>& buffer);

KREL_PLATFORM_EXPORT int KREL_CreateNeuralNetworkBufferFromHandle(
    krel::NativeHandle& handle, const std::vector<int32_t>& shape, int32_t elementType,
    std::shared_ptr<krel::INeuralNetworkBuffer>& buffer);

}  // extern "C"

#endif  // KREL_BUFFER_BUFFER_FACTORY_H_
