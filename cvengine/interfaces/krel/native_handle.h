// NativeHandle, as engines see it: the platform's record of a shared-memory
// region (descriptor, size, offset). It is defined with the platform's buffer
// library, which builds buffers from it; this header only brings it in.
#ifndef KREL_NATIVE_HANDLE_H_
#define KREL_NATIVE_HANDLE_H_

#include "krel/platform/native_handle.h"

#endif  // KREL_NATIVE_HANDLE_H_
