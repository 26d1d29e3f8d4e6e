// libFuzzer target for the host's record intake past the parser: one client
// message, with real descriptors (memfds, pipe ends, /dev/null), goes from
// one end of a SOCK_SEQPACKET socketpair through RequestIntake::Read on a
// Connection over the other end, set up as the I/O thread sets up an
// accepted client. A request that comes out is refused as the event loop
// refuses one (no handler, shutting down, too many calls) or dropped as if a
// call had taken it; a refusal is read back on the client end, at once or
// after the connection's outbox has been flushed.
//
// Input: byte 0 the mode, byte 1 a parameter, byte 2 how many distinct
// descriptors to make (low 3 bits), one byte per such descriptor (kind in
// the low 2 bits: memfd of (b >> 2) * 997 bytes, pipe read end, pipe write
// end, /dev/null), then the message. Mode bits:
//   0-1  descriptors sent: param & 7; as declared; declared + 1 + (param & 3);
//        declared - 1. Beyond the distinct ones, the same ones go again.
//   2-3  a request is answered -1 (no handler), -4 (shutting down),
//        -3 (too many calls) or taken without an answer
//   4    the host's end is full when the record is read, so a refusal
//        has to wait in the outbox
//   5    the message is padded past 65536 bytes
//   6    the descriptor limit lets only some of the descriptors in
//   7    the client hangs up right after sending
//
// Beyond the sanitizers it aborts when: Read's step is not what the record
// and its descriptors call for; a request is not a CALL or SET_LISTENER,
// does not hold exactly one open close-on-exec descriptor per declared size
// (each the file that was sent, in order) or does not encode back to the
// bytes sent; descriptors stay in the receive buffer after Read; a refusal
// is not answered on the client end by exactly one record that parses, is a
// REPLY (LISTENER_REPLY for SET_LISTENER) with the call's id, name (or "?")
// and the expected negative code and no descriptors; anything else arrives
// on the client end (a record shorter than a header closes the connection,
// the client then reads the end of the stream); a queued refusal does not
// leave through Flush; a second Read finds anything; the connection's last
// holder does not post exactly one kConnectionGone; or, after the input, the
// set of open descriptors of this process differs from the one before it.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "connection.h"
#include "krel/platform/ai_log.h"
#include "krel/platform/unique_fd.h"
#include "krel/rpc/rpc_record.h"
#include "krel/rpc/rpc_socket.h"
#include "loop_inbox.h"
#include "request_intake.h"

