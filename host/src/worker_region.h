// WorkerRegion: the memory a worker process of `krel-host --isolate=client`
// shares with its host, so that the host knows what the worker does without
// a message per call. It holds
//   - the figures of the worker's calls (calls, failures, refusals, calls in
//     flight, and per handler, command and engine type the calls, failures
//     and latency histogram), which the worker updates as HostStats would and the host
//     reads for `krel status`, SIGHUP and /metrics, and keeps once the worker
//     has ended;
//   - the ledger of the worker's calls in flight (connection, callId, kind,
//     handler name), a slot taken when the worker accepts a call and given
//     back once its answer has left (or could not), which the host reads once
//     the worker has ended, to answer each of those calls kRpcWorkerEnded;
//     while the call's handler runs, its slot also holds when it began
//     (CLOCK_MONOTONIC), which the host reads at any time for --call-timeout.
// An answer sent just before the worker ended may so be followed by a -5 for
// the same call; clients drop answers to calls they no longer wait for.
//
// Layout: the Layout struct below, at offset 0 of a memfd of exactly
// sizeof(Layout) bytes that the host creates and seals against shrinking and
// growing (so no mapping of it can fault), then hands to the worker as
// descriptor kWorkerRegionFd. Only the worker writes it, but for the host's
// stop mark. Fields the host reads while the worker runs are atomics; the host bounds everything it
// reads by its own constants (a worker may scribble on the region: that
// misreports its own client's figures, or ends its own worker early,
// nothing else), and reads the ledger only once the worker has been reaped,
// but for the start times of running calls.
//
// Past kCallSlots distinct handler/command/engine type triples, calls still
// count in the totals but not per command (the worker's own EngineTypeLabels
// bound its types as the host's do, so that takes more than a few handlers of
// many commands); past kLedgerSlots calls in flight, the worker answers more
// kRpcTooManyCalls.
//
// Threading: the worker's writes may come from any of its threads at once
// (counters are atomics; slot allocation takes the region's mutex). The
// host's reads may run from any thread, concurrently with the worker's
// writes. Descriptors and mappings: Create makes the memfd (owned by the
// object until CloseFd) and a mapping; Attach maps a descriptor it
// is given, read-write, and does not keep the descriptor. Each object owns its
// mapping and unmaps it when destroyed.
#ifndef KREL_HOST_SRC_WORKER_REGION_H_
#define KREL_HOST_SRC_WORKER_REGION_H_

#include <atomic>
#include <cstdint>
#include <map>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "host_stats.h"
#include "krel/platform/memory_mapping.h"
#include "krel/platform/mutex.h"
#include "krel/platform/status.h"
#include "krel/platform/thread_annotations.h"
#include "krel/platform/unique_fd.h"
#include "krel/rpc/rpc_record.h"

namespace krel {
namespace host {

// The worker's copy of the region.
constexpr int kWorkerRegionFd = 4;

// CLOCK_MONOTONIC in nanoseconds: the clock of the ledger's start times,
// the same in the host and its workers.
uint64_t MonotonicNanos();

class WorkerRegion {
 public:
  static constexpr uint32_t kCallSlots = 256;
  static constexpr uint32_t kLedgerSlots = 4096;

  struct SharedHistogram {
    std::atomic<uint64_t> buckets[LatencyHistogram::kBuckets];
    std::atomic<uint64_t> count;
    std::atomic<uint64_t> maxMicros;
    std::atomic<uint64_t> sumMicros;
  };
  struct CallSlot {
    std::atomic<uint32_t> ready;  // 1 once command and name are written
    int32_t command;
    uint32_t nameLength;
    char name[rpc::kRpcMaxNameLength + 1];
    uint32_t typeLength;
    char type[kMaxEngineTypeBytes + 1];
    std::atomic<uint64_t> calls;
    std::atomic<uint64_t> failures;
    SharedHistogram latency;
  };
  struct LedgerSlot {
    uint32_t inUse;
    uint16_t kind;
    uint16_t handler;  // the handler's place in the names both sides were given
    uint64_t connection;
    uint64_t callId;
    int32_t code;  // the request's command
    uint32_t unused;
    // CLOCK_MONOTONIC nanoseconds at which the call's handler began to run;
    // 0 while the call waits for a thread, and again once it has returned.
    std::atomic<uint64_t> started;
  };
  struct Layout {
    // Set by the host when it begins to stop, before it says so: from then on
    // the worker answers new requests kRpcShuttingDown, as the host's own
    // threads do (the kStop message that follows closes its connections).
    std::atomic<bool> stopping;
    std::atomic<uint64_t> calls;
    std::atomic<uint64_t> failures;
    std::atomic<uint64_t> refusals;
    std::atomic<int64_t> inFlight;
    std::atomic<uint32_t> callSlotsUsed;
    std::atomic<uint32_t> ledgerUsed;  // slots ever handed out: the host reads no further
    CallSlot callSlots[kCallSlots];
    LedgerSlot ledger[kLedgerSlots];
  };

