// The fault guard of the buffer library: what keeps a process alive when a
// client shrinks a region while a buffer over it is read.
//
// A memfd region that is not sealed with F_SEAL_SHRINK can be cut short
// (ftruncate) by its client at any time. An access through a shared mapping
// to a page past the new end raises SIGBUS, and SIGBUS kills the process by
// default: the whole host, every client with it. So every mapping that
// KREL_CreateImageBufferFromHandle or KREL_CreateNeuralNetworkBufferFromHandle
// makes of an unsealed region is guarded:
//   - it is entered (address range and the region's identity, st_dev and
//     st_ino) in a process-wide table of fixed size, made of atomics only;
//   - a SIGBUS handler, installed once with sigaction when the first guarded
//     mapping is made, looks the faulting address up in that table. When it
//     lies in a guarded mapping, the handler replaces the whole mapping with
//     private zero pages at the same address and with the same protections,
//     records the fault (region identity and a new fault sequence number) and
//     returns: the access is made again and reads zeros, writes go nowhere.
//     Any other SIGBUS goes to the disposition that was in place before the
//     guard: that handler is called (with the same arguments, SA_SIGINFO or
//     not), or, for SIG_DFL and SIG_IGN, the default action is restored and
//     the signal raised again, so the process ends as it would have;
//   - the buffer's destructor takes the mapping out of the table before the
//     table slot can be reused: the slot is marked busy (waiting for a
//     handler that is replacing that very mapping to finish), the mapping is
//     removed, and only then is the slot freed.
// A region sealed with F_SEAL_SHRINK cannot shrink: its mappings are not
// entered and cost nothing. Clients should seal every tensor region with
// F_SEAL_SHRINK | F_SEAL_GROW (the client SDK does); an unsealed region pays
// for the guard, and a shrink during a call makes that call fail.
//
// The handler is the library's own and is never reinstalled nor removed (the
// library is linked -z nodelete, so the handler's code stays loaded). A
// SIGBUS handler installed later by anyone else must chain to the one it
// replaced (call the old action for signals it does not handle itself), or
// guarded faults kill the process again. The guard does the same for the
// handler it found: sanitizers' SIGBUS reports keep working for faults
// outside guarded mappings.
//
// Threading: every function here may be called from any thread at any time;
// the handler itself takes no lock and allocates nothing.
// Ownership: the table owns no mapping; each guarded mapping belongs to its
// buffer, which removes it (and its table entry) with the last reference.
// Faults are kept in a ring of kRegionFaultLogSize records: a call that sees
// more faults than that in the whole process while it runs cannot tell whose
// they were and counts them as its own.
#ifndef KREL_BUFFER_FAULT_GUARD_H_
#define KREL_BUFFER_FAULT_GUARD_H_

#include <cstddef>
#include <cstdint>

#include "krel/platform/visibility.h"

namespace krel {

// Guarded mappings that may exist at once; a buffer over an unsealed region
// beyond that is refused (BUFFER_MAP_FAILED).
constexpr size_t kGuardedMappingCapacity = 4096;
// Fault records kept for KREL_RegionFaultedSince.
constexpr size_t kRegionFaultLogSize = 1024;

}  // namespace krel

extern "C" {

// The number of guarded faults of this process so far. Take it before a
// call; pass it to KREL_RegionFaultedSince after the call.
KREL_PLATFORM_EXPORT uint64_t KREL_RegionFaultMark(void);

// 1 when a guarded mapping of the region behind `fd` (any mapping of the same
// st_dev/st_ino, made through any descriptor, on any thread) faulted after
// `mark` was taken; 0 when none did (at once, without looking at `fd`, when
// no guarded mapping faulted at all since `mark`); -1 when faults happened
// and `fd` cannot be fstat'ed.
KREL_PLATFORM_EXPORT int KREL_RegionFaultedSince(int fd, uint64_t mark);

// 1 when `address` lies in a guarded mapping, else 0.
KREL_PLATFORM_EXPORT int KREL_IsGuardedAddress(const void* address);

}  // extern "C"

#endif  // KREL_BUFFER_FAULT_GUARD_H_
