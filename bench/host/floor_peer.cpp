#include "floor_peer.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <deque>
#include <thread>
#include <vector>

#include "bench_echo_stamp.h"
#include "krel/platform/mutex.h"
#include "krel/platform/thread_annotations.h"
#include "krel/rpc/spin_wait.h"
#include "unix_seqpacket.h"

namespace krel_bench {

namespace {

// Records of the host transport's size: a 28-byte header, the 17-byte handler
// name and one 4-byte size per descriptor. Only the descriptor count (at
// offset 22) means anything to the floor; the rest is there so that the
// kernel copies as many bytes as it does for the host.
constexpr size_t kHeaderSize = 28;
constexpr size_t kNameSize = 17;  // "engine_rpc_handle"
constexpr size_t kCountOffset = 22;
constexpr size_t kMaxFds = 253;  // the most one record carries
// A process request region with an empty inPara and the reply region with
// one short outPara key are both 32 bytes in the host's item format.
constexpr size_t kRegionSize = 32;

size_t RecordSize(size_t fdCount) { return kHeaderSize + kNameSize + 4 * fdCount; }

union Control {
  cmsghdr align;
  char bytes[CMSG_SPACE(sizeof(int) * kMaxFds)];
};

int SendRecord(int socket, const uint8_t* record, size_t length, const int* fds, size_t fdCount) {
  Control control;
  std::memset(&control, 0, sizeof(control));
  iovec iov{const_cast<uint8_t*>(record), length};
  msghdr header{};
  header.msg_iov = &iov;
  header.msg_iovlen = 1;
  if (fdCount > 0) {
    header.msg_control = control.bytes;
    header.msg_controllen = CMSG_SPACE(sizeof(int) * fdCount);
    cmsghdr* cmsg = CMSG_FIRSTHDR(&header);
    cmsg->cmsg_level = SOL_SOCKET;
    cmsg->cmsg_type = SCM_RIGHTS;
    cmsg->cmsg_len = CMSG_LEN(sizeof(int) * fdCount);
    std::memcpy(CMSG_DATA(cmsg), fds, sizeof(int) * fdCount);
  }
  ssize_t sent;
  do {
    sent = sendmsg(socket, &header, MSG_NOSIGNAL);
  } while (sent < 0 && errno == EINTR);
  return sent == static_cast<ssize_t>(length) ? 0 : -1;
}

// Blocks for one record, after looking for it without blocking for up to
// `pollUs`; its descriptors land in `fds` (the caller closes them). Returns
// the record's length, 0 at end of stream, -1 on error.
ssize_t ReceiveRecord(int socket, uint8_t* buffer, size_t capacity, int* fds, size_t* fdCount, int pollUs = 0) {
  Control control;
  iovec iov{buffer, capacity};
  msghdr header{};
  header.msg_iov = &iov;
  header.msg_iovlen = 1;
  header.msg_control = control.bytes;
  header.msg_controllen = sizeof(control.bytes);
  ssize_t received = -1;
  errno = EAGAIN;
  if (pollUs > 0) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::microseconds(pollUs);
    for (;;) {
      received = recvmsg(socket, &header, MSG_CMSG_CLOEXEC | MSG_DONTWAIT);
      if (received >= 0 || (errno != EAGAIN && errno != EINTR)) break;
      krel::rpc::CpuRelax();
      if (std::chrono::steady_clock::now() >= end) break;
    }
  }
  while (received < 0 && (errno == EAGAIN || errno == EINTR)) received = recvmsg(socket, &header, MSG_CMSG_CLOEXEC);
  *fdCount = 0;
  if (received < 0) return -1;
  for (cmsghdr* cmsg = CMSG_FIRSTHDR(&header); cmsg != nullptr; cmsg = CMSG_NXTHDR(&header, cmsg)) {
    if (cmsg->cmsg_level != SOL_SOCKET || cmsg->cmsg_type != SCM_RIGHTS) continue;
    const size_t count = (cmsg->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (size_t i = 0; i < count && *fdCount < kMaxFds; ++i) {
      std::memcpy(&fds[*fdCount], CMSG_DATA(cmsg) + i * sizeof(int), sizeof(int));
      ++*fdCount;
    }
  }
  return received;
}

// A new region of `size` bytes holding `fill`, created and written the way
// the host's serializer does it (create, size, map, write, unmap), or with
// pwrite instead of the mapping. With `sealed` its size is sealed after the
// ftruncate, as the client SDK seals every region it makes.
int MakeRegion(const uint8_t* fill, size_t size, RegionIo io, bool sealed) {
  int fd = memfd_create("ashmem", MFD_ALLOW_SEALING | MFD_CLOEXEC);
  if (fd < 0) return -1;
  if (ftruncate(fd, static_cast<off_t>(size)) != 0 ||
      (sealed && fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) != 0)) {
    close(fd);
    return -1;
  }
  if (io == RegionIo::kFileIo) {
    if (pwrite(fd, fill, size, 0) != static_cast<ssize_t>(size)) {
      close(fd);
      return -1;
    }
    return fd;
  }
  void* map = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (map == MAP_FAILED) {
    close(fd);
    return -1;
  }
  std::memcpy(map, fill, size);
  munmap(map, size);
  return fd;
}

// Checks, maps and reads a region the way the host's serializer does (fstat
// for the size, map, read every byte, unmap), or with pread instead of the
// mapping. Returns a byte sum of the region, or -1 when it cannot be read.
int64_t ReadRegion(int fd, size_t size, uint8_t* firstBytes, size_t firstCount, RegionIo io) {
  struct stat status;
  if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode) || status.st_size < static_cast<off_t>(size)) return -1;
  uint8_t copy[kRegionSize];
  const uint8_t* bytes = copy;
  void* map = MAP_FAILED;
  if (io == RegionIo::kFileIo) {
    if (size > sizeof(copy) || pread(fd, copy, size, 0) != static_cast<ssize_t>(size)) return -1;
  } else {
    map = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (map == MAP_FAILED) return -1;
    bytes = static_cast<const uint8_t*>(map);
  }
  int64_t sum = 0;
  for (size_t i = 0; i < size; ++i) sum += bytes[i];
  std::memcpy(firstBytes, bytes, firstCount < size ? firstCount : size);
  if (map != MAP_FAILED) munmap(map, size);
  return sum;
}

