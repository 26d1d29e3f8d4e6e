// The buffer library's mapping cache: mappings of client regions kept from
// one call to the next, so that a client that sends the same frame buffers
// again and again does not pay a fresh mmap, its page faults and a munmap
// (with the shoot-down of every other core's TLB) on every call.
//
// What is cached. A buffer made by KREL_CreateImageBufferFromHandle or
// KREL_CreateNeuralNetworkBufferFromHandle on a thread that has an owner
// (KREL_SetMappingOwner, which the engine server sets to the client's pid for
// the length of a process command) over a region sealed with both
// F_SEAL_SHRINK and F_SEAL_GROW, as the client SDK seals them. Such a region
// keeps its size for life, so a mapping of it can never fault and never go
// stale. Every other buffer maps afresh, as without the cache: buffers made
// on threads without an owner, and buffers over regions that can change
// size (those stay under the fault guard, krel/buffer/fault_guard.h, which a
// kept mapping could not honour once it had been replaced by zero pages).
//
// Only the mapping is kept, never the bytes. Those regions are not sealed
// against writing: a client rewrites one frame buffer call after call (the
// krel tool's video ring does). A kept mapping is MAP_SHARED, so a buffer
// made over it in a later call reads the bytes the region holds then; the
// entry for a region is the same whatever its contents, which is right, and
// nothing read through a mapping is remembered between calls here.
//
// Identity. An entry is found by its owner and the region's identity: st_dev
// and st_ino of the file, the handle's offset and its length. A different
// region of the same size is a different inode, hence a different entry.
// The look-up comes after every check of the handle against the real region
// (fstat), exactly as a fresh mapping would.
//
// Bound. The entries' lengths add up to at most the bound: 256 MiB unless
// KREL_MAPPING_CACHE_BYTES (a decimal byte count, read once, when the first
// buffer is made; 0 turns the cache off) or KREL_SetMappingCacheBytes says
// otherwise. A new entry evicts the least recently used ones until it fits;
// a region longer than the bound is never kept. An evicted or dropped entry
// is unmapped when the last buffer over it goes.
//
// Lifetime. A buffer is valid only during the call it was made for, as
// without the cache. Entries are dropped with KREL_DropOwnerMappings, which
// the engine server calls when a client dies and when its last service is
// destroyed. A process command still running at that moment may put one
// more entry of that client in; it stays until eviction or the client's next
// drop (its death at the latest).
//
// Threading: every function may be called from any thread; the cache has
// one lock, held only for look-ups and insertions, never around mmap or
// munmap.
#ifndef KREL_BUFFER_MAPPING_CACHE_H_
#define KREL_BUFFER_MAPPING_CACHE_H_

#include <cstddef>
#include <cstdint>

#include "krel/platform/visibility.h"

namespace krel {

// The bound without KREL_MAPPING_CACHE_BYTES.
constexpr uint64_t kDefaultMappingCacheBytes = 256ull * 1024 * 1024;

}  // namespace krel

extern "C" {

// What the cache holds and has done since the process started.
struct KREL_MappingCacheStats {
  uint64_t entries;    // mappings kept now
  uint64_t bytes;      // their lengths added up
  uint64_t bound;      // the byte bound in force
  uint64_t hits;       // buffers made over a kept mapping
  uint64_t misses;     // cacheable buffers that had to map (and were kept, unless longer than the bound)
  uint64_t evictions;  // entries dropped to make room or under a lowered bound
};

// Makes `owner` the calling thread's owner of the buffers it creates from
// now on (0: none, nothing is cached) and returns the owner before.
KREL_PLATFORM_EXPORT int KREL_SetMappingOwner(int owner);

// Drops every entry of `owner`. Buffers still alive keep their mapping until
// they go.
KREL_PLATFORM_EXPORT void KREL_DropOwnerMappings(int owner);

// Sets the byte bound (0: off), evicting at once down to it. Overrides
// KREL_MAPPING_CACHE_BYTES.
KREL_PLATFORM_EXPORT void KREL_SetMappingCacheBytes(uint64_t bytes);

KREL_PLATFORM_EXPORT void KREL_GetMappingCacheStats(struct KREL_MappingCacheStats* stats);

}  // extern "C"

#endif  // KREL_BUFFER_MAPPING_CACHE_H_
