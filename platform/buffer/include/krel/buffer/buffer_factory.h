// The buffer library's two creation functions (C linkage).
//
// The handle names a region: `handle.size` bytes starting `handle.offset`
// bytes into the file behind `handle.fd` (the server always passes offset 0).
// The integers that describe the buffer are documented in image_buffer.h and
// neural_network_buffer.h.
//
// Each function validates before it maps, in this order: the descriptor is a
// memfd (krel/platform/memfd_check.h; a pipe, socket, O_PATH descriptor or any
// other file is refused, the line says which); handle.size > 0 and
// handle.offset >= 0;
// the region's real size (fstat) is at least handle.offset + handle.size; the
// integers describe a valid layout; and the bytes they describe lie within
// handle.size. Every size is computed without integer overflow. A client that
// lies about any of these gets a refusal, never a mapping past the end of its
// region. (The checks hold for the region as it is at that moment. A region
// sealed with F_SEAL_SHRINK, as the client SDK makes them, cannot shrink
// later. One without that seal can. Its mapping is therefore guarded
// (krel/buffer/fault_guard.h): once an access reaches a lost page, the whole
// buffer reads zeros and KREL_RegionFaultedSince reports the region. Every
// client should seal its tensor regions with F_SEAL_SHRINK | F_SEAL_GROW.)
//
// On success `buffer` holds a new buffer that maps the region shared and
// read-write, and 0 is returned. BUFFER_MAP_FAILED also means that the region
// is unsealed and kGuardedMappingCapacity guarded mappings exist already. On any failure `buffer` is left empty, one
// error line (tag "BUFFER") says why, and a BufferResult code is returned;
// callers may rely on `buffer` alone.
//
// Ownership: nothing here closes or duplicates handle.fd; the RPC handle it
// came from owns it, and the descriptor may be closed once the buffer exists
// (the mapping stays valid). The mapping belongs to the buffer and is removed
// with its last reference, unless the mapping cache keeps it for the next call
// over the same region (krel/buffer/mapping_cache.h: only on threads with an
// owner, only regions sealed against shrinking and growing).
//
// Thread-safe; the only state kept between calls is the mapping cache.
#ifndef KREL_BUFFER_BUFFER_FACTORY_H_
#define KREL_BUFFER_BUFFER_FACTORY_H_

#include <cstdint>
#include <memory>
#include <vector>

#include "krel/buffer/image_buffer.h"
#include "krel/buffer/neural_network_buffer.h"
#include "krel/platform/native_handle.h"
#include "krel/platform/visibility.h"

namespace krel {

// Results of the creation functions.
enum BufferResult : int {
  BUFFER_OK = 0,
  BUFFER_BAD_DESCRIPTOR = 1,    // not open, or not a regular file
  BUFFER_BAD_HANDLE = 2,        // handle.size <= 0 or handle.offset < 0
  BUFFER_REGION_TOO_SMALL = 3,  // fstat size below handle.offset + handle.size
  BUFFER_BAD_DESCRIPTION = 4,   // the integers describe no valid image or tensor
  BUFFER_OUT_OF_BOUNDS = 5,     // the described bytes do not fit in handle.size
  BUFFER_MAP_FAILED = 6,        // mmap refused the region
  BUFFER_NO_MEMORY = 7,
};

}  // namespace krel

extern "C" {

KREL_PLATFORM_EXPORT int KREL_CreateImageBufferFromHandle(krel::NativeHandle& handle, int32_t width, int32_t height,
                                                          int32_t stride, int32_t format, int32_t offset,
                                                          int32_t reserved,
                                                          std::shared_ptr<krel::IImageBuffer>& buffer);

// `shape` must hold exactly four dimensions.
KREL_PLATFORM_EXPORT int KREL_CreateNeuralNetworkBufferFromHandle(krel::NativeHandle& handle,
                                                                  const std::vector<int32_t>& shape,
                                                                  int32_t elementType,
                                                                  std::shared_ptr<krel::INeuralNetworkBuffer>& buffer);

}  // extern "C"

#endif  // KREL_BUFFER_BUFFER_FACTORY_H_