namespace {

using krel::UniqueFd;
using krel::host::Connection;
using krel::host::IntakeStep;
using krel::host::LoopInbox;
using krel::host::LoopNotice;
using krel::host::Peer;
using krel::host::ReceiveBuffer;
using krel::host::Request;
using krel::host::RequestIntake;
using krel::rpc::RpcRecord;

constexpr int kMaxBacklog = 256;  // --max-backlog's default
constexpr int kFillLimit = 100000;

void Fail(const char* what) {
  std::fprintf(stderr, "host_intake_fuzzer: %s\n", what);
  std::abort();
}

void Check(bool ok, const char* what) {
  if (!ok) Fail(what);
}

// The host's log lines are formatted (that code runs too) and dropped.
void DiscardLine(void*, int, const char*, const char*) {}

LoopInbox& Inbox() {
  static LoopInbox* inbox = [] {
    auto* created = new LoopInbox;
    Check(created->Open().ok(), "eventfd");
    return created;
  }();
  return *inbox;
}

// One buffer for every connection, as in the event loop.
ReceiveBuffer& Buffer() {
  static ReceiveBuffer* buffer = new ReceiveBuffer;
  return *buffer;
}

uint64_t gSerial = 0;

bool IsOpen(int fd) { return fcntl(fd, F_GETFD) != -1; }

std::vector<bool> OpenBelow(int limit) {
  std::vector<bool> open(static_cast<size_t>(limit));
  for (int fd = 0; fd < limit; ++fd) open[static_cast<size_t>(fd)] = IsOpen(fd);
  return open;
}

// Which descriptor numbers are open, up to the `count`th free one.
std::vector<bool> OpenUpToFree(size_t count) {
  std::vector<bool> open;
  size_t seen = 0;
  for (int fd = 0; seen < count; ++fd) {
    open.push_back(IsOpen(fd));
    if (!open.back()) ++seen;
  }
  return open;
}

uint16_t Le16(const std::vector<uint8_t>& bytes, size_t at) {
  return static_cast<uint16_t>(bytes[at] | (bytes[at + 1] << 8));
}

// Makes one descriptor of the kind `b` asks for; every descriptor made
// (both ends of a pipe) goes to `made`. Returns the one to send.
int MakeDescriptor(uint8_t b, std::vector<UniqueFd>* made) {
  switch (b & 3) {
    case 0: {
      UniqueFd fd(memfd_create("host_intake_fuzz", MFD_CLOEXEC));
      Check(fd.valid(), "memfd_create");
      Check(ftruncate(fd.get(), static_cast<off_t>(b >> 2) * 997) == 0, "ftruncate");
      made->push_back(std::move(fd));
      return made->back().get();
    }
    case 1:
    case 2: {
      int ends[2];
      Check(pipe2(ends, O_CLOEXEC) == 0, "pipe2");
      made->emplace_back(ends[0]);
      made->emplace_back(ends[1]);
      return ends[(b & 3) - 1];
    }
    default: {
      UniqueFd fd(open("/dev/null", O_RDWR | O_CLOEXEC));
      Check(fd.valid(), "/dev/null");
      made->push_back(std::move(fd));
      return made->back().get();
    }
  }
}

bool SameFile(int a, int b) {
  struct stat sa;
  struct stat sb;
  if (fstat(a, &sa) != 0 || fstat(b, &sb) != 0) return false;
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// One message as the client end receives it.
struct Received {
  int rc = 0;  // bytes, 0 for the end of the stream, or -errno
  std::vector<uint8_t> bytes;
  size_t fds = 0;
  int flags = 0;
};

Received ReceiveOnClient(int fd) {
  Received out;
  static std::vector<uint8_t>* scratch = new std::vector<uint8_t>(krel::rpc::kRpcMaxRecordSize + 1);
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * krel::rpc::kRpcMaxHandles)];
  iovec iov{scratch->data(), scratch->size()};
  msghdr header{};
  header.msg_iov = &iov;
  header.msg_iovlen = 1;
  header.msg_control = control;
  header.msg_controllen = sizeof(control);
  const ssize_t got = recvmsg(fd, &header, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
  if (got < 0) {
    out.rc = -errno;
    return out;
  }
  out.rc = static_cast<int>(got);
  out.bytes.assign(scratch->begin(), scratch->begin() + got);
  out.flags = header.msg_flags;
  for (cmsghdr* cmsg = CMSG_FIRSTHDR(&header); cmsg != nullptr; cmsg = CMSG_NXTHDR(&header, cmsg)) {
    if (cmsg->cmsg_level != SOL_SOCKET || cmsg->cmsg_type != SCM_RIGHTS) continue;
    const size_t count = (cmsg->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (size_t i = 0; i < count; ++i) {
      int descriptor;
      std::memcpy(&descriptor, CMSG_DATA(cmsg) + i * sizeof(int), sizeof(int));
      close(descriptor);
      ++out.fds;
    }
  }
  return out;
}

// Sets the soft descriptor limit so that only `allowed` of the next
// descriptors can be opened; returns the old limits.
rlimit Tighten(size_t allowed) {
  rlimit old;
  Check(getrlimit(RLIMIT_NOFILE, &old) == 0, "getrlimit");
  size_t seen = 0;
  int fd = 0;
  for (;; ++fd) {
    if (IsOpen(fd)) continue;
    if (seen == allowed) break;
    ++seen;
  }
  rlimit tight = old;
  tight.rlim_cur = static_cast<rlim_t>(fd);
  Check(setrlimit(RLIMIT_NOFILE, &tight) == 0, "setrlimit");
  return old;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  AI_Log_SetSink(DiscardLine, nullptr);
  Inbox();
  Buffer();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  const uint8_t mode = data[0];
  const uint8_t param = data[1];
  const size_t distinct = data[2] & 7;
  if (size < 3 + distinct) return 0;
  const uint8_t* kinds = data + 3;
  std::vector<uint8_t> message(data + 3 + distinct, data + size);

  const bool wantFill = (mode & 0x10) != 0;
  const bool oversize = (mode & 0x20) != 0;
  const bool tight = (mode & 0x40) != 0;
  const bool hangUp = (mode & 0x80) != 0;
  const bool fill = wantFill && !hangUp;
  if (oversize && message.size() <= krel::rpc::kRpcMaxRecordSize) {
    message.resize(krel::rpc::kRpcMaxRecordSize + 1 + static_cast<size_t>(param) * 17, 0);
  }

  const size_t declared = message.size() >= 24 ? Le16(message, 22) : 0;
  size_t count = 0;
  switch (mode & 3) {
    case 0:
      count = param & 7;
      break;
    case 1:
      count = declared;
      break;
    case 2:
      count = declared + 1 + (param & 3);
      break;
    default:
      count = declared > 0 ? declared - 1 : 0;
      break;
  }
  if (count > krel::rpc::kRpcMaxHandles) count = krel::rpc::kRpcMaxHandles;

  // Every descriptor this input opens gets the lowest free number, and no
  // more than `fresh` are open at once (the socketpair, what is made to be
  // sent, what arrives), so any left open is among the first `fresh` free
  // numbers. Below the last of those, all must stay as they are.
  const size_t fresh = 8 + 2 * (distinct < count ? distinct : count) + count;
  const std::vector<bool> openBefore = OpenUpToFree(fresh);
  const int bound = static_cast<int>(openBefore.size());

  // What the host should make of it.
  const size_t hostLength =
      message.size() < krel::rpc::kRpcMaxRecordSize ? message.size() : krel::rpc::kRpcMaxRecordSize;
  RpcRecord sent;
  const bool parsed = krel::rpc::ParseRpcRecord(message.data(), hostLength, &sent).ok();
  const bool lostFds = tight && count > 0;
  const bool shortRecord = message.size() < krel::rpc::kRpcRecordHeaderSize;
  const bool good = !shortRecord && message.size() <= krel::rpc::kRpcMaxRecordSize && !lostFds && parsed &&
                    (sent.kind == krel::rpc::kRpcCall || sent.kind == krel::rpc::kRpcSetListener) &&
                    sent.sizes.size() == count;

  {
    std::vector<UniqueFd> made;
    std::vector<int> toSend;
    std::vector<int> distinctFds;
    for (size_t i = 0; i < distinct && i < count; ++i) distinctFds.push_back(MakeDescriptor(kinds[i], &made));
    if (count > 0 && distinctFds.empty()) distinctFds.push_back(MakeDescriptor(3, &made));
    for (size_t i = 0; i < count; ++i) toSend.push_back(distinctFds[i % distinctFds.size()]);

    int ends[2];
    Check(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) == 0, "socketpair");
    UniqueFd client(ends[0]);
    UniqueFd hostEnd(ends[1]);
    // As accepted by the event loop: non-blocking, close-on-exec.
    Check(fcntl(hostEnd.get(), F_SETFL, O_NONBLOCK) == 0, "O_NONBLOCK");

    {
      alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * krel::rpc::kRpcMaxHandles)];
      std::memset(control, 0, sizeof(control));
      iovec iov{message.data(), message.size()};
      msghdr header{};
      header.msg_iov = &iov;
      header.msg_iovlen = 1;
      if (count > 0) {
        header.msg_control = control;
        header.msg_controllen = CMSG_SPACE(sizeof(int) * count);
        cmsghdr* cmsg = CMSG_FIRSTHDR(&header);
        cmsg->cmsg_level = SOL_SOCKET;
        cmsg->cmsg_type = SCM_RIGHTS;
        cmsg->cmsg_len = CMSG_LEN(sizeof(int) * count);
        std::memcpy(CMSG_DATA(cmsg), toSend.data(), sizeof(int) * count);
      }
      if (sendmsg(client.get(), &header, MSG_NOSIGNAL | MSG_DONTWAIT) != static_cast<ssize_t>(message.size())) {
        std::fprintf(stderr, "host_intake_fuzzer: sendmsg of %zu bytes, %zu descriptors: %s\n", message.size(), count,
                     std::strerror(errno));
        std::abort();
      }
    }
    if (hangUp) client.reset();