// Answers one request whose descriptors are `fds` (closed here) and whose
// record claims `sizes` for them. Each tensor is checked against its region
// (fstat) before anything touches it, as any host must before an engine may
// map it.
void Answer(int connection, int* fds, const uint32_t* sizes, size_t fdCount, RegionIo io) {
  // The request region tells how many of the tensors are inputs; the rest
  // are outputs.
  uint8_t fixed[16] = {};
  bool ok = fdCount >= 1 && ReadRegion(fds[0], kRegionSize, fixed, sizeof(fixed), io) >= 0;
  for (size_t i = 1; ok && i < fdCount; ++i) {
    struct stat status;
    ok = fstat(fds[i], &status) == 0 && S_ISREG(status.st_mode) && status.st_size >= static_cast<off_t>(sizes[i]);
  }
  uint32_t inputCount = 0;
  std::memcpy(&inputCount, fixed + 8, sizeof(inputCount));
  for (size_t i = 1 + static_cast<size_t>(inputCount); ok && i < fdCount; ++i) {
    ok = pwrite(fds[i], kStamp, kStampLength, 0) == static_cast<ssize_t>(kStampLength);
  }
  for (size_t i = 0; i < fdCount; ++i) close(fds[i]);

  uint8_t replyFill[kRegionSize];
  for (size_t i = 0; i < kRegionSize; ++i) replyFill[i] = static_cast<uint8_t>(kStamp[i % kStampLength]);
  int replyFd = ok ? MakeRegion(replyFill, kRegionSize, io, false) : -1;
  uint8_t reply[kHeaderSize + kNameSize + 4] = {};
  const uint32_t size = static_cast<uint32_t>(kRegionSize);
  std::memcpy(reply + kHeaderSize + kNameSize, &size, sizeof(size));
  reply[16] = replyFd >= 0 ? 0 : 1;  // the result code
  reply[kCountOffset] = replyFd >= 0 ? 1 : 0;
  SendRecord(connection, reply, RecordSize(replyFd >= 0 ? 1 : 0), &replyFd, replyFd >= 0 ? 1 : 0);
  if (replyFd >= 0) close(replyFd);
}

