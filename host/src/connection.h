// Connection: one accepted client connection, and the answers and events
// that go out on it. Shared by the I/O thread (while it reads from it), by
// every call running for it, and weakly by the listeners handed out on it.
//
// Descriptors: the connection owns its socket and closes it only when the
// last holder lets go, so no thread can ever send on a recycled descriptor
// number. Shut() stops all traffic at once without closing. The descriptors
// of an answer or event are lent: they stay the caller's.
//
// Threading: Answer and SendEvent may be called from any thread, at the same
// time (each record is one message, sent whole). The destructor, on whichever
// thread drops the last reference, posts kConnectionGone to the I/O thread.
#ifndef KREL_RPC_HOST_CONNECTION_H_
#define KREL_RPC_HOST_CONNECTION_H_

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "client_table.h"
#include "krel/platform/unique_fd.h"
#include "krel/rpc/rpc_record.h"
#include "krel/rpc/rpc_request_handler.h"
#include "loop_inbox.h"

namespace krel {
namespace rpc {

class Connection {
 public:
  // `replyTimeoutMs`: how long an answer or event may wait for a client that
  // does not read before the connection is shut.
  Connection(LoopInbox* inbox, UniqueFd socket, Peer peer, uint64_t serial, int replyTimeoutMs)
      : inbox_(inbox), socket_(std::move(socket)), peer_(peer), serial_(serial), replyTimeoutMs_(replyTimeoutMs) {}
  ~Connection() { inbox_->Post(LoopNotice{LoopNotice::kConnectionGone, peer_.pid}); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  int fd() const { return socket_.get(); }
  const Peer& peer() const { return peer_; }
  uint64_t serial() const { return serial_; }
  bool open() const { return open_.load(std::memory_order_acquire); }

  // Stops all traffic: senders fail at once, the I/O thread sees the end of
  // the stream and lets the connection go.
  void Shut();

  // Answers `request` (a REPLY or LISTENER_REPLY `kind`) with `code` and the
  // handler's `handles`. Handles that cannot travel turn the answer into
  // kRpcMalformed without handles; an answer that cannot be sent shuts the
  // connection, since calls could no longer be matched.
  void Answer(uint16_t kind, const RpcRecord& request, int32_t code, const std::vector<RpcHandle>& handles);

  // Sends an EVENT record for handler `name`. 0 when sent; 1 when it cannot
  // be (closed, unusable handles); else -errno of the send, after which a
  // client that stopped reading has had its connection shut.
  int SendEvent(const std::string& name, int code, const std::vector<RpcHandle>& handles);

  std::atomic<int> inflight{0};  // calls accepted and not yet answered

 private:
  LoopInbox* const inbox_;
  const UniqueFd socket_;
  const Peer peer_;
  const uint64_t serial_;
  const int replyTimeoutMs_;
  std::atomic<bool> open_{true};
};

}  // namespace rpc
}  // namespace krel

#endif  // KREL_RPC_HOST_CONNECTION_H_