  // A call the ledger says was in flight.
  struct InFlightCall {
    uint64_t connection = 0;
    rpc::RpcRecord record;  // kind, callId, code (the command) and name
  };

  WorkerRegion() = default;
  WorkerRegion(WorkerRegion&&) = delete;
  WorkerRegion& operator=(WorkerRegion&&) = delete;

  // The host's side: a new sealed region, mapped.
  Status Create() KREL_EXCLUDES(mu_);
  // Host: the host stops (Layout::stopping).
  void MarkStopping();
  // Worker: the flag its I/O threads refuse requests by once set (by the
  // host, or by the worker itself when told to stop); null without a mapping.
  std::atomic<bool>* stopping() { return mapping_.valid() ? &layout()->stopping : nullptr; }
  // The descriptor to hand to the worker (valid after Create until taken).
  int fd() const { return fd_.get(); }
  // The host no longer needs the descriptor (the worker has its copy).
  void CloseFd() { fd_.reset(); }

  // The worker's side: maps `fd` (the host's region) read-write.
  Status Attach(int fd) KREL_EXCLUDES(mu_);

  // Worker: the figures HostStats keeps.
  void CallStarted();
  void CallFinished(const std::string& handler, int command, const std::string& engineType, int code, uint64_t micros)
      KREL_EXCLUDES(mu_);
  void Refused();
  // Both sides: the names of the handlers the worker serves, in the same
  // order on both (Dispatcher::HandlerNames); the ledger names a call's
  // handler by its place among them. Before any call.
  void SetHandlerNames(std::vector<std::string> names) { names_ = std::move(names); }

  // Worker: a slot in the ledger for `record` on connection `serial`, or -1
  // when the ledger is full (or the handler is not among the names).
  // Release gives it back.
  int Claim(uint64_t serial, const rpc::RpcRecord& record) KREL_EXCLUDES(mu_);
  void Release(int slot) KREL_EXCLUDES(mu_);
  // Worker: the handler of the call in `slot` begins to run / has returned.
  void MarkRunning(int slot);
  void MarkReturned(int slot);
  // Host: when the longest-running handler of the worker's calls began
  // (CLOCK_MONOTONIC nanoseconds, at most `now`), or 0 when none runs.
  uint64_t OldestRunning(uint64_t now) const;

  // Host: the worker's calls in flight now (0 without a mapping).
  int64_t InFlight() const;
  // Host: adds the worker's figures to `client` (calls, failures, refusals,
  // in flight) and appends them to `calls` (one entry per handler, command
  // and engine type, under the worker's label of the type).
  void AddFigures(ClientFigures* client, std::vector<CallFigures>* calls) const;
  // Host, once the worker has been reaped: the calls it left in flight.
  std::vector<InFlightCall> CallsLeft() const;

 private:
  Layout* layout() const { return reinterpret_cast<Layout*>(mapping_.data()); }

  UniqueFd fd_;
  MemoryMapping mapping_;
  std::vector<std::string> names_;
  // The worker's allocation of slots.
  Mutex mu_;
  std::map<std::tuple<std::string, int, std::string>, uint32_t> slotOf_ KREL_GUARDED_BY(mu_);
  EngineTypeLabels engineTypes_ KREL_GUARDED_BY(mu_);
  std::vector<uint32_t> freeLedger_ KREL_GUARDED_BY(mu_);
  uint32_t ledgerUsed_ KREL_GUARDED_BY(mu_) = 0;  // slots ever handed out: the rest are untouched
};

// A call's slot in a worker's ledger (WorkerRegion::Claim), given back
// when the entry is destroyed. Move-only; an empty entry holds nothing.
class LedgerEntry {
 public:
  LedgerEntry() = default;
  LedgerEntry(WorkerRegion* region, int slot) : region_(region), slot_(slot) {}
  ~LedgerEntry() { reset(); }
  LedgerEntry(LedgerEntry&& other) noexcept
      : region_(std::exchange(other.region_, nullptr)), slot_(std::exchange(other.slot_, -1)) {}
  LedgerEntry& operator=(LedgerEntry&& other) noexcept {
    if (this != &other) {
      reset();
      region_ = std::exchange(other.region_, nullptr);
      slot_ = std::exchange(other.slot_, -1);
    }
    return *this;
  }
  LedgerEntry(const LedgerEntry&) = delete;
  LedgerEntry& operator=(const LedgerEntry&) = delete;

  bool held() const { return region_ != nullptr; }

  // The call's handler begins to run / has returned (WorkerRegion::MarkRunning).
  void MarkRunning() {
    if (region_ != nullptr) region_->MarkRunning(slot_);
  }
  void MarkReturned() {
    if (region_ != nullptr) region_->MarkReturned(slot_);
  }

  void reset() {
    if (region_ != nullptr && slot_ >= 0) region_->Release(slot_);
    region_ = nullptr;
    slot_ = -1;
  }

 private:
  WorkerRegion* region_ = nullptr;
  int slot_ = -1;
};

}  // namespace host
}  // namespace krel

#endif  // KREL_HOST_SRC_WORKER_REGION_H_