struct Request {
  int fds[kMaxFds];
  uint32_t sizes[kMaxFds] = {};  // as the record claims them
  size_t fdCount = 0;
};

// Requests on their way from a connection's receiving thread to its worker.
struct HandOffQueue {
  krel::Mutex mutex;
  krel::CondVar ready;  // a request was queued, or the connection closed
  std::deque<Request> requests KREL_GUARDED_BY(mutex);
  bool closed KREL_GUARDED_BY(mutex) = false;
};

// With `handOff`, the receiving thread queues each request for a second
// thread, which answers it: the one hand-off krel-host makes from its I/O
// thread to a worker, and nothing more.
void ServeConnection(int connection, bool handOff, RegionIo io, int pollUs) {
  HandOffQueue queue;
  std::thread worker;
  if (handOff) {
    worker = std::thread([&queue, connection, io] {
      for (;;) {
        Request request;
        {
          krel::MutexLock lock(&queue.mutex);
          while (!queue.closed && queue.requests.empty()) queue.ready.Wait(&queue.mutex);
          if (queue.requests.empty()) return;
          request = queue.requests.front();
          queue.requests.pop_front();
        }
        Answer(connection, request.fds, request.sizes, request.fdCount, io);
      }
    });
  }

  std::vector<uint8_t> record(65536);
  for (;;) {
    Request request;
    const ssize_t length =
        ReceiveRecord(connection, record.data(), record.size(), request.fds, &request.fdCount, pollUs);
    if (length <= 0) {
      for (size_t i = 0; i < request.fdCount; ++i) close(request.fds[i]);
      break;
    }
    for (size_t i = 0; i < request.fdCount; ++i) {
      const size_t at = kHeaderSize + kNameSize + 4 * i;
      if (static_cast<size_t>(length) >= at + sizeof(uint32_t)) std::memcpy(&request.sizes[i], &record[at], 4);
    }
    if (!handOff) {
      Answer(connection, request.fds, request.sizes, request.fdCount, io);
      continue;
    }
    {
      krel::MutexLock lock(&queue.mutex);
      queue.requests.push_back(request);
    }
    queue.ready.Signal();
  }
  if (handOff) {
    {
      krel::MutexLock lock(&queue.mutex);
      queue.closed = true;
    }
    queue.ready.Signal();
    worker.join();
  }
}

}  // namespace

int RunFloorServer(const std::string& socketPath, FloorServerMode mode, RegionIo io, int pollUs) {
  krel::UniqueFd listening;
  if (const int failed = ListenSeqpacket(socketPath, listening); failed != 0) return failed;
  for (;;) {
    krel::UniqueFd connection(accept4(listening.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!connection.valid()) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return 1;
    }
    if (mode == FloorServerMode::kThreadPerConnection) {
      // The thread owns its connection and closes it when the client has gone.
      std::thread([fd = connection.release(), io, pollUs] {
        ServeConnection(fd, false, io, pollUs);
        close(fd);
      }).detach();
      continue;
    }
    ServeConnection(connection.get(), mode == FloorServerMode::kHandOff, io, pollUs);
  }
}

krel::Status FloorClient::Connect(const std::string& socketPath, int waitMs) {
  sockaddr_un address;
  if (!FillAddress(socketPath, &address)) {
    return krel::Status(krel::StatusCode::kInvalidArgument, "floor: socket path too long");
  }
  if (const int error = ConnectSeqpacket(address, waitMs, socket_); error != 0) {
    return krel::SystemError("floor: cannot connect to " + socketPath, error);
  }
  if (handOff_) receiver_ = std::thread([this] { ReceiveLoop(); });
  return krel::Status();
}

