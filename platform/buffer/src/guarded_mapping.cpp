// The fault guard: the table of guarded mappings, the fault ring, the SIGBUS
// handler and the query functions of krel/buffer/fault_guard.h.
//
// Everything the handler reads or writes is a lock-free atomic in static
// storage (constant-initialised, so it exists before any constructor runs and
// after every destructor). The handler calls only mmap (as a raw system
// call, past any interposed wrapper), sigaction, raise and the previous
// handler.
#include "guarded_mapping.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "krel/buffer/fault_guard.h"

namespace krel {
namespace {

// A slot's state word: a generation in the upper bits and one of four kinds
// in the lower two. The generation grows each time the slot is claimed, so a
// handler that read a slot's range can tell whether the slot still holds the
// mapping it read.
constexpr uint64_t kKindMask = 3;
constexpr uint64_t kFree = 0;      // no mapping
constexpr uint64_t kLive = 1;      // a guarded mapping; the handler may act on it
constexpr uint64_t kHandling = 2;  // a handler is replacing the mapping
constexpr uint64_t kBusy = 3;      // being filled in, or being torn down: the handler stays away
constexpr uint64_t kGenerationStep = 4;

uint64_t Kind(uint64_t state) { return state & kKindMask; }
uint64_t WithKind(uint64_t state, uint64_t kind) { return (state & ~kKindMask) | kind; }

// Fields are written only while the slot is kBusy, and published by the
// release store of kLive.
struct Slot {
  std::atomic<uint64_t> state{0};
  std::atomic<uintptr_t> begin{0};  // page-aligned, as mmap made it
  std::atomic<uintptr_t> end{0};    // page-aligned, exclusive
  std::atomic<int> prot{0};
  std::atomic<uint64_t> device{0};
  std::atomic<uint64_t> inode{0};
  std::atomic<bool> faulted{false};  // the mapping has been replaced by zero pages
};

// One guarded fault. `sequence` is 0 while the record is being written.
struct FaultRecord {
  std::atomic<uint64_t> sequence{0};
  std::atomic<uint64_t> device{0};
  std::atomic<uint64_t> inode{0};
};

static_assert(std::atomic<uint64_t>::is_always_lock_free, "the handler needs lock-free 64-bit atomics");
static_assert(std::atomic<uintptr_t>::is_always_lock_free, "the handler needs lock-free pointer atomics");
static_assert(std::atomic<int>::is_always_lock_free && std::atomic<bool>::is_always_lock_free,
              "the handler needs lock-free atomics");

Slot g_slots[kGuardedMappingCapacity];
FaultRecord g_faults[kRegionFaultLogSize];
// The sequence number of the last guarded fault (0: none yet).
std::atomic<uint64_t> g_faultSequence{0};
// One past the highest slot ever claimed: the handler scans no further.
std::atomic<size_t> g_slotsInUse{0};

// The disposition the guard found. Written once, before the handler is
// installed; only read afterwards.
struct sigaction g_previous;
std::once_flag g_installOnce;
bool g_installed = false;  // written inside g_installOnce

long PageSize() {
  static const long page = sysconf(_SC_PAGESIZE);
  return page;
}

// --- The handler ------------------------------------------------------------

void RecordFault(uint64_t device, uint64_t inode) {
  const uint64_t sequence = g_faultSequence.fetch_add(1, std::memory_order_acq_rel) + 1;
  FaultRecord& record = g_faults[sequence % kRegionFaultLogSize];
  // Release stores: a reader that sees either new value also sees the 0
  // before it, and so knows the record was being rewritten.
  record.sequence.store(0, std::memory_order_relaxed);
  record.device.store(device, std::memory_order_release);
  record.inode.store(inode, std::memory_order_release);
  record.sequence.store(sequence, std::memory_order_release);
}

// Whether `address` was in a guarded mapping that is now (or is being) made
// of zero pages: the faulting access can simply be made again.
bool Recover(uintptr_t address) {
  const size_t count = g_slotsInUse.load(std::memory_order_acquire);
  for (size_t i = 0; i < count; ++i) {
    Slot& slot = g_slots[i];
    uint64_t state = slot.state.load(std::memory_order_acquire);
    if (Kind(state) != kLive && Kind(state) != kHandling) continue;
    // Acquire loads keep the second look at the state after them.
    const uintptr_t begin = slot.begin.load(std::memory_order_acquire);
    const uintptr_t end = slot.end.load(std::memory_order_acquire);
    const uint64_t again = slot.state.load(std::memory_order_relaxed);
    if ((again & ~kKindMask) != (state & ~kKindMask) || Kind(again) == kBusy || Kind(again) == kFree) continue;
    if (address < begin || address >= end) continue;
    state = again;
    // Another thread is replacing it, or has: zero pages never fault, so the
    // access only needs to be made again.
    if (Kind(state) == kHandling || slot.faulted.load(std::memory_order_acquire)) return true;
    if (!slot.state.compare_exchange_strong(state, WithKind(state, kHandling), std::memory_order_acq_rel)) {
      // Taken by another handler (retry) or by its owner's teardown (not
      // ours any more: the access is the owner's own use after unmap).
      return Kind(state) == kHandling;
    }
    const int prot = slot.prot.load(std::memory_order_relaxed);
    long mapped = syscall(SYS_mmap, reinterpret_cast<void*>(begin), end - begin, prot,
                          MAP_FIXED | MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    const bool replaced = mapped == static_cast<long>(begin);
    if (replaced) {
      slot.faulted.store(true, std::memory_order_release);
      RecordFault(slot.device.load(std::memory_order_relaxed), slot.inode.load(std::memory_order_relaxed));
    }
    slot.state.store(WithKind(state, kLive), std::memory_order_release);
    return replaced;
  }
  return false;
}

// What the disposition before the guard would have done with this signal.
void Chain(int signal, siginfo_t* info, void* context) {
  if ((g_previous.sa_flags & SA_SIGINFO) != 0) {
    if (g_previous.sa_sigaction != nullptr) {
      g_previous.sa_sigaction(signal, info, context);
      return;
    }
  } else if (g_previous.sa_handler == SIG_IGN && info != nullptr && info->si_code <= 0) {
    return;  // sent by a process and ignored before: still ignored
  } else if (g_previous.sa_handler != SIG_DFL && g_previous.sa_handler != SIG_IGN) {
    g_previous.sa_handler(signal);
    return;
  }
  // The default action (a fault cannot be ignored): restore it and raise the
  // signal again; it is blocked until this handler returns, then ends the
  // process as if the guard had never been there.
  struct sigaction fallback;
  std::memset(&fallback, 0, sizeof(fallback));
  fallback.sa_handler = SIG_DFL;
  sigemptyset(&fallback.sa_mask);
  sigaction(signal, &fallback, nullptr);
  raise(signal);
}

void OnSigbus(int signal, siginfo_t* info, void* context) {
  const int savedErrno = errno;
  // Only the kernel's own fault reports (si_code > 0) name an address.
  if (info != nullptr && info->si_code > 0 && Recover(reinterpret_cast<uintptr_t>(info->si_addr))) {
    errno = savedErrno;
    return;
  }
  Chain(signal, info, context);
  errno = savedErrno;
}

// --- Installation and the table, outside the handler -----------------------

bool InstallHandler() {
  std::call_once(g_installOnce, [] {
    // The old disposition is read before ours goes in, so a SIGBUS that
    // arrives in between already finds it.
    if (sigaction(SIGBUS, nullptr, &g_previous) != 0) return;
    struct sigaction action;
    std::memset(&action, 0, sizeof(action));
    action.sa_sigaction = OnSigbus;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESTART;
    sigemptyset(&action.sa_mask);
    g_installed = sigaction(SIGBUS, &action, nullptr) == 0;
  });
  return g_installed;
}

// A free slot, claimed (kBusy, next generation); kGuardedMappingCapacity if none.
size_t ClaimSlot() {
  for (size_t i = 0; i < kGuardedMappingCapacity; ++i) {
    uint64_t state = g_slots[i].state.load(std::memory_order_relaxed);
    if (Kind(state) != kFree) continue;
    const uint64_t claimed = WithKind(state + kGenerationStep, kBusy);
    if (!g_slots[i].state.compare_exchange_strong(state, claimed, std::memory_order_acq_rel)) continue;
    size_t inUse = g_slotsInUse.load(std::memory_order_relaxed);
    while (inUse < i + 1 &&
           !g_slotsInUse.compare_exchange_weak(inUse, i + 1, std::memory_order_release, std::memory_order_relaxed)) {
    }
    return i;
  }
  return kGuardedMappingCapacity;
}

bool SealedAgainstShrinking(int fd) {
  const int seals = fcntl(fd, F_GET_SEALS);
  return seals >= 0 && (seals & F_SEAL_SHRINK) != 0;
}

}  // namespace

GuardedMapping GuardedMapping::Map(int fd, int64_t offset, size_t length, const struct stat& region, int prot) {
  GuardedMapping result;
  result.mapping_ = MemoryMapping::Map(fd, offset, length, prot);
  if (!result.mapping_.valid() || SealedAgainstShrinking(fd)) return result;

  const size_t slot = InstallHandler() ? ClaimSlot() : kGuardedMappingCapacity;
  if (slot == kGuardedMappingCapacity) {
    result.mapping_.reset();
    errno = ENOSPC;
    return result;
  }
  // The range MemoryMapping::Map made: from the page of the first byte to
  // the end of the page of the last one.
  const uintptr_t page = static_cast<uintptr_t>(PageSize());
  const uintptr_t first = reinterpret_cast<uintptr_t>(result.mapping_.data());
  const uintptr_t begin = first - first % page;
  const uintptr_t last = first + result.mapping_.size();
  const uintptr_t end = (last + page - 1) / page * page;
  Slot& entry = g_slots[slot];
  // Release stores, for the handler's second look at the state (it reads
  // these with acquire): a handler that sees a new range sees kBusy too.
  entry.begin.store(begin, std::memory_order_release);
  entry.end.store(end, std::memory_order_release);
  entry.prot.store(prot, std::memory_order_relaxed);
  entry.device.store(static_cast<uint64_t>(region.st_dev), std::memory_order_relaxed);
  entry.inode.store(static_cast<uint64_t>(region.st_ino), std::memory_order_relaxed);
  entry.faulted.store(false, std::memory_order_relaxed);
  entry.state.store(WithKind(entry.state.load(std::memory_order_relaxed), kLive), std::memory_order_release);
  result.slot_ = slot;
  return result;
}

void GuardedMapping::reset() {
  if (slot_ == kNoSlot) {
    mapping_.reset();
    return;
  }
  Slot& entry = g_slots[slot_];
  // Only this owner and the handler change a live slot, and the handler
  // always gives it back as kLive: wait for that, then keep it away.
  uint64_t state = WithKind(entry.state.load(std::memory_order_acquire), kLive);
  while (!entry.state.compare_exchange_weak(state, WithKind(state, kBusy), std::memory_order_acq_rel)) {
    if (Kind(state) == kHandling) sched_yield();
    state = WithKind(state, kLive);
  }
  mapping_.reset();
  entry.state.store(WithKind(state, kFree), std::memory_order_release);
  slot_ = kNoSlot;
}

}  // namespace krel

extern "C" uint64_t KREL_RegionFaultMark(void) { return krel::g_faultSequence.load(std::memory_order_acquire); }

extern "C" int KREL_RegionFaultedSince(int fd, uint64_t mark) {
  using namespace krel;
  // No guarded fault at all since the mark (every call but a faulting one):
  // nothing to compare the region with, so no fstat.
  const uint64_t now = g_faultSequence.load(std::memory_order_acquire);
  if (now <= mark) return 0;
  struct stat region;
  if (fd < 0 || fstat(fd, &region) != 0) return -1;
  if (now - mark > kRegionFaultLogSize) return 1;  // records lost: cannot tell
  for (uint64_t sequence = mark + 1; sequence <= now; ++sequence) {
    FaultRecord& record = g_faults[sequence % kRegionFaultLogSize];
    for (;;) {
      const uint64_t seen = record.sequence.load(std::memory_order_acquire);
      const uint64_t device = record.device.load(std::memory_order_acquire);
      const uint64_t inode = record.inode.load(std::memory_order_acquire);
      const uint64_t again = record.sequence.load(std::memory_order_relaxed);
      if (seen == 0 || seen != again || seen < sequence) {
        // A handler between its sequence number and its record: a few
        // instructions away from done.
        sched_yield();
        continue;
      }
      if (seen > sequence) return 1;  // overwritten meanwhile: cannot tell
      if (device == static_cast<uint64_t>(region.st_dev) && inode == static_cast<uint64_t>(region.st_ino)) return 1;
      break;
    }
  }
  return 0;
}

extern "C" int KREL_IsGuardedAddress(const void* address) {
  using namespace krel;
  const uintptr_t at = reinterpret_cast<uintptr_t>(address);
  const size_t count = g_slotsInUse.load(std::memory_order_acquire);
  for (size_t i = 0; i < count; ++i) {
    const uint64_t state = g_slots[i].state.load(std::memory_order_acquire);
    if (Kind(state) != kLive && Kind(state) != kHandling) continue;
    if (at >= g_slots[i].begin.load(std::memory_order_relaxed) && at < g_slots[i].end.load(std::memory_order_relaxed)) {
      return 1;
    }
  }
  return 0;
}
