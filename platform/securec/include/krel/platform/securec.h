// Bounds-checked memory copy with the C11 Annex K contract.
//
// memcpy_s(dest, destMax, src, count) copies `count` bytes from `src` to
// `dest` and returns 0 when all of these hold:
//   - dest and src are not null,
//   - destMax and count are at most KREL_RSIZE_MAX,
//   - count <= destMax,
//   - the two ranges do not overlap.
// Otherwise it copies nothing and returns non-zero (an errno value). As
// Annex K requires, when dest is not null and destMax is at most
// KREL_RSIZE_MAX, a failed call zeroes dest[0, destMax): a caller that ignores
// the result never reads stale or half-copied data.
//
// Stateless and thread-safe. Linked statically into each component that uses
// it and never exported, so it cannot clash with another library's copy.
#ifndef KREL_PLATFORM_SECUREC_H_
#define KREL_PLATFORM_SECUREC_H_

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define KREL_RSIZE_MAX (SIZE_MAX >> 1)

int memcpy_s(void* dest, size_t destMax, const void* src, size_t count);

#ifdef __cplusplus
}
#endif

#endif  // KREL_PLATFORM_SECUREC_H_
