// The mapping cache behind krel/buffer/mapping_cache.h, and the one function
// the two buffer kinds map their region with.
#ifndef KREL_BUFFER_SRC_MAPPING_CACHE_H_
#define KREL_BUFFER_SRC_MAPPING_CACHE_H_

#include <sys/stat.h>

#include <memory>

#include "guarded_mapping.h"
#include "krel/platform/native_handle.h"

namespace krel {

// The mapping of `handle`'s range (`region`: its fstat, already checked
// against the handle): a kept one when the calling thread has an owner and
// the region is sealed against shrinking and growing, else a fresh one
// (guarded unless sealed against shrinking). Empty on failure, with errno as
// GuardedMapping::Map sets it (ENOMEM when the result could not be
// allocated).
std::shared_ptr<const GuardedMapping> MapClientRegion(const NativeHandle& handle, const struct stat& region);

}  // namespace krel

#endif  // KREL_BUFFER_SRC_MAPPING_CACHE_H_
