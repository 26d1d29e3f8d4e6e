// The buffer library: image and neural-network buffers over a client's
// shared-memory region. See krel/buffer/buffer_factory.h for the contract.
#include "krel/buffer/buffer_factory.h"

#include <sys/stat.h>

#include <cerrno>
#include <new>
#include <utility>

#include "guarded_mapping.h"
#include "krel/buffer/fault_guard.h"
#include "krel/platform/ai_log.h"
#include "krel/platform/memfd_check.h"
#include "mapping_cache.h"

// Two exported functions turn a client's handle and raw integer description into a buffer object
// that views the mapped region in place. Both take the same path: empty the out pointer, check the
// descriptor and its real size, validate the description and work out its byte count, compare that
// with the handle, and only then map and wrap. The fstat taken by the first check is handed on to
// the mapping step. A failure is logged, returns a BUFFER_ code and leaves the out pointer empty.
// Each buffer shares ownership of its mapping, so its pointers hold while it lives.
#define KREL_BUFFER_LOGE(fmt, ...) AI_Log_Print(AI_LOG_LEVEL_ERROR, "BUFFER", fmt, ##__VA_ARGS__)

namespace krel {

IImageBuffer::~IImageBuffer() = default;
INeuralNetworkBuffer::~INeuralNetworkBuffer() = default;

namespace {

// Checks nothing itself: the factory function must already have proved that offset plus byteSize
// lies inside the mapped range.
class ImageBuffer final : public IImageBuffer {
 public:
  ImageBuffer(std::shared_ptr<const GuardedMapping> region, int32_t width, int32_t height, int32_t stride,
              PixelFormat format, size_t offset, size_t byteSize)
      : region_(std::move(region)),
        width_(width),
        height_(height),
        stride_(stride),
        format_(format),
        offset_(offset),
        byteSize_(byteSize) {}

  int32_t Width() const override { return width_; }
  int32_t Height() const override { return height_; }
  int32_t Stride() const override { return stride_; }
  PixelFormat Format() const override { return format_; }
  // The offset counts from the start of the handle's range, so handle.offset must not be added
  // again.
  uint8_t* Data() const override { return region_->data() + offset_; }
  // Counts from the first pixel, without the offset, and includes row padding and, for NV12 and
  // NV21, the second plane.
  size_t ByteSize() const override { return byteSize_; }

 private:
  // Fresh or kept by the mapping cache; either way shared by nobody but the
  // cache.
  const std::shared_ptr<const GuardedMapping> region_;
  const int32_t width_;
  const int32_t height_;
  const int32_t stride_;
  const PixelFormat format_;
  const size_t offset_;  // of the first pixel within region_
  const size_t byteSize_;
};

// Takes count and size as computed by the factory function, whose overflow checks they depend on.
class NeuralNetworkBuffer final : public INeuralNetworkBuffer {
 public:
  NeuralNetworkBuffer(std::shared_ptr<const GuardedMapping> region, ElementType type,
                      const std::array<int32_t, 4>& shape, size_t elementCount, size_t byteSize)
      : region_(std::move(region)), type_(type), shape_(shape), elementCount_(elementCount), byteSize_(byteSize) {}

  ElementType Type() const override { return type_; }
  std::array<int32_t, 4> Shape() const override { return shape_; }
  size_t ElementCount() const override { return elementCount_; }
  void* Data() const override { return region_->data(); }
  size_t ByteSize() const override { return byteSize_; }

