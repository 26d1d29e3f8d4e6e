// The mapping cache (krel/buffer/mapping_cache.h): a map from (owner, st_dev,
// st_ino, offset, length) to a shared mapping, in least-recently-used order,
// bounded by the entries' lengths added up.
#include "mapping_cache.h"

#include <fcntl.h>

#include <cerrno>
#include <cstdlib>
#include <list>
#include <mutex>
#include <new>
#include <unordered_map>
#include <utility>
#include <vector>

#include "krel/buffer/mapping_cache.h"
#include "krel/platform/ai_log.h"
#include "krel/platform/mutex.h"

namespace krel {
namespace {

// Hands out shared mappings of client regions and keeps those made for a thread with an owner, so
// a repeated request for the same range skips the map call. MapClientRegion decides per call
// between a fresh mapping and the one process-wide cache, which holds a recency list and an index
// into it under one lock. Mapping is done with the lock released, then the key is looked up again
// before inserting. Callers share ownership, so an evicted or dropped entry stays mapped until its
// last holder lets go.
constexpr char kBoundVariable[] = "KREL_MAPPING_CACHE_BYTES";
constexpr int kSizeSeals = F_SEAL_SHRINK | F_SEAL_GROW;

// Per thread, and 0 means no owner: such a thread bypasses the cache, counters included.
thread_local int t_owner = 0;

struct Key {
  int owner;
  uint64_t device;
  uint64_t inode;
  int64_t offset;
  uint64_t length;
  bool operator==(const Key& other) const {
    return owner == other.owner && device == other.device && inode == other.inode && offset == other.offset &&
           length == other.length;
  }
};

// Folds the fields in one after another; equal hashes are harmless because operator== compares all
// five fields.
struct KeyHash {
  size_t operator()(const Key& key) const {
    uint64_t h = key.inode * 0x9E3779B97F4A7C15ull;
    h ^= key.device + 0x632BE59BD9B4E019ull + (h << 6) + (h >> 2);
    h ^= static_cast<uint64_t>(key.owner) + (h << 6) + (h >> 2);
    h ^= static_cast<uint64_t>(key.offset) * 31 + key.length + (h << 6) + (h >> 2);
    return static_cast<size_t>(h);
  }
};

struct Entry {
  Key key;
  std::shared_ptr<const GuardedMapping> mapping;
};

using Mappings = std::vector<std::shared_ptr<const GuardedMapping>>;

// A decimal byte count, nothing else; 0 is allowed (off).
bool ParseBytes(const char* text, uint64_t* value) {
  // strtoull itself would accept leading blanks and a sign, and would wrap "-1" to a huge count,
  // so the first character must be a digit. This also refuses an empty string.
  if (text == nullptr || *text < '0' || *text > '9') return false;
  // strtoull sets errno on overflow but never clears it, so a stale value would look like a
  // failure.
  errno = 0;
  char* end = nullptr;
  const unsigned long long parsed = std::strtoull(text, &end, 10);
  // "64k" stops at the k and is refused, rather than read as 64.
  if (errno != 0 || *end != '\0') return false;
  *value = parsed;
  return true;
}

// Runs once, when the cache is first used; later changes to the variable have no effect.
uint64_t BoundFromEnvironment() {
  const char* text = std::getenv(kBoundVariable);
  if (text == nullptr) return kDefaultMappingCacheBytes;
  uint64_t value = 0;
  if (!ParseBytes(text, &value)) {
    AI_Log_Print(AI_LOG_LEVEL_WARNING, "BUFFER", "%s value [%.32s] is not a byte count, ignored; the bound stays %llu",
                 kBoundVariable, text, static_cast<unsigned long long>(kDefaultMappingCacheBytes));
    return kDefaultMappingCacheBytes;
  }
  return value;
}

class MappingCache {
 public:
  static MappingCache& Instance() {
    // Never destroyed: buffers may outlive static destruction in engines'
    // threads, and the mappings are the kernel's to drop at exit.
    static MappingCache* const instance = new MappingCache();
    return *instance;
  }

  // A kept mapping for `key`, or a new one made (and kept, if it fits).
  std::shared_ptr<const GuardedMapping> Acquire(const Key& key, int fd, const struct stat& region) {
    uint64_t bound = 0;
    {
      MutexLock lock(&mu_);
      bound = bound_;
      auto found = index_.find(key);
      if (found != index_.end()) {
        // splice relinks the node without invalidating iterators, so the one stored in index_
        // stays right.
        lru_.splice(lru_.begin(), lru_, found->second);
        ++hits_;
        return found->second->mapping;
      }
      ++misses_;
    }
    std::shared_ptr<const GuardedMapping> made = MapAfresh(fd, key.offset, key.length, region);
    // A region larger than the whole bound is returned unkept, as inserting it would flush
    // everything else for nothing. With a bound of 0 this turns keeping off.
    if (!made || key.length > bound) return made;

    // Both unmapped, if they are, after the lock is let go.
    Mappings released;
    std::shared_ptr<const GuardedMapping> spare;
    std::shared_ptr<const GuardedMapping> result;
    {
      MutexLock lock(&mu_);
      // The lock was released while mapping, so the earlier miss may no longer hold.
      auto found = index_.find(key);
      if (found != index_.end()) {
        // Another call of the same client mapped it meanwhile: one is kept.
        lru_.splice(lru_.begin(), lru_, found->second);
        spare = std::move(made);
        return found->second->mapping;
      }
      if (key.length > bound_) return made;  // the bound was lowered meanwhile
      try {
        lru_.push_front(Entry{key, made});
        try {
          index_.emplace(key, lru_.begin());
        } catch (const std::bad_alloc&) {
          // Takes the list entry back so that list and index keep matching; bytes_ has not been
          // raised yet, and the caller still gets its mapping.
          lru_.pop_front();
          return made;
        }
      } catch (const std::bad_alloc&) {
        return made;
      }
      bytes_ += key.length;
      // The new entry is at the front and fits the bound alone, so eviction from the back stops
      // before reaching it. With a bound of 100, kept lengths 60 (oldest) and 30, and a new 50,
      // the total of 140 drops to 80 after one eviction.
      EvictLocked(bound_, released);
      result = std::move(made);
    }
    return result;
  }

