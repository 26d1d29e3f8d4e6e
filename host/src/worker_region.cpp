/*
 * Keeps call statistics and a table of running calls in one shared memory block that one process
 * fills in and another reads without sending messages. Create or Attach must have mapped the block
 * first; until then the recording methods do nothing and the readers return zero or nothing. A
 * call passes through CallStarted and Claim, then MarkRunning and MarkReturned around its handler,
 * then CallFinished and Release. The mutex and the maps it guards are private to each object, so
 * the two processes coordinate only through atomics in the block. Slots are published by release
 * stores, which the readers pair with acquire loads.
 */
#include "worker_region.h"

#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>

#include <cerrno>
#include <cstring>

#include "krel/platform/sealed_memfd.h"

namespace krel {
namespace host {

namespace {

// Enough for plain counters, since no other data is published through them. A reader may therefore
// see one counter already raised and a related one not yet.
constexpr auto kRelaxed = std::memory_order_relaxed;

void AddRelaxed(std::atomic<uint64_t>& counter, uint64_t value) { counter.fetch_add(value, kRelaxed); }

}  // namespace

// Seconds are widened to 64 bits before the multiplication: 2 s and 5 ns give 2000000005.
uint64_t MonotonicNanos() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<uint64_t>(now.tv_sec) * 1000000000ULL + static_cast<uint64_t>(now.tv_nsec);
}

// Both members are assigned only after the memfd and its mapping have succeeded, so a failure
// leaves the object as it was.
Status WorkerRegion::Create() {
  StatusOr<UniqueFd> made = CreateSealedMemfd("krel-worker-region", sizeof(Layout));
  if (!made.ok()) return made.status();
  MemoryMapping mapping = MemoryMapping::Map(made->get(), 0, sizeof(Layout));
  if (!mapping.valid()) return SystemError("cannot map a worker region", errno);
  fd_ = std::move(made).value();
  mapping_ = std::move(mapping);
  return Status();
}

Status WorkerRegion::Attach(int fd) {
  struct stat info {};
  if (fstat(fd, &info) != 0) return SystemError("worker region", errno);
  // Checked before mapping, because touching pages past the end of a shorter file would raise
  // SIGBUS, and another size means that the two sides disagree on Layout.
  if (static_cast<uint64_t>(info.st_size) != sizeof(Layout)) {
    return Status(StatusCode::kInvalidArgument, "worker region of the wrong size");
  }
  mapping_ = MemoryMapping::Map(fd, 0, sizeof(Layout));
  if (!mapping_.valid()) return SystemError("cannot map the worker region", errno);
  return Status();
}

void WorkerRegion::MarkStopping() {
  if (mapping_.valid()) layout()->stopping.store(true);
}

void WorkerRegion::CallStarted() {
  if (mapping_.valid()) layout()->inFlight.fetch_add(1, kRelaxed);
}

void WorkerRegion::Refused() {
  if (mapping_.valid()) AddRelaxed(layout()->refusals, 1);
}

void WorkerRegion::CallFinished(const std::string& handler, int command, const std::string& engineType, int code,
                                uint64_t micros) {
  if (!mapping_.valid()) return;
  Layout* shared = layout();
  // The figures of a call are written before its answer leaves, so a client
  // that has its answer finds its call counted.
  shared->inFlight.fetch_sub(1, kRelaxed);
  AddRelaxed(shared->calls, 1);
  if (code != 0) AddRelaxed(shared->failures, 1);
  CallSlot* slot = nullptr;
  {
    // The lock covers only finding or filling the slot. The counters below are updated without it,
    // which works because a call slot keeps its triple and its place once assigned.
    MutexLock lock(&mu_);
    const std::string type = engineTypes_.Label(engineType);
    auto found = slotOf_.find({handler, command, type});
    if (found != slotOf_.end()) {
      slot = &shared->callSlots[found->second];
    } else if (slotOf_.size() < kCallSlots && handler.size() <= rpc::kRpcMaxNameLength) {
      // Call slots are not given back, so the map's size is also the next free index: the first
      // triple gets 0, the second 1.
      const uint32_t index = static_cast<uint32_t>(slotOf_.size());
      slot = &shared->callSlots[index];
      slot->command = command;
      slot->nameLength = static_cast<uint32_t>(handler.size());
      std::memcpy(slot->name, handler.data(), handler.size());
      slot->typeLength = static_cast<uint32_t>(type.size());  // at most kMaxEngineTypeBytes
      std::memcpy(slot->type, type.data(), type.size());
      // Must follow the writes of command, name and type: a reader that sees 1 through its acquire
      // load also sees those fields complete.
      slot->ready.store(1, std::memory_order_release);
      shared->callSlotsUsed.store(index + 1, std::memory_order_release);
      slotOf_.emplace(std::make_tuple(handler, command, type), index);
    }
  }
  // No slot was left for this triple, or the handler's name is too long; the call is already in
  // the totals above.
  if (slot == nullptr) return;
  AddRelaxed(slot->calls, 1);
  if (code != 0) AddRelaxed(slot->failures, 1);
  SharedHistogram& latency = slot->latency;
  AddRelaxed(latency.buckets[LatencyHistogram::BucketOf(micros)], 1);
  AddRelaxed(latency.count, 1);
  AddRelaxed(latency.sumMicros, micros);
  uint64_t seen = latency.maxMicros.load(kRelaxed);
  // A failed exchange reloads seen, so the loop ends once another thread has stored a larger
  // value. With micros 900 and seen 700, a rival's 950 makes the exchange fail and leaves 950 in
  // place.
  while (micros > seen && !latency.maxMicros.compare_exchange_weak(seen, micros, kRelaxed)) {
  }
}

int WorkerRegion::Claim(uint64_t serial, const rpc::RpcRecord& record) {
  if (!mapping_.valid()) return -1;
  // names_ is read here without the lock, which is why the names have to be set before calls
  // arrive.
  size_t handler = 0;
  while (handler < names_.size() && names_[handler] != record.name) ++handler;
  if (handler >= names_.size() || handler > UINT16_MAX) return -1;
  uint32_t index;
  {
    MutexLock lock(&mu_);
    if (!freeLedger_.empty()) {
      // Reuses the slot released last, so ledgerUsed, and with it the range the readers scan,
      // grows only when no released slot is available.
      index = freeLedger_.back();
      freeLedger_.pop_back();
    } else if (ledgerUsed_ < kLedgerSlots) {
      index = ledgerUsed_++;
      layout()->ledgerUsed.store(ledgerUsed_, std::memory_order_release);
    } else {
      return -1;
    }
  }
  // The index now belongs to this caller alone, so the slot is filled outside the lock. The start
  // time is not touched: Release left it 0, and a fresh memfd reads as zeros.
  LedgerSlot& slot = layout()->ledger[index];
  slot.connection = serial;
  slot.callId = record.callId;
  slot.code = record.code;
  slot.kind = record.kind;
  slot.handler = static_cast<uint16_t>(handler);
  slot.inUse = 1;
  return static_cast<int>(index);
}

void WorkerRegion::MarkRunning(int slot) {
  if (!mapping_.valid() || slot < 0 || slot >= static_cast<int>(kLedgerSlots)) return;
  const uint64_t now = MonotonicNanos();
  // Zero means that no handler is running, so a clock reading of 0 is stored as 1.
  layout()->ledger[slot].started.store(now > 0 ? now : 1, std::memory_order_release);
}

void WorkerRegion::MarkReturned(int slot) {
  if (!mapping_.valid() || slot < 0 || slot >= static_cast<int>(kLedgerSlots)) return;
  layout()->ledger[slot].started.store(0, std::memory_order_release);
}

uint64_t WorkerRegion::OldestRunning(uint64_t now) const {
  if (!mapping_.valid()) return 0;
  const Layout* shared = layout();
  uint32_t used = shared->ledgerUsed.load(std::memory_order_acquire);
  if (used > kLedgerSlots) used = kLedgerSlots;
  uint64_t oldest = 0;
  for (uint32_t i = 0; i < used; ++i) {
    uint64_t started = shared->ledger[i].started.load(std::memory_order_acquire);
    if (started == 0) continue;
    if (started > now) started = now;  // a worker's scribble: nothing runs ahead of the clock
    // With now 1000 and start times 0, 1200 and 400, the first is skipped, the second counts as
    // 1000, and 400 is returned.
    if (oldest == 0 || started < oldest) oldest = started;
  }
  return oldest;
}

void WorkerRegion::Release(int slot) {
  // Also lets the -1 of a failed Claim pass without effect.
  if (!mapping_.valid() || slot < 0 || slot >= static_cast<int>(kLedgerSlots)) return;
  // The slot is cleared before it joins the free list; in the other order, another thread could
  // claim it and then have its new entry wiped.
  layout()->ledger[slot].started.store(0, std::memory_order_release);
  layout()->ledger[slot].inUse = 0;
  MutexLock lock(&mu_);
  freeLedger_.push_back(static_cast<uint32_t>(slot));
}

int64_t WorkerRegion::InFlight() const {
  if (!mapping_.valid()) return 0;
  const int64_t count = layout()->inFlight.load(kRelaxed);
  return count > 0 ? count : 0;
}

void WorkerRegion::AddFigures(ClientFigures* client, std::vector<CallFigures>* calls) const {
  if (!mapping_.valid()) return;
  const Layout* shared = layout();
  if (client != nullptr) {
    client->calls += shared->calls.load(kRelaxed);
    client->failures += shared->failures.load(kRelaxed);
    client->refusals += shared->refusals.load(kRelaxed);
    client->inFlight += static_cast<int>(InFlight());
  }
  if (calls == nullptr) return;
  uint32_t used = shared->callSlotsUsed.load(std::memory_order_acquire);
  if (used > kCallSlots) used = kCallSlots;
  for (uint32_t i = 0; i < used; ++i) {
    const CallSlot& slot = shared->callSlots[i];
    // Passes over a slot whose fields have not been published yet; a later read picks it up.
    if (slot.ready.load(std::memory_order_acquire) != 1) continue;
    const size_t length = slot.nameLength <= rpc::kRpcMaxNameLength ? slot.nameLength : rpc::kRpcMaxNameLength;
    const size_t typeLength = slot.typeLength <= kMaxEngineTypeBytes ? slot.typeLength : kMaxEngineTypeBytes;
    calls->emplace_back();
    CallFigures& figures = calls->back();
    figures.handler.assign(slot.name, length);
    figures.command = slot.command;
    figures.engineType.assign(slot.type, typeLength);
    figures.calls += slot.calls.load(kRelaxed);
    figures.failures += slot.failures.load(kRelaxed);
    uint64_t buckets[LatencyHistogram::kBuckets];
    for (int b = 0; b < LatencyHistogram::kBuckets; ++b) buckets[b] = slot.latency.buckets[b].load(kRelaxed);
    figures.latency.AddCounts(buckets, slot.latency.count.load(kRelaxed), slot.latency.maxMicros.load(kRelaxed),
                              static_cast<double>(slot.latency.sumMicros.load(kRelaxed)));
  }
}

// The result follows slot order, which is not the order in which calls arrived, because released
// slots are reused.
std::vector<WorkerRegion::InFlightCall> WorkerRegion::CallsLeft() const {
  std::vector<InFlightCall> left;
  if (!mapping_.valid()) return left;
  const Layout* shared = layout();
  // Only the slots the worker ever used: the untouched rest of the region
  // stays unallocated.
  uint32_t used = shared->ledgerUsed.load(std::memory_order_acquire);
  if (used > kLedgerSlots) used = kLedgerSlots;
  for (uint32_t i = 0; i < used; ++i) {
    const LedgerSlot& slot = shared->ledger[i];
    if (slot.inUse != 1) continue;
    if (slot.kind != rpc::kRpcCall && slot.kind != rpc::kRpcSetListener) continue;
    // The stored number indexes names_ below, so a value beyond the list drops the entry instead
    // of reading out of bounds.
    if (slot.handler >= names_.size()) continue;
    InFlightCall call;
    call.connection = slot.connection;
    call.record.kind = slot.kind;
    call.record.callId = slot.callId;
    call.record.code = slot.code;
    call.record.name = names_[slot.handler];
    left.push_back(std::move(call));
  }
  return left;
}

}  // namespace host
}  // namespace krel