 private:
  const std::shared_ptr<const GuardedMapping> region_;
  const ElementType type_;
  const std::array<int32_t, 4> shape_;
  const size_t elementCount_;
  const size_t byteSize_;
};

// The functions have C linkage, so no exception may leave them: an allocation
// failure becomes an empty pointer like every other failure.
template <typename T, typename... Args>
std::shared_ptr<T> MakeSharedNoThrow(Args&&... args) noexcept {
  // Only bad_alloc is caught; under noexcept any other exception would end the process. If the
  // allocation fails, a pointer passed with std::move has not been moved from yet, so the caller
  // still owns the mapping and releases it on return.
  try {
    return std::make_shared<T>(std::forward<Args>(args)...);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

// The checks of the handle against the real region, common to both kinds.
// `st` receives the region's fstat (its identity for the fault guard).
// Only a memfd is mapped (krel/platform/memfd_check.h): a mapping of any
// other file could hold the engine's thread in a page fault.
int CheckRegion(const NativeHandle& handle, const char* kind, struct stat& st) {
  // A null result means the descriptor is acceptable; otherwise it is the text for the log. This
  // has to come first because the size check below reads st.
  const char* problem = MemfdProblem(handle.fd, st);
  if (problem != nullptr) {
    KREL_BUFFER_LOGE("%s refused: descriptor %d %s", kind, handle.fd, problem);
    return BUFFER_BAD_DESCRIPTOR;
  }
  // Later code casts handle.size to uint64, where a negative value would turn into a huge limit.
  if (handle.size <= 0 || handle.offset < 0) {
    KREL_BUFFER_LOGE("%s refused: handle size %d, offset %d", kind, handle.size, handle.offset);
    return BUFFER_BAD_HANDLE;
  }
  // int32 + int32 cannot overflow int64.
  int64_t claimedEnd = static_cast<int64_t>(handle.offset) + handle.size;
  // The region may be larger than the claim but not smaller: offset 4096 with size 8192 needs at
  // least 12288 bytes.
  if (static_cast<int64_t>(st.st_size) < claimedEnd) {
    KREL_BUFFER_LOGE("%s refused: region of descriptor %d holds %lld bytes, handle claims %lld", kind, handle.fd,
                     static_cast<long long>(st.st_size), static_cast<long long>(claimedEnd));
    return BUFFER_REGION_TOO_SMALL;
  }
  return BUFFER_OK;
}

bool IsTwoPlaneYuv(PixelFormat format) { return format == PixelFormat::NV12 || format == PixelFormat::NV21; }

// Bytes from the region start to the end of the image, or a failure. All
// factors come from int32 values checked to be positive, so stride * height
// stays below 2^62 and the 3/2 plane factor and the offset keep it below 2^63:
// uint64 arithmetic cannot wrap here.
int ImageEnd(int32_t width, int32_t height, int32_t stride, PixelFormat format, int32_t offset, int32_t reserved,
             uint64_t& imageBytes) {
  int32_t bytesPerPixel = PixelFormatBytesPerPixel(format);
  // The format is a cast client integer, so it may match no enumerator. A size of 0 would let any
  // positive stride pass the row check below.
  if (bytesPerPixel == 0) {
    KREL_BUFFER_LOGE("image buffer refused: unknown pixel format %d", static_cast<int>(format));
    return BUFFER_BAD_DESCRIPTION;
  }
  if (width <= 0 || height <= 0 || stride <= 0 || offset < 0 || reserved != 0) {
    KREL_BUFFER_LOGE("image buffer refused: width %d, height %d, stride %d, offset %d, reserved %d", width, height,
                     stride, offset, reserved);
    return BUFFER_BAD_DESCRIPTION;
  }
  // Widened before multiplying: 2^30 pixels of 4 bytes make 2^32, which int32 cannot hold.
  if (static_cast<uint64_t>(stride) < static_cast<uint64_t>(width) * static_cast<uint64_t>(bytesPerPixel)) {
    KREL_BUFFER_LOGE("image buffer refused: stride %d below a row of %d pixels of %d bytes", stride, width,
                     bytesPerPixel);
    return BUFFER_BAD_DESCRIPTION;
  }
  // The last row counts with its full stride, so its padding must fit in the handle too.
  uint64_t plane = static_cast<uint64_t>(stride) * static_cast<uint64_t>(height);
  if (IsTwoPlaneYuv(format)) {
    // The second plane holds one colour sample pair for each 2x2 block of pixels, so odd
    // dimensions would leave partial blocks.
    if (width % 2 != 0 || height % 2 != 0) {
      KREL_BUFFER_LOGE("image buffer refused: %dx%d is not even in both dimensions", width, height);
      return BUFFER_BAD_DESCRIPTION;
    }
    // For 1280x720 with stride 1280, 921600 bytes grow by 460800 to 1382400. The height is even
    // here, so the halving is exact.
    plane += plane / 2;
  }
  imageBytes = plane;
  return BUFFER_OK;
}

}  // namespace
}  // namespace krel

extern "C" int KREL_CreateImageBufferFromHandle(krel::NativeHandle& handle, int32_t width, int32_t height,
                                                int32_t stride, int32_t format, int32_t offset, int32_t reserved,
                                                std::shared_ptr<krel::IImageBuffer>& buffer) {
  using namespace krel;
  // Done before any check, so every early return leaves the pointer empty; it also lets go of a
  // buffer the caller still held there.
  buffer.reset();
  struct stat region;
  int result = CheckRegion(handle, "image buffer", region);
  if (result != BUFFER_OK) return result;

  PixelFormat pixelFormat = static_cast<PixelFormat>(format);
  uint64_t imageBytes = 0;
  result = ImageEnd(width, height, stride, pixelFormat, offset, reserved, imageBytes);
  if (result != BUFFER_OK) return result;
  uint64_t end = static_cast<uint64_t>(offset) + imageBytes;
  // The limit is the handle's size, not the file's, since a handle may name only part of a larger
  // region. An image ending exactly at the limit is accepted.
  if (end > static_cast<uint64_t>(handle.size)) {
    KREL_BUFFER_LOGE("image buffer refused: image needs %llu bytes, handle holds %d",
                     static_cast<unsigned long long>(end), handle.size);
    return BUFFER_OUT_OF_BOUNDS;
  }

  std::shared_ptr<const GuardedMapping> mapping = MapClientRegion(handle, region);
  if (!mapping) {
    // errno is read before logging, which could change it. ENOSPC is what the fault guard sets
    // when its table has no free slot for an unsealed region.
    if (errno == ENOSPC) {
      KREL_BUFFER_LOGE("image buffer refused: descriptor %d is not sealed and %zu guarded mappings exist", handle.fd,
                       kGuardedMappingCapacity);
    } else {
      KREL_BUFFER_LOGE("image buffer refused: descriptor %d cannot be mapped", handle.fd);
    }
    return BUFFER_MAP_FAILED;
  }
  // Both casts are lossless, as the two values together do not exceed an int32 handle size.
  buffer = MakeSharedNoThrow<ImageBuffer>(std::move(mapping), width, height, stride, pixelFormat,
                                          static_cast<size_t>(offset), static_cast<size_t>(imageBytes));
  if (!buffer) {
    KREL_BUFFER_LOGE("image buffer refused: out of memory");
    return BUFFER_NO_MEMORY;
  }
  return BUFFER_OK;
}

extern "C" int KREL_CreateNeuralNetworkBufferFromHandle(krel::NativeHandle& handle, const std::vector<int32_t>& shape,
                                                        int32_t elementType,
                                                        std::shared_ptr<krel::INeuralNetworkBuffer>& buffer) {
  using namespace krel;
  buffer.reset();
  struct stat region;
  int result = CheckRegion(handle, "neural-network buffer", region);
  if (result != BUFFER_OK) return result;

  ElementType type = static_cast<ElementType>(elementType);
  int32_t elementSize = ElementTypeSize(type);
  // A size of 0 would make every tensor 0 bytes long and pass the bounds check.
  if (elementSize == 0) {
    KREL_BUFFER_LOGE("neural-network buffer refused: unknown element type %d", elementType);
    return BUFFER_BAD_DESCRIPTION;
  }
  // Must precede the indexing below, which does not check the vector's length.
  if (shape.size() != 4) {
    KREL_BUFFER_LOGE("neural-network buffer refused: shape has %zu dimensions, not 4", shape.size());
    return BUFFER_BAD_DESCRIPTION;
  }
  std::array<int32_t, 4> dims = {shape[0], shape[1], shape[2], shape[3]};
  // Four int32 dimensions can reach 2^124 elements: every step is checked.
  uint64_t count = 1;
  // Once set, the flag stays set and stops further multiplication, but the loop goes on, so a zero
  // or negative dimension after an overflow is still reported as a bad description rather than as
  // out of bounds.
  bool overflow = false;
  for (int32_t dim : dims) {
    if (dim <= 0) {
      KREL_BUFFER_LOGE("neural-network buffer refused: shape %d,%d,%d,%d", dims[0], dims[1], dims[2], dims[3]);
      return BUFFER_BAD_DESCRIPTION;
    }
    overflow = overflow || __builtin_mul_overflow(count, static_cast<uint64_t>(dim), &count);
  }
  uint64_t bytes = 0;
  // Shape 1,3,224,224 of FLOAT32 gives 150528 elements and 602112 bytes. After an earlier overflow
  // this is skipped and bytes stays 0, so the test below needs the flag as well.
  overflow = overflow || __builtin_mul_overflow(count, static_cast<uint64_t>(elementSize), &bytes);
  if (overflow || bytes > static_cast<uint64_t>(handle.size)) {
    KREL_BUFFER_LOGE(
        "neural-network buffer refused: shape %d,%d,%d,%d of %d-byte elements exceeds the %d bytes of "
        "the handle",
        dims[0], dims[1], dims[2], dims[3], elementSize, handle.size);
    return BUFFER_OUT_OF_BOUNDS;
  }

  // Reached only with a shape that fits the handle, so a refused description never costs a mapping
  // or a guard slot.
  std::shared_ptr<const GuardedMapping> mapping = MapClientRegion(handle, region);
  if (!mapping) {
    if (errno == ENOSPC) {
      KREL_BUFFER_LOGE("neural-network buffer refused: descriptor %d is not sealed and %zu guarded mappings exist",
                       handle.fd, kGuardedMappingCapacity);
    } else {
      KREL_BUFFER_LOGE("neural-network buffer refused: descriptor %d cannot be mapped", handle.fd);
    }
    return BUFFER_MAP_FAILED;
  }
  // The tensor starts at the beginning of the handle's range, so no offset is passed, unlike for
  // images.
  buffer = MakeSharedNoThrow<NeuralNetworkBuffer>(std::move(mapping), type, dims, static_cast<size_t>(count),
                                                  static_cast<size_t>(bytes));
  if (!buffer) {
    KREL_BUFFER_LOGE("neural-network buffer refused: out of memory");
    return BUFFER_NO_MEMORY;
  }
  return BUFFER_OK;
}
