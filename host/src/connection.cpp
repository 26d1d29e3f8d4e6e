/*
 * Sends records on one client socket and keeps those it cannot take yet in an outbox. Answer,
 * SendEvent, SendMessage and SendRecord all go through Post, which sends or queues; Flush later
 * drains the queue in order. A failed send ends in ShutLocked, which empties the outbox. Records
 * taken out under mu_ are handed to ReleaseLater once it is unlocked, so neither closing copies
 * nor scheduling releases happens under the mutex.
 */
#include "connection.h"

#include <fcntl.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "host_log.h"
#include "krel/rpc/rpc_socket.h"

namespace krel {
namespace host {

Connection::~Connection() {
  std::deque<Outgoing> left;
  {
    MutexLock lock(&mu_);
    left.swap(outbox_);
  }
  // The last holder: nothing may outlive the connection, so the releases
  // run here rather than on the pool.
  for (Outgoing& out : left) {
    if (out.release) out.release();
  }
  // Posted last, so the releases of records still queued here have run before the notice can be
  // read.
  home_->Post(LoopNotice{LoopNotice::kConnectionGone, peer_.pid, serial_});
}

std::deque<Connection::Outgoing> Connection::ShutLocked() {
  // Cleared under mu_, which Post holds when it checks open(): no record can join the outbox after
  // the swap below. A second call finds the outbox empty and returns nothing to release.
  open_.store(false, std::memory_order_release);
  shutdown(socket_.get(), SHUT_RDWR);
  std::deque<Outgoing> gone;
  gone.swap(outbox_);
  return gone;
}

void Connection::ReleaseLater(std::deque<Outgoing> gone) {
  for (Outgoing& out : gone) {
    // The outbox's own copies close on this thread; only the release callback goes to defer_.
    out.owned.clear();
    if (out.release) defer_(std::move(out.release));
  }
}

void Connection::Shut() {
  std::deque<Outgoing> gone;
  {
    MutexLock lock(&mu_);
    gone = ShutLocked();
  }
  ReleaseLater(std::move(gone));
}

int Connection::Post(Outgoing& out, bool copyFds) {
  std::deque<Outgoing> gone;
  bool wake = false;
  int result = 1;
  {
    MutexLock lock(&mu_);
    if (!open()) return -EPIPE;
    // A direct send is tried only with nothing queued, otherwise this record would overtake older
    // ones. On -EAGAIN it falls through to the queue.
    if (outbox_.empty()) {
      const int rc = rpc::SendRpcMessage(fd(), out.bytes.data(), out.bytes.size(), out.fds.data(), out.fds.size(), 0);
      if (rc == 0) return 0;
      if (rc != -EAGAIN) return rc;  // the caller shuts the connection
    }
    // With maxBacklog_ 2, two records may wait and a third shuts the connection. That third record
    // is not in `gone`: its release stays with the caller.
    if (static_cast<int>(outbox_.size()) >= maxBacklog_) {
      HOST_LOGE("connection of pid %d closed: %zu answers and events wait unread (--max-backlog %d)", peer_.pid,
                outbox_.size(), maxBacklog_);
      gone = ShutLocked();
      result = -ENOBUFS;
    } else {
      if (copyFds) {
        for (int& descriptor : out.fds) {
          UniqueFd copy(fcntl(descriptor, F_DUPFD_CLOEXEC, 0));
          if (!copy.valid()) return -EMFILE;  // `owned` closes the copies made so far
          descriptor = copy.get();
          out.owned.push_back(std::move(copy));
        }
      }
      // Only the change from empty to non-empty starts the stall clock and posts a notice; later
      // records wait for the flush already asked for.
      wake = outbox_.empty();
      if (wake) stalledSince_ = std::chrono::steady_clock::now();
      outbox_.push_back(std::move(out));
    }
  }
  ReleaseLater(std::move(gone));
  if (wake) inbox_->Post(LoopNotice{LoopNotice::kWantWrite, peer_.pid, serial_});
  return result;
}

void Connection::Answer(uint16_t kind, const rpc::RpcRecord& request, int32_t code,
                        const std::vector<rpc::RpcHandle>& handles, std::function<void()> release) {
  if (!open()) {  // the client has gone
    if (release) release();
    return;
  }
  rpc::RpcRecord answer;
  answer.kind = kind;
  answer.callId = request.callId;
  answer.code = code;
  answer.name = request.name;
  Outgoing out;
  bool usable = handles.size() <= rpc::kRpcMaxHandles;
  for (size_t i = 0; usable && i < handles.size(); ++i) {
    usable = handles[i].fd >= 0;
    answer.sizes.push_back(handles[i].size);
    out.fds.push_back(handles[i].fd);
  }
  // Stands for handles refused above, and a send returning -EBADF takes the same path. For
  // descriptors 7 and -1 the loop ends with `usable` false, Post is skipped, and the client gets
  // kRpcMalformed without sizes.
  int rc = -EBADF;
  if (usable) {
    rpc::EncodeRpcRecord(answer, &out.bytes).IgnoreError();  // checked by `usable`
    out.release = std::move(release);
    rc = Post(out, false);
    if (rc == 1) return;  // queued: the outbox releases the handles
    // Post moves `out` away only when it queues it, so the callback is still here. It must be
    // taken back before `out` is reset below, or it would be lost without running.
    release = std::move(out.release);
  }
  if (rc == -EBADF && !handles.empty()) {
    // The handler left handles that cannot travel; the client learns that
    // its answer could not be formed rather than waiting for it forever.
    HOST_LOGE("handler [%s] returned %zu reply handles that cannot be sent (command %d, pid %d); answered %d",
              request.name.c_str(), handles.size(), request.code, peer_.pid, rpc::kRpcMalformed);
    answer.code = rpc::kRpcMalformed;
    answer.sizes.clear();
    out = Outgoing();
    rpc::EncodeRpcRecord(answer, &out.bytes).IgnoreError();  // no handles left to refuse
    // Even if this answer is queued, it carries no handles, so the release below need not wait for
    // it.
    rc = Post(out, false);
  }
  // Sent at once, not sent, or handles that never travel: they may go now.
  if (release) release();
  if (rc >= 0) return;
  if (open()) {
    HOST_LOGE("answer to pid %d (call %llu) not sent: %s", peer_.pid, static_cast<unsigned long long>(request.callId),
              std::strerror(-rc));
  }
  // A lost answer: the connection cannot be trusted to match calls any more.
  Shut();
}

int Connection::SendEvent(const std::string& name, int code, const std::vector<rpc::RpcHandle>& handles) {
  if (!open() || handles.size() > rpc::kRpcMaxHandles) return 1;
  rpc::RpcRecord record;
  record.kind = rpc::kRpcEvent;
  record.code = code;
  record.name = name;
  std::vector<int> fds;
  for (const rpc::RpcHandle& handle : handles) {
    if (handle.fd < 0) return 1;
    record.sizes.push_back(handle.size);
    fds.push_back(handle.fd);
  }
  std::vector<uint8_t> bytes;
  if (!rpc::EncodeRpcRecord(record, &bytes).ok()) return 1;
  return SendMessage(std::move(bytes), fds);
}

int Connection::SendMessage(std::vector<uint8_t> bytes, const std::vector<int>& fds) {
  if (!open()) return 1;
  Outgoing out;
  out.bytes = std::move(bytes);
  out.fds = fds;
  const int rc = Post(out, true);
  // Sent and queued look the same to the caller: Post's 0 and 1 both become 0, which leaves 1 to
  // mean that this message was not sent but the connection was not shut here.
  if (rc >= 0) return 0;
  if (rc == -EMFILE) return 1;  // no descriptor for a copy: this message is lost, the connection is fine
  Shut();
  return rc;
}

bool Connection::SendRecord(std::vector<uint8_t> bytes) {
  Outgoing out;
  out.bytes = std::move(bytes);
  // Post checks open() itself; on a connection already shut it gives -EPIPE, and the repeated Shut
  // finds nothing left to drop.
  if (Post(out, false) >= 0) return true;
  Shut();
  return false;
}

Connection::FlushResult Connection::Flush() {
  std::deque<Outgoing> sent;
  FlushResult result = FlushResult::kEmpty;
  {
    MutexLock lock(&mu_);
    while (!outbox_.empty()) {
      Outgoing& out = outbox_.front();
      const int rc = rpc::SendRpcMessage(fd(), out.bytes.data(), out.bytes.size(), out.fds.data(), out.fds.size(), 0);
      if (rc == -EAGAIN) {
        result = FlushResult::kPending;
        break;
      }
      if (rc != 0) {
        result = FlushResult::kFailed;
        break;
      }
      // Kept until the lock is released rather than destroyed here. After a failure the unsent
      // records, including the one that failed, join this list, so each record's release is handed
      // on once.
      sent.push_back(std::move(out));
      outbox_.pop_front();
      stalledSince_ = std::chrono::steady_clock::now();
    }
    if (result == FlushResult::kFailed) {
      std::deque<Outgoing> gone = ShutLocked();
      for (Outgoing& out : gone) sent.push_back(std::move(out));
    }
  }
  ReleaseLater(std::move(sent));
  return result;
}

bool Connection::Backlogged(std::chrono::steady_clock::time_point* stalledSince) {
  MutexLock lock(&mu_);
  // When nothing waits, the caller's time point is left unchanged.
  if (outbox_.empty()) return false;
  if (stalledSince != nullptr) *stalledSince = stalledSince_;
  return true;
}

}  // namespace host
}  // namespace krel
