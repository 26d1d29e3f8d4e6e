// IImageBuffer: a client's image, seen in place in its shared-memory region.
//
// The six integers that describe an image (in the order that
// KREL_CreateImageBufferFromHandle takes them and that an image record of a
// description string carries them):
//   1. width      pixels per row, > 0 (even for NV12/NV21)
//   2. height     rows, > 0 (even for NV12/NV21)
//   3. stride     bytes from the start of one row to the next, >= width *
//                 bytes per pixel; for NV12/NV21 the Y plane and the
//                 interleaved UV plane share it
//   4. format     a PixelFormat value
//   5. offset     byte offset of the first pixel from the start of the region
//                 the handle names, >= 0
//   6. reserved   must be 0 (kept for a future plane layout)
//
// An image occupies offset + stride * height bytes of the region (NV12/NV21:
// offset + stride * height * 3 / 2, the UV plane right after the Y plane).
// Rows are stored top to bottom; the bytes of a row beyond width * bytes per
// pixel are padding and are neither read nor written by the library.
//
// Threading: a buffer is an immutable view; its accessors may be called from
// any thread. Writing pixels needs the caller's own coordination: the client
// process sees every write at once, since the mapping is shared.
// Ownership: the buffer maps the region when it is made and unmaps it when
// the last reference goes; it never closes the descriptor, which stays with
// the RPC handle it came from. Data() is valid as long as the buffer lives.
#ifndef KREL_BUFFER_IMAGE_BUFFER_H_
#define KREL_BUFFER_IMAGE_BUFFER_H_

#include <cstddef>
#include <cstdint>

#include "krel/platform/visibility.h"

namespace krel {

enum class PixelFormat : int32_t {
  GRAY8 = 1,     // 1 byte per pixel
  RGB888 = 2,    // 3 bytes per pixel, R first
  BGR888 = 3,    // 3 bytes per pixel, B first
  RGBA8888 = 4,  // 4 bytes per pixel, R first, A last
  NV12 = 5,      // Y plane (1 byte per pixel), then interleaved U,V at half resolution
  NV21 = 6,      // Y plane (1 byte per pixel), then interleaved V,U at half resolution
};

// Bytes per pixel of the first plane: 1, 3 or 4; 0 for an unknown format.
// Inline, so that clients and engines share the library's own rule without
// linking it.
constexpr int32_t PixelFormatBytesPerPixel(PixelFormat format) {
  switch (format) {
    case PixelFormat::GRAY8:
    case PixelFormat::NV12:
    case PixelFormat::NV21:
      return 1;
    case PixelFormat::RGB888:
    case PixelFormat::BGR888:
      return 3;
    case PixelFormat::RGBA8888:
      return 4;
  }
  return 0;
}

// NV12 and NV21: a Y plane followed by a half-height interleaved chroma plane.
constexpr bool IsSemiPlanar(PixelFormat format) { return format == PixelFormat::NV12 || format == PixelFormat::NV21; }

class KREL_PLATFORM_EXPORT IImageBuffer {
 public:
  virtual ~IImageBuffer();
  virtual int32_t Width() const = 0;
  virtual int32_t Height() const = 0;
  virtual int32_t Stride() const = 0;
  virtual PixelFormat Format() const = 0;
  // The first pixel (region start + offset). Writable.
  virtual uint8_t* Data() const = 0;
  // Bytes of the image from Data() on: stride * height (x 3/2 for NV12/NV21).
  virtual size_t ByteSize() const = 0;
};

}  // namespace krel

#endif  // KREL_BUFFER_IMAGE_BUFFER_H_
