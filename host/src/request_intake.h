// RequestIntake: the records coming in on one connection. It reads one
// record at a time, checks it (size, header, kind, descriptor count), hands
// good requests to the caller and answers refused ones itself. The I/O thread
// never waits for a client: a refusal that does not fit in the socket waits
// in the connection's outbox, and the connection is not read again until
// the outbox is empty.
//
// Threading: the connection's I/O thread only; not synchronised.
//
// Descriptors: the intake shares its Connection (and so its socket). The
// descriptors of a record arrive in the shared ReceiveBuffer: a Request takes
// those of a good request; every other record's are closed at once.
#ifndef KREL_HOST_SRC_REQUEST_INTAKE_H_
#define KREL_HOST_SRC_REQUEST_INTAKE_H_

#include <cstdint>
#include <memory>
#include <vector>

#include "connection.h"
#include "handler_invocation.h"
#include "host_stats.h"
#include "krel/platform/unique_fd.h"
#include "krel/rpc/rpc_record.h"
#include "krel/rpc/rpc_socket.h"

namespace krel {
namespace host {

// Where records are received: one buffer for all connections of an I/O
// thread.
struct ReceiveBuffer {
  ReceiveBuffer() : bytes(rpc::kRpcMaxRecordSize) {}
  std::vector<uint8_t> bytes;
  rpc::RpcMessage message;
};

// What the I/O thread does next with a connection.
enum class IntakeStep {
  kRequest,  // a request was read: serve or refuse it
  kNext,     // the record was dealt with: read on
  kIdle,     // nothing more to read: wait for epoll
  kClose,    // close the connection
};

class RequestIntake {
 public:
  // `stats` (may be null) counts every refusal.
  explicit RequestIntake(std::shared_ptr<Connection> connection, HostStats* stats = nullptr)
      : connection_(std::move(connection)), stats_(stats) {}

  const std::shared_ptr<Connection>& connection() const { return connection_; }
  // Whether answers wait in the connection's outbox (then nothing is read).
  bool backlogged() const { return connection_->Backlogged(nullptr); }

  // Looks at the next record without taking it (its descriptors stay
  // queued with it). kIdle: nothing is queued; kRequest: a request for the
  // handler named `name` waits; kNext: anything else (an end of stream, an
  // error, a record Read would refuse), which Read then deals with.
  IntakeStep Peek(ReceiveBuffer* in, std::string* name);

  // Reads and checks one record. kRequest fills `request`.
  IntakeStep Read(ReceiveBuffer* in, Request* request);

  // Answers `record` with the host's own `code` (logged with `reason`),
  // at once or through the outbox. kNext or kClose.
  IntakeStep Refuse(const rpc::RpcRecord& record, int32_t code, const char* reason);

 private:
  const std::shared_ptr<Connection> connection_;
  HostStats* const stats_;
  uint64_t refusals_ = 0;
};

}  // namespace host
}  // namespace krel

#endif  // KREL_HOST_SRC_REQUEST_INTAKE_H_
