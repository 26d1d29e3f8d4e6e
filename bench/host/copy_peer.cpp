/*
 * Moves whole frames through an AF_UNIX SOCK_SEQPACKET socket, once each way per call. Client and
 * server share SendAll and ReceiveAll, which must agree on an 8-byte length followed by messages
 * of at most kCopyChunk bytes. CopyClient::Connect has to succeed before Call, which sends the
 * entire frame before it reads the reply. On the server, each accepted connection runs Serve on
 * its own thread until the stream ends or an error occurs.
 */
#include "copy_peer.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "bench_echo_stamp.h"
#include "unix_seqpacket.h"

namespace krel_bench {

namespace {

bool SendAll(int socket, const uint8_t* bytes, size_t length) {
  uint64_t header = length;
  if (send(socket, &header, sizeof(header), MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof(header))) return false;
  // A 150000-byte frame goes out as messages of 65536, 65536 and 18928 bytes; an empty one sends
  // no message after the header.
  for (size_t at = 0; at < length;) {
    const size_t chunk = length - at < kCopyChunk ? length - at : kCopyChunk;
    ssize_t sent = send(socket, bytes + at, chunk, MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent != static_cast<ssize_t>(chunk)) return false;
    at += chunk;
  }
  return true;
}

// Receives one header and its bytes into `bytes` (resized). False at end of
// stream or on error.
bool ReceiveAll(int socket, std::vector<uint8_t>& bytes) {
  uint64_t header = 0;
  ssize_t got;
  do {
    got = recv(socket, &header, sizeof(header), 0);
  } while (got < 0 && errno == EINTR);
  // The limit, 4 GiB inclusive, is tested before the resize, so a bad header cannot ask for an
  // arbitrarily large buffer.
  if (got != static_cast<ssize_t>(sizeof(header)) || header > (1ull << 32)) return false;
  bytes.resize(header);
  for (size_t at = 0; at < header;) {
    // Asks for the same chunk sizes as SendAll produces: a seqpacket receive drops whatever part
    // of a message does not fit its buffer.
    got = recv(socket, bytes.data() + at, header - at < kCopyChunk ? header - at : kCopyChunk, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    at += static_cast<size_t>(got);
  }
  return true;
}

void Serve(int connection) {
  std::vector<uint8_t> input;
  std::vector<uint8_t> output;
  while (ReceiveAll(connection, input)) {
    // Both vectors outlive the call, so later frames can reuse their capacity, but assign still
    // writes every output byte.
    output.assign(input.size(), 0);
    const size_t length = output.size() < kStampLength ? output.size() : kStampLength;
    std::memcpy(output.data(), kStamp, length);
    if (!SendAll(connection, output.data(), output.size())) break;
  }
  close(connection);
}

}  // namespace

int RunCopyServer(const std::string& socketPath) {
  krel::UniqueFd listening;
  if (const int failed = ListenSeqpacket(socketPath, listening); failed != 0) return failed;
  for (;;) {
    const int connection = accept4(listening.get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (connection < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return 1;
    }
    // The descriptor passes to the thread as a plain int; Serve closes it.
    std::thread(Serve, connection).detach();
  }
}

krel::Status CopyClient::Connect(const std::string& socketPath, int waitMs) {
  sockaddr_un address;
  if (!FillAddress(socketPath, &address)) return krel::Status(krel::StatusCode::kInvalidArgument, "copy: path");
  if (const int error = ConnectSeqpacket(address, waitMs, socket_); error != 0) {
    return krel::SystemError("copy: cannot connect to " + socketPath, error);
  }
  return krel::Status();
}

krel::Status CopyClient::Call(const std::vector<uint8_t>& frame, std::vector<uint8_t>& output) {
  if (!SendAll(socket_.get(), frame.data(), frame.size())) return krel::SystemError("copy: send", errno);
  if (!ReceiveAll(socket_.get(), output) || output.size() != frame.size()) {
    return krel::Status(krel::StatusCode::kBadReply, "copy: no reply");
  }
  const size_t length = output.size() < kStampLength ? output.size() : kStampLength;
  if (std::memcmp(output.data(), kStamp, length) != 0) {
    return krel::Status(krel::StatusCode::kBadReply, "copy: the output does not carry the stamp");
  }
  return krel::Status();
}

}  // namespace krel_bench