    ucred cred{};
    socklen_t credLength = sizeof(cred);
    Check(getsockopt(hostEnd.get(), SOL_SOCKET, SO_PEERCRED, &cred, &credLength) == 0, "SO_PEERCRED");
    Peer peer;
    peer.pid = cred.pid;
    peer.uid = cred.uid;
    peer.gid = cred.gid;
    const uint64_t serial = ++gSerial;
    auto connection = std::make_shared<Connection>(&Inbox(), &Inbox(), std::move(hostEnd), peer, serial, kMaxBacklog,
                                                   [](std::function<void()> job) { job(); });
    Check(connection->peer().pid == getpid(), "peer pid");

    // Answers sent at once before this record was read have filled the
    // client's end.
    const RpcRecord fillRecord = [] {
      RpcRecord event;
      event.kind = krel::rpc::kRpcEvent;
      event.name = "fill";
      return event;
    }();
    std::vector<uint8_t> fillBytes;
    Check(krel::rpc::EncodeRpcRecord(fillRecord, &fillBytes).ok(), "fill record");
    int fills = 0;
    if (fill) {
      const int smallest = 1;
      Check(setsockopt(connection->fd(), SOL_SOCKET, SO_SNDBUF, &smallest, sizeof(smallest)) == 0, "SO_SNDBUF");
      int rc = 0;
      while ((rc = krel::rpc::SendRpcMessage(connection->fd(), fillBytes.data(), fillBytes.size(), nullptr, 0, 0)) ==
             0) {
        Check(++fills < kFillLimit, "the client's end never filled");
      }
      Check(rc == -EAGAIN, "fill: send failed");
    }

