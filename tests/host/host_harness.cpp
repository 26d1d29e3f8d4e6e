/*
 * Gives the host tests a raw end of the wire and a view of other processes. RecordBytes lays out a
 * record byte by byte, RawConnection sends it over a sequenced-packet socket and sorts what comes
 * back into a record, an end of stream or a timeout. ChildClient runs a helper program behind two
 * pipes, with one answer line expected per command line, so Start must succeed before Command is
 * of use. Request and reply payloads travel as memfd regions.
 */
#include "host_harness.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "krel/rpc/rpc_socket.h"
#include "krel/test/child_process.h"

namespace krel {
namespace test {

namespace {

// Gives up silently on an error; Command notices only through the answer that never comes.
void WriteAll(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

}  // namespace

long CpuTicksOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(in, line);
  // The command name may hold blanks; the fields count from after its ')'.
  const size_t close = line.rfind(')');
  if (close == std::string::npos) return -1;
  // Skipping ") " makes the first field read number 3, the state, which is why the loop starts at
  // 3 and meets utime at 14 and stime at 15.
  std::istringstream fields(line.substr(close + 2));
  std::string field;
  long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) utime = std::atol(field.c_str());
    if (i == 15) stime = std::atol(field.c_str());
  }
  return utime + stime;
}

std::vector<int> ParsePids(const std::string& text) {
  std::vector<int> pids;
  std::stringstream in(text);
  std::string item;
  while (std::getline(in, item, ',')) {
    // "12,34," gives 12 and 34; empty items are dropped rather than read as pid 0.
    if (!item.empty()) pids.push_back(std::atoi(item.c_str()));
  }
  return pids;
}

UniqueFd MakeRegion(const std::string& bytes, size_t size) {
  UniqueFd fd(memfd_create("test-region", MFD_CLOEXEC));
  if (!fd.valid()) return fd;
  // The region grows before the write, so a size beyond the text leaves a tail that reads as zeros
  // and takes no memory until touched: "big" with 2 MiB stores three bytes.
  if (ftruncate(fd.get(), static_cast<off_t>(size > bytes.size() ? size : bytes.size())) != 0) return UniqueFd();
  if (!bytes.empty() && pwrite(fd.get(), bytes.data(), bytes.size(), 0) != static_cast<ssize_t>(bytes.size())) {
    return UniqueFd();
  }
  return fd;
}

std::string RegionText(int fd) {
  struct stat info {};
  if (fstat(fd, &info) != 0) return std::string();
  std::string text(static_cast<size_t>(info.st_size), '\0');
  // Reading at offset 0 leaves the file offset alone, which duplicates of the descriptor share.
  // Zero padding is part of the returned text.
  ssize_t n = pread(fd, &text[0], text.size(), 0);
  text.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return text;
}

