#include "worker_loop.h"

#include <sys/epoll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "epoll_control.h"
#include "host_log.h"
#include "krel/rpc/rpc_socket.h"
#include "worker_set.h"

namespace krel {
namespace host {

namespace {

constexpr uint64_t kChannelTag = 1;
constexpr uint64_t kWakeTag = 2;

}  // namespace

WorkerLoop::WorkerLoop(Dispatcher* dispatcher, const ConnectionLimits& limits, HostStats* stats, int ioThreads,
                       pid_t client, std::atomic<bool>* refusing)
    : client_(client),
      refusing_(refusing),
      threads_(dispatcher, limits, stats, &inbox_, refusing, ioThreads),
      buffer_(kChannelHeaderSize + rpc::kRpcMaxRecordSize) {}

Status WorkerLoop::Open(UniqueFd channel) {
  epoll_.reset(epoll_create1(EPOLL_CLOEXEC));
  if (!epoll_.valid()) return SystemError("cannot set up epoll", errno);
  Status opened = inbox_.Open();
  if (!opened.ok()) return opened;
  opened = threads_.Open();
  if (!opened.ok()) return opened;
  const Peer host{getppid(), 0, 0};
  channel_ = std::make_shared<Connection>(&inbox_, &inbox_, std::move(channel), host, kChannelSerialBit,
                                          kChannelBacklog, [](std::function<void()> job) { job(); });
  if (EpollControl(epoll_.get(), EPOLL_CTL_ADD, channel_->fd(), EPOLLIN, kChannelTag) != 0 ||
      EpollControl(epoll_.get(), EPOLL_CTL_ADD, inbox_.fd(), EPOLLIN, kWakeTag) != 0) {
    return SystemError("cannot set up epoll", errno);
  }
  return Status();
}

void WorkerLoop::Tell(ChannelKind kind, uint64_t serial) {
  ChannelMessage message;
  message.kind = kind;
  message.serial = serial;
  channel_->SendMessage(EncodeChannelMessage(message), {});
}

void WorkerLoop::PassOn(Dispatcher::PendingCall call) {
  ChannelMessage message;
  message.kind = ChannelKind::kAdmin;
  message.serial = call.ticket.connection()->serial();
  message.record = call.request.record;
  std::vector<int> fds;
  for (const UniqueFd& fd : call.request.fds) fds.push_back(fd.get());
  if (channel_->SendMessage(EncodeChannelMessage(message), fds) == 0) return;  // the host answers it
  // No host to serve it: the client learns at once instead of waiting.
  call.request.fds.clear();
  call.ticket.ReleaseFds();
  call.ticket.Answer(call.request.record.kind == rpc::kRpcCall ? rpc::kRpcReply : rpc::kRpcListenerReply,
                     call.request.record, rpc::kRpcWorkerEnded, {}, nullptr);
}

void WorkerLoop::CallsDrained() {
  if (refusing_->load()) threads_.WakeAll();
}

void WorkerLoop::BeginStop() {
  stopping_ = true;
  refusing_->store(true);
  threads_.PostAll(LoopNotice::kStop);
}

void WorkerLoop::Run() {
  threads_.Start();
  epoll_event events[16];
  for (;;) {
    ProcessInbox();
    if (channelEnded_ && !stopping_) BeginStop();
    if (channelEnded_ && live_ == 0 && threadsClosedAll_ == threads_.size()) break;
    const int ready = epoll_wait(epoll_.get(), events, 16, -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      HOST_LOGE("worker for client %d: epoll_wait failed: %s", client_, std::strerror(errno));
      break;
    }
    for (int i = 0; i < ready; ++i) {
      if (events[i].data.u64 == kWakeTag) {
        inbox_.Drain();
        continue;
      }
      if ((events[i].events & EPOLLOUT) != 0 && channel_->Flush() != Connection::FlushResult::kPending) {
        EpollControl(epoll_.get(), EPOLL_CTL_MOD, channel_->fd(), EPOLLIN, kChannelTag);
        writeWatched_ = false;
      }
      if ((events[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR)) != 0) ReadChannel();
    }
  }
  threads_.Join();
}

void WorkerLoop::ReadChannel() {
  for (int rounds = 0; !channelEnded_ && rounds < 64; ++rounds) {
    rpc::RpcMessage message;
    const int got = rpc::ReceiveRpcMessage(channel_->fd(), buffer_.data(), buffer_.size(), &message);
    if (got == -EAGAIN) return;
    ChannelMessage parsed;
    if (got == 1 && ParseChannelMessage(buffer_.data(), message.length, &parsed).ok()) {
      if (parsed.kind == ChannelKind::kHandOver && message.fds.size() == 1) {
        ++live_;
        threads_.Serve(Peer{client_, 0, 0}, std::move(message.fds[0]), parsed.serial);
        continue;
      }
      if (parsed.kind == ChannelKind::kStop && message.fds.empty()) {
        if (!stopping_) BeginStop();
        continue;
      }
    }
    if (got == 1) {
      // The host sends nothing else; anything else is a fault of the host's.
      HOST_LOGE("worker for client %d: unusable message from the host", client_);
      continue;
    }
    // The host ended the channel (its cue to end), or is gone.
    channelEnded_ = true;
    EpollControl(epoll_.get(), EPOLL_CTL_DEL, channel_->fd(), 0, 0);
    return;
  }
}

void WorkerLoop::ProcessInbox() {
  for (;;) {
    const std::vector<LoopNotice> notices = inbox_.Take();
    if (notices.empty()) return;
    for (const LoopNotice& notice : notices) {
      switch (notice.type) {
        case LoopNotice::kConnectionClosed:
          threads_.Closed(notice.serial);
          Tell(ChannelKind::kClosed, notice.serial);
          break;
        case LoopNotice::kConnectionGone:
          if ((notice.serial & kChannelSerialBit) != 0) break;
          --live_;
          Tell(ChannelKind::kGone, notice.serial);
          break;
        case LoopNotice::kWantWrite:  // the channel's outbox waits
          if (!writeWatched_ && !channelEnded_) {
            EpollControl(epoll_.get(), EPOLL_CTL_MOD, channel_->fd(), EPOLLIN | EPOLLOUT, kChannelTag);
            writeWatched_ = true;
          }
          break;
        case LoopNotice::kThreadClosedAll:
          ++threadsClosedAll_;
          break;
        case LoopNotice::kThreadFailed:
          // Nothing can be served any more: the host's end of this worker
          // takes the connections back.
          HOST_LOGE("worker for client %d: an I/O thread failed; ending", client_);
          _exit(1);
        default:
          break;
      }
    }
  }
}

}  // namespace host
}  // namespace krel