    ReceiveBuffer& buffer = Buffer();
    RequestIntake intake(connection);
    Check(!intake.backlogged(), "backlogged before anything was refused");
    Request request;
    IntakeStep step;
    if (lostFds) {
      const rlimit old = Tighten(static_cast<size_t>(param >> 3) % count);
      step = intake.Read(&buffer, &request);
      Check(setrlimit(RLIMIT_NOFILE, &old) == 0, "setrlimit (restore)");
    } else {
      step = intake.Read(&buffer, &request);
    }
    Check(buffer.message.fds.empty(), "descriptors left in the receive buffer");

    int32_t expectedCode = 0;
    bool answered = false;  // a refusal was made
    if (shortRecord) {
      Check(step == IntakeStep::kClose, "a record shorter than a header did not close the connection");
    } else if (!good) {
      Check(step != IntakeStep::kRequest, "a bad record came out as a request");
      Check(step == (hangUp ? IntakeStep::kClose : IntakeStep::kNext), "unexpected step for a refused record");
      expectedCode = krel::rpc::kRpcMalformed;
      answered = true;
    } else {
      Check(step == IntakeStep::kRequest, "a good request was not passed on");
    }

    if (step == IntakeStep::kRequest) {
      const RpcRecord& record = request.record;
      Check(record.kind == krel::rpc::kRpcCall || record.kind == krel::rpc::kRpcSetListener, "request kind");
      Check(record.sizes.size() == request.fds.size(), "request: descriptors differ from sizes");
      Check(request.fds.size() == count, "request: not the descriptors sent");
      for (size_t i = 0; i < request.fds.size(); ++i) {
        const int flags = fcntl(request.fds[i].get(), F_GETFD);
        Check(flags != -1, "request descriptor not open");
        Check((flags & FD_CLOEXEC) != 0, "request descriptor without close-on-exec");
        Check(SameFile(request.fds[i].get(), toSend[i]), "request descriptor is not the file sent in its place");
      }
      std::vector<uint8_t> again;
      Check(krel::rpc::EncodeRpcRecord(record, &again).ok() && again == message, "request does not encode back");

      // The dispatcher's refusals, or a call that takes the request.
      const char* reason = nullptr;
      switch ((mode >> 2) & 3) {
        case 0:
          expectedCode = krel::rpc::kRpcNoHandler;
          reason = "no handler of that name";
          break;
        case 1:
          expectedCode = krel::rpc::kRpcShuttingDown;
          reason = "the host is shutting down";
          break;
        case 2:
          expectedCode = krel::rpc::kRpcTooManyCalls;
          reason = (param & 0x80) != 0 ? "too many descriptors held by calls in flight (--max-fds)"
                                       : "too many calls in flight";
          break;
        default:
          break;
      }
      if (reason != nullptr) {
        request.fds.clear();  // none of them is passed on
        step = intake.Refuse(request.record, expectedCode, reason);
        Check(step == (hangUp ? IntakeStep::kClose : IntakeStep::kNext), "unexpected step for a refused request");
        answered = true;
      } else {
        request = Request();  // the call is done with it
        step = IntakeStep::kNext;
      }
    }

