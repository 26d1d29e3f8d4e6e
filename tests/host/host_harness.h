// Test harness of the host tests: a real krel-host process on a private
// socket, raw record connections, helper client processes, and probes of
// another process's descriptors and CPU time.
//
// Descriptors: every type owns what it opens (UniqueFd); HostProcess kills
// and reaps its process when destroyed, ChildClient likewise.
// Threading: each object belongs to one test thread.
#ifndef KREL_TESTS_HOST_HOST_HARNESS_H_
#define KREL_TESTS_HOST_HOST_HARNESS_H_

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "krel/platform/unique_fd.h"
#include "krel/rpc/rpc_handle.h"
#include "krel/rpc/rpc_record.h"

namespace krel {
namespace test {

// A fresh directory under /tmp, removed with its content at the end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Polls `condition` every few milliseconds until it holds or `limit` passes.
bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit = std::chrono::seconds(30));

struct HostLaunch {
  std::vector<std::string> args;  // after the program name
  std::vector<std::string> env;   // "NAME=VALUE" to set, "NAME" to remove
  long fdLimit = 0;               // RLIMIT_NOFILE for the host, when > 0
  bool waitForListening = true;   // Start returns once the log says "listening on"
};

class HostProcess {
 public:
  HostProcess() = default;
  ~HostProcess();
  HostProcess(const HostProcess&) = delete;
  HostProcess& operator=(const HostProcess&) = delete;

  // Starts krel-host; its standard output and error go to `logPath`.
  // false when the process could not start or exited before listening.
  bool Start(const HostLaunch& launch, const std::string& logPath);
  pid_t pid() const { return pid_; }
  bool Running();
  void Signal(int signal);
  // Waits for the exit: the exit status, 128 + signal for a signal, or -1
  // when the process is still running after `limit`.
  int WaitExit(std::chrono::milliseconds limit = std::chrono::seconds(60));
  std::string Log() const;
  // Whether the log has a line containing `text`; waits up to `limit`.
  bool LogHas(const std::string& text, std::chrono::milliseconds limit = std::chrono::milliseconds(0)) const;

 private:
  pid_t pid_ = -1;
  int status_ = -1;
  std::string logPath_;
};

// Entries of /proc/PID/fd.
int CountFdsOf(pid_t pid);
// utime + stime of `pid`, in clock ticks.
long CpuTicksOf(pid_t pid);
// The pids in the test handler's "p1,p2," text.
std::vector<int> ParsePids(const std::string& text);

// A memfd region holding `bytes` (size = bytes.size() unless `size` is larger).
UniqueFd MakeRegion(const std::string& bytes, size_t size = 0);
std::string RegionText(int fd);

// A connection that speaks raw records, for what RpcClient never sends.
class RawConnection {
 public:
  bool Connect(const std::string& path);
  int fd() const { return fd_.get(); }
  // Sends `bytes` with `fds` as one message; 0 or -errno.
  int Send(const std::vector<uint8_t>& bytes, const std::vector<int>& fds = {});
  int SendCall(uint64_t callId, int32_t code, const std::string& name, const std::vector<int>& fds = {},
               uint16_t kind = rpc::kRpcCall);

  struct Answer {
    bool eof = false;       // the host closed the connection
    bool timedOut = false;  // nothing within the limit
    bool readable = false;  // a well-formed record came
    rpc::RpcRecord record;
    std::vector<UniqueFd> fds;
  };
  Answer Receive(std::chrono::milliseconds limit = std::chrono::seconds(30));
  void Close() { fd_.reset(); }

 private:
  UniqueFd fd_;
};

// The bytes of a record, built field by field so tests can break any of them.
struct RecordBytes {
  uint32_t magic = rpc::kRpcRecordMagic;
  uint16_t version = rpc::kRpcRecordVersion;
  uint16_t kind = rpc::kRpcCall;
  uint64_t callId = 1;
  int32_t code = 0;
  std::string name = "host_test";
  int nameLength = -1;  // -1: name.size()
  std::vector<uint32_t> sizes;
  int handleCount = -1;  // -1: sizes.size()
  uint32_t flags = 0;
  std::vector<uint8_t> Build() const;
};

// A helper client process (host_test_client) driven line by line.
class ChildClient {
 public:
  ChildClient() = default;
  ~ChildClient();
  ChildClient(const ChildClient&) = delete;
  ChildClient& operator=(const ChildClient&) = delete;

  bool Start();
  pid_t pid() const { return pid_; }
  // Sends one command line and returns the answer line ("" on failure).
  std::string Command(const std::string& line, std::chrono::milliseconds limit = std::chrono::seconds(30));
  void Kill(int signal = 9);
  int Wait();

 private:
  pid_t pid_ = -1;
  UniqueFd in_;   // its standard input
  UniqueFd out_;  // its standard output
  std::string pending_;
};

}  // namespace test
}  // namespace krel

#endif  // KREL_TESTS_HOST_HOST_HARNESS_H_
