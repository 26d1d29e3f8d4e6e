#include "connection.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "host_log.h"
#include "krel/rpc/rpc_socket.h"

namespace krel {
namespace rpc {

void Connection::Shut() {
  open_.store(false, std::memory_order_release);
  shutdown(socket_.get(), SHUT_RDWR);
}

void Connection::Answer(uint16_t kind, const RpcRecord& request, int32_t code, const std::vector<RpcHandle>& handles) {
  if (!open()) return;  // the client has gone; the caller's DestroyFd follows anyway
  RpcRecord answer;
  answer.kind = kind;
  answer.callId = request.callId;
  answer.code = code;
  answer.name = request.name;
  std::vector<int> fds;
  bool usable = handles.size() <= kRpcMaxHandles;
  for (size_t i = 0; usable && i < handles.size(); ++i) {
    usable = handles[i].fd >= 0;
    answer.sizes.push_back(handles[i].size);
    fds.push_back(handles[i].fd);
  }
  std::vector<uint8_t> bytes;
  int rc = -EBADF;
  if (usable) {
    EncodeRpcRecord(answer, &bytes).IgnoreError();  // checked by `usable`
    rc = SendRpcMessage(fd(), bytes.data(), bytes.size(), fds.data(), fds.size(), replyTimeoutMs_);
  }
  if (rc == -EBADF && !handles.empty()) {
    // The handler left handles that cannot travel; the client learns that
    // its answer could not be formed rather than waiting for it forever.
    HOST_LOGE("handler [%s] returned %zu reply handles that cannot be sent (command %d, pid %d); answered %d",
              request.name.c_str(), handles.size(), request.code, peer_.pid, kRpcMalformed);
    answer.code = kRpcMalformed;
    answer.sizes.clear();
    EncodeRpcRecord(answer, &bytes).IgnoreError();  // checked by `usable`
    rc = SendRpcMessage(fd(), bytes.data(), bytes.size(), nullptr, 0, replyTimeoutMs_);
  }
  if (rc == 0) return;
  if (open()) {
    HOST_LOGE("answer to pid %d (call %llu) not sent: %s", peer_.pid, static_cast<unsigned long long>(request.callId),
              std::strerror(-rc));
  }
  // A client that has not read for the whole timeout has lost an answer;
  // its connection cannot be trusted to match calls any more.
  Shut();
}

int Connection::SendEvent(const std::string& name, int code, const std::vector<RpcHandle>& handles) {
  if (!open() || handles.size() > kRpcMaxHandles) return 1;
  RpcRecord record;
  record.kind = kRpcEvent;
  record.code = code;
  record.name = name;
  std::vector<int> fds;
  for (const RpcHandle& handle : handles) {
    if (handle.fd < 0) return 1;
    record.sizes.push_back(handle.size);
    fds.push_back(handle.fd);
  }
  std::vector<uint8_t> bytes;
  if (!EncodeRpcRecord(record, &bytes).ok()) return 1;
  const int rc = SendRpcMessage(fd(), bytes.data(), bytes.size(), fds.data(), fds.size(), replyTimeoutMs_);
  if (rc == -ETIMEDOUT || rc == -EAGAIN) Shut();  // the client stopped reading
  return rc;
}

}  // namespace rpc
}  // namespace krel