    if (step == IntakeStep::kClose) connection->Shut();

    bool queued = false;
    if (fill) {
      const bool open = step != IntakeStep::kClose;
      queued = open && connection->Backlogged(nullptr);
      Check(!open || queued == answered,
            "a refusal to a full client did not wait in the outbox (or something else did)");
      // The earlier records stay readable, also on a connection that was closed.
      for (int i = 0; i < fills; ++i) {
        const Received got = ReceiveOnClient(client.get());
        Check(got.rc > 0 && got.bytes == fillBytes && got.fds == 0, "the client did not get its earlier records");
      }
      if (open) {
        Check(ReceiveOnClient(client.get()).rc == -EAGAIN, "a queued refusal was sent ahead of its turn");
        Check(connection->Flush() == Connection::FlushResult::kEmpty, "the outbox did not flush");
        Check(!connection->Backlogged(nullptr), "backlogged after a flush");
      }
    }

    if (step != IntakeStep::kClose && connection->open()) {
      Request more;
      const IntakeStep next = intake.Read(&buffer, &more);
      Check(buffer.message.fds.empty(), "descriptors left in the receive buffer (second read)");
      Check(next == (hangUp ? IntakeStep::kClose : IntakeStep::kIdle), "a second read found something");
      if (next == IntakeStep::kClose) connection->Shut();
    }

    if (client.valid()) {
      if (answered) {
        const Received got = ReceiveOnClient(client.get());
        Check(got.rc > 0, "a refused record was not answered");
        Check(got.fds == 0 && (got.flags & (MSG_TRUNC | MSG_CTRUNC)) == 0, "the answer came with descriptors");
        RpcRecord answer;
        Check(krel::rpc::ParseRpcRecord(got.bytes.data(), got.bytes.size(), &answer).ok(), "the answer does not parse");
        const uint16_t kind = Le16(message, 6);
        Check(answer.kind == (kind == krel::rpc::kRpcSetListener ? krel::rpc::kRpcListenerReply : krel::rpc::kRpcReply),
              "answer kind");
        uint64_t callId = 0;
        std::memcpy(&callId, message.data() + 8, sizeof(callId));
        Check(answer.callId == callId, "answer call id");
        Check(answer.code == expectedCode && answer.code < 0, "answer code");
        Check(answer.name == (sent.name.empty() ? std::string("?") : sent.name), "answer name");
        Check(answer.sizes.empty(), "answer sizes");
      }
      const Received rest = ReceiveOnClient(client.get());
      if (connection->open()) {
        Check(rest.rc == -EAGAIN, "the client got more than one answer");
      } else {
        Check(rest.rc == 0, "the client did not see the end of the stream");
      }
    }

    // The connection's last holder reports it gone, exactly once.
    request = Request();
    Inbox().Drain();
    std::vector<LoopNotice> notices = Inbox().Take();
    Check(connection.use_count() == 2, "someone else holds the connection");
    connection.reset();
    for (const LoopNotice& notice : notices) {
      Check(notice.type == LoopNotice::kWantWrite && notice.serial == serial, "unexpected notice before the end");
    }
    Check(notices.size() == (queued ? 1u : 0u), "kWantWrite not posted once for a queued refusal");
  }
  // The intake, the connection's last holder, went with the block above.
  Inbox().Drain();
  const std::vector<LoopNotice> gone = Inbox().Take();
  Check(gone.size() == 1 && gone[0].type == LoopNotice::kConnectionGone && gone[0].pid == getpid(),
        "the connection was not reported gone exactly once");

  const std::vector<bool> openAfter = OpenBelow(bound);
  if (openAfter != openBefore) {
    for (int fd = 0; fd < bound; ++fd) {
      if (openAfter[static_cast<size_t>(fd)] != openBefore[static_cast<size_t>(fd)]) {
        std::fprintf(stderr, "host_intake_fuzzer: descriptor %d was %s before the input and is %s after it\n", fd,
                     openBefore[static_cast<size_t>(fd)] ? "open" : "closed",
                     openAfter[static_cast<size_t>(fd)] ? "open" : "closed");
      }
    }
    std::abort();
  }
  return 0;
}