bool RawConnection::Connect(const std::string& path) {
  fd_.reset(socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
  if (!fd_.valid()) return false;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The path must fit with its terminating NUL; a longer one is refused, not cut.
  if (path.size() >= sizeof(address.sun_path)) return false;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  return connect(fd_.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
}

int RawConnection::Send(const std::vector<uint8_t>& bytes, const std::vector<int>& fds) {
  return rpc::SendRpcMessage(fd_.get(), bytes.data(), bytes.size(), fds.data(), fds.size(), 30000);
}

int RawConnection::SendCall(uint64_t callId, int32_t code, const std::string& name, const std::vector<int>& fds,
                            uint16_t kind) {
  RecordBytes record;
  record.kind = kind;
  record.callId = callId;
  record.code = code;
  record.name = name;
  for (int fd : fds) {
    struct stat info {};
    // Each claimed size is the descriptor's real one; a test that wants a false claim fills
    // RecordBytes itself and uses Send.
    fstat(fd, &info);
    record.sizes.push_back(static_cast<uint32_t>(info.st_size));
  }
  return Send(record.Build(), fds);
}

RawConnection::Answer RawConnection::Receive(std::chrono::milliseconds limit) {
  Answer answer;
  pollfd pfd{fd_.get(), POLLIN, 0};
  // A hangup also wakes poll, so a closed connection reaches the receive below instead of waiting
  // out the limit.
  if (poll(&pfd, 1, static_cast<int>(limit.count())) <= 0) {
    answer.timedOut = true;
    return answer;
  }
  std::vector<uint8_t> buffer(rpc::kRpcMaxRecordSize);
  rpc::RpcMessage message;
  int rc = rpc::ReceiveRpcMessage(fd_.get(), buffer.data(), buffer.size(), &message);
  if (rc <= 0) {
    // A peer that closes with unread data causes a reset, which counts as the end of the stream
    // too. Other errors are reported as timedOut.
    answer.eof = rc == 0 || rc == -ECONNRESET;
    answer.timedOut = !answer.eof;
    return answer;
  }
  answer.readable = rpc::ParseRpcRecord(buffer.data(), message.length, &answer.record).ok();
  // Descriptors are handed over even when the record did not parse, so the Answer owns and closes
  // them.
  answer.fds = std::move(message.fds);
  return answer;
}

std::vector<uint8_t> RecordBytes::Build() const {
  std::vector<uint8_t> out;
  auto put = [&out](uint64_t value, int width) {
    // Least significant byte first: 5 in width 4 becomes 05 00 00 00.
    for (int i = 0; i < width; ++i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
  };
  put(magic, 4);
  put(version, 2);
  put(kind, 2);
  put(callId, 8);
  put(static_cast<uint32_t>(code), 4);
  // An override changes only the announced count; the name and sizes are still appended whole, so
  // handleCount 3 with one size announces more than follows.
  put(static_cast<uint16_t>(nameLength < 0 ? name.size() : static_cast<size_t>(nameLength)), 2);
  put(static_cast<uint16_t>(handleCount < 0 ? sizes.size() : static_cast<size_t>(handleCount)), 2);
  put(flags, 4);
  out.insert(out.end(), name.begin(), name.end());
  for (uint32_t size : sizes) put(size, 4);
  return out;
}

ChildClient::~ChildClient() {
  // The guard matters: kill with -1 would signal every process the user may signal.
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
}

bool ChildClient::Start() {
  int toChild[2], fromChild[2];
  if (pipe2(toChild, O_CLOEXEC) != 0) return false;
  if (pipe2(fromChild, O_CLOEXEC) != 0) {
    close(toChild[0]);
    close(toChild[1]);
    return false;
  }
  // Built before the fork, since a child of a threaded process may only make async-signal-safe
  // calls until it execs.
  ExecStrings args(std::vector<std::string>{HOST_TEST_CLIENT_EXE});
  ExecStrings env(ChildEnvironment({}, "info"));
  pid_ = fork();
  if (pid_ == 0) {
    // dup2 clears close-on-exec on the copies, so the program keeps just these two pipe ends.
    dup2(toChild[0], STDIN_FILENO);
    dup2(fromChild[1], STDOUT_FILENO);
    execve(args.front(), args.get(), env.get());
    _exit(127);
  }
  close(toChild[0]);
  // With this end left open here, reading from a dead child would block instead of reporting end
  // of file.
  close(fromChild[1]);
  in_.reset(toChild[1]);
  out_.reset(fromChild[0]);
  return pid_ > 0;
}

std::string ChildClient::Command(const std::string& line, std::chrono::milliseconds limit) {
  WriteAll(in_.get(), line + "\n");
  // One deadline spans all reads: if part of a line arrives after 10 s of 30, 20 s remain for the
  // rest.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const size_t newline = pending_.find('\n');
    if (newline != std::string::npos) {
      std::string answer = pending_.substr(0, newline);
      // Bytes past the newline stay for the next call; answers are matched to commands by order
      // alone.
      pending_.erase(0, newline + 1);
      return answer;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::string();
    pollfd pfd{out_.get(), POLLIN, 0};
    if (poll(&pfd, 1, static_cast<int>(left.count())) <= 0) return std::string();
    char buffer[512];
    ssize_t n = read(out_.get(), buffer, sizeof(buffer));
    if (n <= 0) return std::string();
    pending_.append(buffer, static_cast<size_t>(n));
  }
}

void ChildClient::Kill(int signal) {
  if (pid_ > 0) kill(pid_, signal);
}

int ChildClient::Wait() {
  if (pid_ <= 0) return -1;
  int status = 0;
  waitpid(pid_, &status, 0);
  // Once reaped, the pid may be reused, so forgetting it keeps Kill and the destructor off a
  // stranger.
  pid_ = -1;
  return DecodeWaitStatus(status);
}

}  // namespace test
}  // namespace krel