krel::Status FloorClient::Call(const std::vector<krel::rpc::RpcHandle>& inputs,
                               const std::vector<krel::rpc::RpcHandle>& outputs) {
  const size_t fdCount = 1 + inputs.size() + outputs.size();
  if (fdCount > kMaxFds) return krel::Status(krel::StatusCode::kInvalidArgument, "floor: too many regions");
  // The request region: service id, input and output counts, then filler up
  // to the host request's size.
  uint8_t fill[kRegionSize] = {};
  const uint64_t serviceId = 100;
  const uint32_t inputCount = static_cast<uint32_t>(inputs.size());
  const uint32_t outputCount = static_cast<uint32_t>(outputs.size());
  std::memcpy(fill, &serviceId, sizeof(serviceId));
  std::memcpy(fill + 8, &inputCount, sizeof(inputCount));
  std::memcpy(fill + 12, &outputCount, sizeof(outputCount));
  int request = MakeRegion(fill, kRegionSize, io_, true);
  if (request < 0) return krel::SystemError("floor: request region", errno);

  int fds[kMaxFds];
  uint8_t record[kHeaderSize + kNameSize + 4 * kMaxFds] = {};
  fds[0] = request;
  uint32_t size = static_cast<uint32_t>(kRegionSize);
  std::memcpy(record + kHeaderSize + kNameSize, &size, sizeof(size));
  size_t index = 1;
  for (const std::vector<krel::rpc::RpcHandle>* list : {&inputs, &outputs}) {
    for (const krel::rpc::RpcHandle& handle : *list) {
      fds[index] = handle.fd;
      std::memcpy(record + kHeaderSize + kNameSize + 4 * index, &handle.size, sizeof(handle.size));
      ++index;
    }
  }
  const uint16_t count = static_cast<uint16_t>(fdCount);
  std::memcpy(record + kCountOffset, &count, sizeof(count));
  const int sent = SendRecord(socket_.get(), record, RecordSize(fdCount), fds, fdCount);
  close(request);
  if (sent != 0) return krel::SystemError("floor: send", errno);

  Reply reply;
  uint8_t first[kStampLength] = {};
  const bool ok = NextReply(&reply) && reply.length > 0 && reply.fdCount == 1 &&
                  ReadRegion(reply.fds[0], kRegionSize, first, sizeof(first), io_) >= 0 &&
                  std::memcmp(first, kStamp, kStampLength) == 0;
  for (size_t i = 0; i < reply.fdCount; ++i) close(reply.fds[i]);
  if (!ok) return krel::Status(krel::StatusCode::kBadReply, "floor: no readable reply");
  return krel::Status();
}

FloorClient::~FloorClient() {
  if (receiver_.joinable()) {
    // Ends the receiving thread's recvmsg.
    shutdown(socket_.get(), SHUT_RDWR);
    receiver_.join();
  }
  krel::MutexLock lock(&mutex_);
  for (Reply& reply : replies_) {
    for (size_t i = 0; i < reply.fdCount; ++i) close(reply.fds[i]);
  }
}

bool FloorClient::NextReply(Reply* reply) {
  if (!handOff_) {
    reply->length = ReceiveRecord(socket_.get(), reply->bytes.data(), reply->bytes.size(), reply->fds.data(),
                                  &reply->fdCount, pollUs_);
    return reply->length > 0;
  }
  krel::MutexLock lock(&mutex_);
  while (!ended_ && replies_.empty()) arrived_.Wait(&mutex_);
  if (replies_.empty()) return false;
  *reply = std::move(replies_.front());
  replies_.pop_front();
  return true;
}

void FloorClient::ReceiveLoop() {
  for (;;) {
    Reply reply;
    reply.length =
        ReceiveRecord(socket_.get(), reply.bytes.data(), reply.bytes.size(), reply.fds.data(), &reply.fdCount);
    const bool end = reply.length <= 0;
    {
      krel::MutexLock lock(&mutex_);
      if (end) {
        ended_ = true;
        for (size_t i = 0; i < reply.fdCount; ++i) close(reply.fds[i]);
      } else {
        replies_.push_back(std::move(reply));
      }
    }
    arrived_.Signal();
    if (end) return;
  }
}

}  // namespace krel_bench
