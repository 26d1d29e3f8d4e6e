// CallTicket: a call's place among the calls in flight, taken when the host
// accepts a request and given back when the call has been answered, or when
// the ticket goes unanswered (a job dropped at shutdown). It is the only code
// that changes the host's bookkeeping of calls:
//   - one of its connection's calls in flight (at most --max-calls),
//   - the request descriptors the call holds (at most --max-fds per
//     connection) until the host has closed them or sent them on to a worker,
//   - one of the host's calls in flight over all connections, whose fall to 0
//     lets the shutdown close the connections,
// and the call's reference to its connection.
//
// TryTake checks both bounds of the connection and takes them in one atomic
// step (CallLoad keeps both counts in one word), so two threads can never
// both pass the check. Answer ends the call in the order clients rely on:
// the connection's call and descriptors come back before the answer is sent
// (a client that waits for each answer before its next call never meets the
// bound), the connection is let go after it, and the host's count falls last,
// once the answer has been sent or queued in the outbox (where the shutdown
// still waits for it).
//
// Threading: a ticket belongs to one thread at a time and moves with its
// call. The counts are atomics that anyone may read. Descriptors: the ticket
// only counts the request's descriptors; the Request owns them.
#ifndef KREL_HOST_SRC_CALL_TICKET_H_
#define KREL_HOST_SRC_CALL_TICKET_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "host_options.h"
#include "krel/rpc/rpc_handle.h"
#include "krel/rpc/rpc_record.h"

namespace krel {
namespace host {

class Connection;

// The calls in flight on one connection and the request descriptors they
// still hold. Anyone may read them; only CallTickets change them.
class CallLoad {
 public:
  int calls() const { return static_cast<int>(packed_.load() >> kCallShift); }
  int fds() const { return static_cast<int>(packed_.load() & kFdMask); }

 private:
  friend class CallTicket;
  static constexpr int kCallShift = 32;
  static constexpr uint64_t kOneCall = uint64_t{1} << kCallShift;
  static constexpr uint64_t kFdMask = kOneCall - 1;
  std::atomic<uint64_t> packed_{0};  // calls << 32 | descriptors
};

// The host's calls in flight over all connections. `drained` runs each time
// the count falls to 0, on the thread that let the last ticket go.
class InFlightCalls {
 public:
  explicit InFlightCalls(std::function<void()> drained) : drained_(std::move(drained)) {}
  InFlightCalls(const InFlightCalls&) = delete;
  InFlightCalls& operator=(const InFlightCalls&) = delete;

  int count() const { return count_.load(); }

 private:
  friend class CallTicket;
  std::atomic<int> count_{0};
  const std::function<void()> drained_;
};

class CallTicket {
 public:
  enum class Refusal {
    kNone,
    kTooManyCalls,  // the connection has limits.maxCalls calls in flight
    kTooManyFds,    // the request's descriptors would take it past limits.maxFds
  };

  // A place for one call of `connection` whose request holds `fds`
  // descriptors, counted in `total` too (which outlives the ticket), when
  // the connection stays within `limits`. Otherwise an empty ticket, and
  // `refused` says which bound it met.
  static CallTicket TryTake(std::shared_ptr<Connection> connection, int fds, const ConnectionLimits& limits,
                            InFlightCalls* total, Refusal* refused);

  CallTicket() = default;  // holds nothing
  ~CallTicket() { Release(); }
  CallTicket(CallTicket&& other) noexcept;
  CallTicket& operator=(CallTicket&& other) noexcept;
  CallTicket(const CallTicket&) = delete;
  CallTicket& operator=(const CallTicket&) = delete;

  bool held() const { return connection_ != nullptr; }
  const std::shared_ptr<Connection>& connection() const { return connection_; }
  // The request descriptors still counted.
  int fds() const { return fds_; }

  // The request's descriptors have been closed, or sent on to a worker:
  // they no longer count against the connection.
  void ReleaseFds();

  // Ends the call (the ticket must be held): gives back the connection's
  // call and descriptors, answers `request` through Connection::Answer
  // (same arguments), lets the connection go, then the host's place. The
  // ticket is empty afterwards.
  void Answer(uint16_t kind, const rpc::RpcRecord& request, int32_t code, const std::vector<rpc::RpcHandle>& handles,
              std::function<void()> release);

 private:
  CallTicket(std::shared_ptr<Connection> connection, int fds, InFlightCalls* total)
      : connection_(std::move(connection)), total_(total), fds_(fds), callHeld_(true) {}

  // Gives the connection back its call and the descriptors still counted.
  void ReturnToConnection();
  // Gives back everything still held, the host's place last.
  void Release();

  std::shared_ptr<Connection> connection_;
  InFlightCalls* total_ = nullptr;
  int fds_ = 0;
  bool callHeld_ = false;  // the connection's call is still counted
};

}  // namespace host
}  // namespace krel

#endif  // KREL_HOST_SRC_CALL_TICKET_H_