  void DropOwner(int owner) {
    Mappings released;
    MutexLock lock(&mu_);
    for (auto entry = lru_.begin(); entry != lru_.end();) {
      if (entry->key.owner != owner) {
        ++entry;
        continue;
      }
      entry = RemoveLocked(entry, released);
    }
    // `released` goes after the lock (declared before it).
  }

  // Lowering the bound evicts at once; raising it only affects later insertions.
  void SetBound(uint64_t bytes) {
    Mappings released;
    MutexLock lock(&mu_);
    bound_ = bytes;
    EvictLocked(bound_, released);
  }

  KREL_MappingCacheStats Stats() {
    MutexLock lock(&mu_);
    return KREL_MappingCacheStats{index_.size(), bytes_, bound_, hits_, misses_, evictions_};
  }

  static std::shared_ptr<const GuardedMapping> MapAfresh(int fd, int64_t offset, uint64_t length,
                                                         const struct stat& region) {
    GuardedMapping mapping = GuardedMapping::Map(fd, offset, static_cast<size_t>(length), region);
    if (!mapping.valid()) return nullptr;
    try {
      return std::make_shared<const GuardedMapping>(std::move(mapping));
    } catch (const std::bad_alloc&) {
      errno = ENOMEM;
      return nullptr;
    }
  }

 private:
  MappingCache() : bound_(BoundFromEnvironment()) {}

  // Keeps list, index and bytes_ in step. The list node goes last, because the key and mapping are
  // read from it; the returned iterator lets DropOwner continue its walk.
  std::list<Entry>::iterator RemoveLocked(std::list<Entry>::iterator entry, Mappings& released) KREL_REQUIRES(mu_) {
    bytes_ -= entry->key.length;
    index_.erase(entry->key);
    // The vector was reserved by nobody: if it cannot grow, the mapping goes
    // here, under the lock, which is only slower.
    try {
      released.push_back(std::move(entry->mapping));
    } catch (const std::bad_alloc&) {
    }
    return lru_.erase(entry);
  }

  void EvictLocked(uint64_t bound, Mappings& released) KREL_REQUIRES(mu_) {
    while (bytes_ > bound && !lru_.empty()) {
      RemoveLocked(std::prev(lru_.end()), released);
      ++evictions_;
    }
  }

  Mutex mu_;
  std::list<Entry> lru_ KREL_GUARDED_BY(mu_);  // most recently used first
  std::unordered_map<Key, std::list<Entry>::iterator, KeyHash> index_ KREL_GUARDED_BY(mu_);
  uint64_t bytes_ KREL_GUARDED_BY(mu_) = 0;
  uint64_t bound_ KREL_GUARDED_BY(mu_);
  uint64_t hits_ KREL_GUARDED_BY(mu_) = 0;
  uint64_t misses_ KREL_GUARDED_BY(mu_) = 0;
  uint64_t evictions_ KREL_GUARDED_BY(mu_) = 0;
};

bool SizeSealed(int fd) {
  const int seals = fcntl(fd, F_GET_SEALS);
  // The sign test matters: a failed fcntl gives -1, whose bits would match any mask.
  return seals >= 0 && (seals & kSizeSeals) == kSizeSeals;
}

}  // namespace

std::shared_ptr<const GuardedMapping> MapClientRegion(const NativeHandle& handle, const struct stat& region) {
  const int owner = t_owner;
  const uint64_t length = static_cast<uint64_t>(handle.size);
  // Seals cannot be removed, so a region that passes here keeps its size for as long as a kept
  // mapping is reused. The owner is tested first, which spares ownerless threads the fcntl call.
  if (owner == 0 || !SizeSealed(handle.fd)) {
    return MappingCache::MapAfresh(handle.fd, handle.offset, length, region);
  }
  const Key key{owner, static_cast<uint64_t>(region.st_dev), static_cast<uint64_t>(region.st_ino), handle.offset,
                length};
  return MappingCache::Instance().Acquire(key, handle.fd, region);
}

}  // namespace krel

// Affects the calling thread only and returns the previous owner, so a caller can put it back
// afterwards.
extern "C" int KREL_SetMappingOwner(int owner) { return std::exchange(krel::t_owner, owner); }

extern "C" void KREL_DropOwnerMappings(int owner) { krel::MappingCache::Instance().DropOwner(owner); }

extern "C" void KREL_SetMappingCacheBytes(uint64_t bytes) { krel::MappingCache::Instance().SetBound(bytes); }

extern "C" void KREL_GetMappingCacheStats(struct KREL_MappingCacheStats* stats) {
  if (stats != nullptr) *stats = krel::MappingCache::Instance().Stats();
}
