// IImageBuffer: a client's image, seen in place in its shared-memory region.
//
// The six integers that describe an image (in the order that
// KREL_CreateImageBufferFromHandle takes them and that an image record of a
// description string carries them):
//   1. width      pixels per row, > 0
//   2. height     rows, > 0
//   3. stride     bytes from one row to the next (for NV12/NV21: of the Y plane
//                 and of the interleaved UV plane), >= width * bytes per pixel
//   4. format     a PixelFormat value
//   5. offset     byte offset of the first pixel in the region, >= 0
//   6. reserved   must be 0
//
// An image occupies offset + stride * height bytes (NV12/NV21:
// offset + stride * height * 3 / 2, height even).
//
// Threading: a buffer is a view; reading from several threads is safe,
// writing needs the caller's own coordination (the client sees writes at once).
// Ownership: the buffer maps the region when it is made and unmaps it when the
// last reference goes; it never closes the descriptor.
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
  RGBA8888 = 4,  // 4 bytes per pixel
  NV12 = 5,      // Y plane, then interleaved U,V at half resolution
  NV21 = 6,      // Y plane, then interleaved V,U at half resolution
};

// Bytes per pixel of the first plane: 1, 3 or 4; 0 for an unknown format.
KREL_PLATFORM_EXPORT int32_t PixelFormatBytesPerPixel(PixelFormat format);

class KREL_PLATFORM_EXPORT IImageBuffer {
 public:
  virtual ~IImageBuffer();
  virtual int32_t Width() const = 0;
  virtual int32_t Height() const = 0;
  virtual int32_t Stride() const = 0;
  virtual PixelFormat Format() const = 0;
  // The first pixel (region start + offset).
  virtual uint8_t* Data() const = 0;
  // Bytes of the image from Data() on: stride * height (x 3/2 for NV12/NV21).
  virtual size_t ByteSize() const = 0;
};

}  // namespace krel

#endif  // KREL_BUFFER_IMAGE_BUFFER_H_
