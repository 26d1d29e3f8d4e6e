// Connection: one accepted client connection, and the answers and events
// that go out on it. Shared by its I/O thread (while it reads from it), by
// every call running for it, and weakly by the listeners handed out on it.
//
// Nothing that sends ever waits for the client. A record is sent at once
// when the socket takes it and nothing waits before it; otherwise it joins
// the connection's outbox, which its I/O thread flushes when the socket
// becomes writable (that thread learns of a new outbox through a kWantWrite
// notice in its inbox). While the outbox holds anything the I/O thread
// reads no requests from the connection, so a client that does not read stalls only itself.
// An outbox that would grow past `maxBacklog` records shuts the connection.
//
// Descriptors: the connection owns its socket and closes it only when the
// last holder lets go, so no thread can ever send on a recycled descriptor
// number. Shut() stops all traffic at once without closing. An answer's
// descriptors stay the handler's: they are kept open while the answer waits
// in the outbox, and its `release` (the handler's DestroyFd) runs exactly
// once, after the answer was sent or dropped. An event's descriptors are
// lent by the caller for the call only; an event that has to wait takes
// duplicates of them, which the outbox closes once sent or dropped.
//
// Threading: Answer, SendEvent, Refuse and Shut may be called from any
// thread, at the same time; Flush and StalledSince belong to the I/O thread.
// Sends are serialised by the outbox mutex (they never block). Releases of
// records that leave the outbox are handed to `defer` (the worker pool), so
// no handler code runs in Flush or under the mutex; an answer sent at once
// is released by the thread that answers (a worker, or the I/O thread that
// ran the call in place). The destructor,
// on whichever thread drops the last reference, releases what is still
// queued and posts kConnectionGone (with its pid and serial) to the
// accepting thread (`home`). The
// connection's CallLoad is atomic and changed by its calls' tickets only.
#ifndef KREL_HOST_SRC_CONNECTION_H_
#define KREL_HOST_SRC_CONNECTION_H_

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "call_ticket.h"
#include "client_table.h"
#include "krel/platform/mutex.h"
#include "krel/platform/thread_annotations.h"
#include "krel/platform/unique_fd.h"
#include "krel/rpc/rpc_record.h"
#include "krel/rpc/rpc_request_handler.h"
#include "loop_inbox.h"

namespace krel {
namespace host {

// Runs a job somewhere other than the calling thread (the worker pool).
using DeferFn = std::function<void(std::function<void()>)>;

class Connection {
 public:
  // `home` hears that the connection is gone, `io` (the inbox of the I/O
  // thread that reads it) that its outbox waits. `maxBacklog`: records that
  // may wait in the outbox before the connection is shut.
  Connection(LoopInbox* home, LoopInbox* io, UniqueFd socket, Peer peer, uint64_t serial, int maxBacklog, DeferFn defer)
      : home_(home),
        inbox_(io),
        socket_(std::move(socket)),
        peer_(peer),
        serial_(serial),
        maxBacklog_(maxBacklog),
        defer_(std::move(defer)) {}
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  int fd() const { return socket_.get(); }
  const Peer& peer() const { return peer_; }
  uint64_t serial() const { return serial_; }
  bool open() const { return open_.load(std::memory_order_acquire); }

  // Stops all traffic: senders fail at once, the I/O thread sees the end of
  // the stream and lets the connection go. What waits in the outbox is
  // dropped (and released).
  void Shut() KREL_EXCLUDES(mu_);

  // Answers `request` (a REPLY or LISTENER_REPLY `kind`) with `code` and the
  // handler's `handles`. Handles that cannot travel turn the answer into
  // kRpcMalformed without handles; an answer that cannot be sent shuts the
  // connection, since calls could no longer be matched. `release` runs
  // exactly once, when `handles` may go: at once, or once the answer has
  // left the outbox.
  void Answer(uint16_t kind, const rpc::RpcRecord& request, int32_t code, const std::vector<rpc::RpcHandle>& handles,
              std::function<void()> release) KREL_EXCLUDES(mu_);

  // Sends an EVENT record for handler `name`. 0 when sent or queued; 1 when
  // it cannot be (closed, unusable handles, no descriptor for a copy); else
  // -errno of the send or -ENOBUFS for a full outbox, after which the
  // connection is shut.
  int SendEvent(const std::string& name, int code, const std::vector<rpc::RpcHandle>& handles) KREL_EXCLUDES(mu_);

  // Sends the message `bytes` with the descriptors `fds`, which are only
  // lent for the call (a message that has to wait takes copies). 0 when
  // sent or queued; 1 when it cannot be (closed, no descriptor for a copy);
  // else -errno, after which the connection is shut. The worker channels
  // send with this.
  int SendMessage(std::vector<uint8_t> bytes, const std::vector<int>& fds) KREL_EXCLUDES(mu_);

  // Sends the host's own answer `bytes` (no descriptors). true when sent or
  // queued, false when the connection failed (and was shut).
  bool SendRecord(std::vector<uint8_t> bytes) KREL_EXCLUDES(mu_);

  enum class FlushResult { kEmpty, kPending, kFailed };
  // Sends what the outbox holds, as far as the socket takes it. kFailed
  // shuts the connection.
  FlushResult Flush() KREL_EXCLUDES(mu_);

  // Whether the outbox holds anything, and since when it has made no
  // progress (the time it last became non-empty or last sent a record).
  bool Backlogged(std::chrono::steady_clock::time_point* stalledSince) KREL_EXCLUDES(mu_);

  // The calls in flight on this connection and the request descriptors
  // they hold; their CallTickets alone change them.
  CallLoad& load() { return load_; }
  const CallLoad& load() const { return load_; }

 private:
  struct Outgoing {
    std::vector<uint8_t> bytes;
    std::vector<int> fds;           // sent with it: borrowed, or those in `owned`
    std::vector<UniqueFd> owned;    // copies the outbox closes itself
    std::function<void()> release;  // may be empty
  };

  // Sends `out` now or queues it (`copyFds`: the descriptors are only lent,
  // so a queued record takes copies). 0 sent, 1 queued, or -errno: then the
  // caller still owns `out.release`.
  int Post(Outgoing& out, bool copyFds) KREL_EXCLUDES(mu_);
  // Marks the connection shut; the caller releases the returned records.
  std::deque<Outgoing> ShutLocked() KREL_REQUIRES(mu_);
  void ReleaseLater(std::deque<Outgoing> gone);

  LoopInbox* const home_;
  LoopInbox* const inbox_;
  const UniqueFd socket_;
  const Peer peer_;
  const uint64_t serial_;
  const int maxBacklog_;
  const DeferFn defer_;
  std::atomic<bool> open_{true};
  CallLoad load_;

  Mutex mu_;
  std::deque<Outgoing> outbox_ KREL_GUARDED_BY(mu_);
  std::chrono::steady_clock::time_point stalledSince_ KREL_GUARDED_BY(mu_);
};

}  // namespace host
}  // namespace krel

#endif  // KREL_HOST_SRC_CONNECTION_H_
