/*
 * Admission adds a call and its descriptors to the connection's packed word in a compare-and-swap
 * loop, then raises the host-wide count. Destruction, move assignment and answering all end in
 * Release, which subtracts only what the ticket's own fields still record, so releasing an empty
 * or moved-from ticket changes nothing.
 */
#include "call_ticket.h"

#include <utility>

#include "connection.h"

namespace krel {
namespace host {

CallTicket CallTicket::TryTake(std::shared_ptr<Connection> connection, int fds, const ConnectionLimits& limits,
                               InFlightCalls* total, Refusal* refused) {
  std::atomic<uint64_t>& packed = connection->load().packed_;
  uint64_t seen = packed.load();
  for (;;) {
    const uint64_t calls = seen >> CallLoad::kCallShift;
    const uint64_t held = seen & CallLoad::kFdMask;
    if (calls >= static_cast<uint64_t>(limits.maxCalls)) {
      *refused = Refusal::kTooManyCalls;
      return CallTicket();
    }
    // Reaching the bound exactly is allowed: with maxFds 8 and 6 held, a request with 2 passes and
    // one with 3 is refused.
    if (held + static_cast<uint64_t>(fds) > static_cast<uint64_t>(limits.maxFds)) {
      *refused = Refusal::kTooManyFds;
      return CallTicket();
    }
    // A failed exchange reloads `seen`, so both bounds are checked again on the new counts.
    if (packed.compare_exchange_weak(seen, seen + CallLoad::kOneCall + static_cast<uint64_t>(fds))) break;
  }
  total->count_.fetch_add(1);
  *refused = Refusal::kNone;
  return CallTicket(std::move(connection), fds, total);
}

CallTicket::CallTicket(CallTicket&& other) noexcept
    : connection_(std::move(other.connection_)),
      total_(std::exchange(other.total_, nullptr)),
      fds_(std::exchange(other.fds_, 0)),
      callHeld_(std::exchange(other.callHeld_, false)) {}

CallTicket& CallTicket::operator=(CallTicket&& other) noexcept {
  if (this != &other) {
    // Must come first: overwriting the fields would lose the counts this ticket still holds.
    Release();
    connection_ = std::move(other.connection_);
    total_ = std::exchange(other.total_, nullptr);
    fds_ = std::exchange(other.fds_, 0);
    callHeld_ = std::exchange(other.callHeld_, false);
  }
  return *this;
}

void CallTicket::ReleaseFds() {
  if (connection_ == nullptr || fds_ == 0) return;
  connection_->load().packed_.fetch_sub(static_cast<uint64_t>(fds_));
  fds_ = 0;
}

void CallTicket::ReturnToConnection() {
  // A held call with 3 descriptors gives 2^32 + 3, so both halves fall in one step.
  const uint64_t back = (callHeld_ ? CallLoad::kOneCall : 0) + static_cast<uint64_t>(fds_);
  if (back != 0) connection_->load().packed_.fetch_sub(back);
  callHeld_ = false;
  fds_ = 0;
}

void CallTicket::Answer(uint16_t kind, const rpc::RpcRecord& request, int32_t code,
                        const std::vector<rpc::RpcHandle>& handles, std::function<void()> release) {
  // Zeroes the fields too, so Release below does not subtract them again.
  ReturnToConnection();
  connection_->Answer(kind, request, code, handles, std::move(release));
  Release();
}

void CallTicket::Release() {
  if (connection_ != nullptr) {
    ReturnToConnection();
    connection_.reset();
  }
  InFlightCalls* total = std::exchange(total_, nullptr);
  // fetch_sub returns the old value, so 1 means this ticket was the last.
  if (total != nullptr && total->count_.fetch_sub(1) == 1 && total->drained_) total->drained_();
}

}  // namespace host
}  // namespace krel
