// NativeHandle: descriptor, size and offset of a shared-memory region, as the
// buffer library builds image and neural-network buffers from it. A plain
// value; it owns nothing.
#ifndef KREL_PLATFORM_NATIVE_HANDLE_H_
#define KREL_PLATFORM_NATIVE_HANDLE_H_

#include <cstdint>

namespace krel {

struct NativeHandle {
  int32_t fd = 0;
  int32_t size = 0;
  int32_t offset = 0;  // every handle made by the server carries 0
};

static_assert(sizeof(NativeHandle) == 12, "NativeHandle is three int32 values");

}  // namespace krel

#endif  // KREL_PLATFORM_NATIVE_HANDLE_H_
