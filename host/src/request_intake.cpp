/*
 * Takes records off one connection, passes good requests to the caller and answers malformed ones.
 * Peek looks at the next record and leaves it queued; Read takes it, checks it and either fills a
 * Request or goes through Refuse. Both write into the same ReceiveBuffer, so its contents last
 * only until the next call that uses it.
 */
#include "request_intake.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "host_log.h"

namespace krel {
namespace host {

namespace {

// The name of an answer to a record whose name could not be read.
constexpr char kUnreadableName[] = "?";

}  // namespace

// `name` is written only for kRequest. The descriptor count is not checked here, so Read can still
// refuse a record that Peek reported as a request.
IntakeStep RequestIntake::Peek(ReceiveBuffer* in, std::string* name) {
  // No control buffer: the kernel keeps the descriptors with the message
  // and installs none here.
  const ssize_t got = recv(connection_->fd(), in->bytes.data(), in->bytes.size(), MSG_PEEK | MSG_DONTWAIT);
  if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return IntakeStep::kIdle;
  // An end of stream or an error is left in place for Read, which decides whether to close.
  if (got <= 0) return IntakeStep::kNext;
  rpc::RpcRecord record;
  if (!rpc::ParseRpcRecord(in->bytes.data(), static_cast<size_t>(got), &record).ok()) return IntakeStep::kNext;
  if (record.kind != rpc::kRpcCall && record.kind != rpc::kRpcSetListener) return IntakeStep::kNext;
  *name = std::move(record.name);
  return IntakeStep::kRequest;
}

IntakeStep RequestIntake::Read(ReceiveBuffer* in, Request* request) {
  rpc::RpcMessage& message = in->message;
  const int rc = rpc::ReceiveRpcMessage(connection_->fd(), in->bytes.data(), in->bytes.size(), &message);
  if (rc == -EAGAIN || rc == -EWOULDBLOCK) return IntakeStep::kIdle;
  const pid_t pid = connection_->peer().pid;
  if (rc <= 0) {
    // An end of stream (rc 0) is not logged, nor is an error on a connection that is no longer
    // open.
    if (rc < 0 && connection_->open()) HOST_LOGE("connection of pid %d failed: %s", pid, std::strerror(-rc));
    return IntakeStep::kClose;
  }

  rpc::RpcRecord record;
  const Status parsed = rpc::ParseRpcRecord(in->bytes.data(), message.length, &record);
  // Without a full header there is no call id or kind to answer to, so the connection is closed
  // instead of the record being refused.
  if (message.length < rpc::kRpcRecordHeaderSize) {
    HOST_LOGE("refused record from pid %d: %zu bytes, shorter than a header; connection closed", pid, message.length);
    message.fds.clear();
    return IntakeStep::kClose;
  }
  char detail[96];
  // The first check that fails gives the reason, so a truncated record is reported as too long
  // whatever the parser said of it. `reason` may point into `detail` or `parsed`, which both live
  // until Refuse has returned.
  const char* reason = nullptr;
  if (message.truncated) {
    reason = "longer than 65536 bytes";
  } else if (message.controlTruncated) {
    reason = "descriptors lost on the way in (control message truncated)";
  } else if (!parsed.ok()) {
    reason = parsed.message().c_str();
  } else if (record.kind != rpc::kRpcCall && record.kind != rpc::kRpcSetListener) {
    std::snprintf(detail, sizeof(detail), "kind %u is not a request", static_cast<unsigned>(record.kind));
    reason = detail;
  } else if (record.sizes.size() != message.fds.size()) {
    std::snprintf(detail, sizeof(detail), "declares %zu descriptors, %zu arrived", record.sizes.size(),
                  message.fds.size());
    reason = detail;
  }
  if (reason != nullptr) {
    message.fds.clear();  // none of them is passed on
    return Refuse(record, rpc::kRpcMalformed, reason);
  }
  request->record = std::move(record);
  request->fds = std::move(message.fds);
  // The buffer is shared between connections and a moved-from vector has no guaranteed contents,
  // so it is emptied explicitly.
  message.fds.clear();
  return IntakeStep::kRequest;
}

// Used by Read for malformed records and open to the caller for requests the host turns down. Each
// refusal is counted, even when WorthLogging keeps it out of the log.
IntakeStep RequestIntake::Refuse(const rpc::RpcRecord& record, int32_t code, const char* reason) {
  if (stats_ != nullptr) stats_->Refused(connection_->peer().pid);
  if (WorthLogging(++refusals_)) {
    HOST_LOGE("refused record from pid %d: %s (handler [%.*s], call %llu); answered %d (%llu refused so far)",
              connection_->peer().pid, reason, static_cast<int>(record.name.size()), record.name.data(),
              static_cast<unsigned long long>(record.callId), code, static_cast<unsigned long long>(refusals_));
  }
  rpc::RpcRecord answer;
  // The answer matches the request's type; a record of any other kind gets a plain kRpcReply.
  answer.kind = record.kind == rpc::kRpcSetListener ? rpc::kRpcListenerReply : rpc::kRpcReply;
  answer.callId = record.callId;
  answer.code = code;
  answer.name = record.name.empty() ? std::string(kUnreadableName) : record.name;
  std::vector<uint8_t> bytes;
  rpc::EncodeRpcRecord(answer, &bytes).IgnoreError();  // a request's name and kind always encode
  // Only a failed SendRecord closes the connection; after a refusal that was sent or queued,
  // reading goes on.
  return connection_->SendRecord(std::move(bytes)) ? IntakeStep::kNext : IntakeStep::kClose;
}

}  // namespace host
}  // namespace krel
