/*
 * Implements memcpy_s by refusing bad arguments first and reaching memcpy only for ranges that do
 * not overlap.
 */
#include "krel/platform/securec.h"

#include <errno.h>
#include <string.h>

static int Overlaps(const unsigned char* a, const unsigned char* b, size_t count) {
  if (count == 0) return 0;
  /* Starts 4 bytes apart overlap for a count of 8, but merely touch for 4. */
  return (a < b) ? (size_t)(b - a) < count : (size_t)(a - b) < count;
}

int memcpy_s(void* dest, size_t destMax, const void* src, size_t count) {
  if (dest == NULL || destMax > KREL_RSIZE_MAX) return EINVAL;
  if (src == NULL || count > KREL_RSIZE_MAX || count > destMax ||
      Overlaps((const unsigned char*)dest, (const unsigned char*)src, count)) {
    memset(dest, 0, destMax);
    return src == NULL ? EINVAL : ERANGE;
  }
  if (count != 0) memcpy(dest, src, count);
  return 0;
}
