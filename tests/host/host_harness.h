// What the host tests need beyond the shared host harness
// (krel/test/host_process.h, which this header brings in): raw record
// connections for what RpcClient never sends, helper client processes, memfd
// regions holding text, and probes of another process's descriptors and CPU
// time.
//
// Descriptors: every type owns what it opens (UniqueFd); a ChildClient kills
// and reaps its process when destroyed.
// Threading: each object belongs to one test thread.
#ifndef KREL_TESTS_HOST_HOST_HARNESS_H_
#define KREL_TESTS_HOST_HOST_HARNESS_H_

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "krel/platform/unique_fd.h"
#include "krel/rpc/rpc_handle.h"
#include "krel/rpc/rpc_record.h"
#include "krel/test/host_process.h"
#include "krel/test/os_probe.h"

namespace krel {
namespace test {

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
