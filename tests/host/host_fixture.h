// HostTest: each test gets a private directory and, when it asks for one, a
// real krel-host serving the test handler library on a socket in it. The
// host harness (krel/test/host_process.h) fails the test on a sanitizer
// report in the host's log or an exit of the host the test did not ask for.
//
// Threading: the fixture belongs to the test's thread; the helpers that take
// an RpcClient may be called from any thread. Descriptors: every region the
// helpers make or receive is closed before they return; the directory and
// the host process are removed and killed with the fixture.
#ifndef KREL_TESTS_HOST_HOST_FIXTURE_H_
#define KREL_TESTS_HOST_HOST_FIXTURE_H_

#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "host_harness.h"
#include "krel/rpc/rpc_client.h"
#include "krel/test/child_process.h"
#include "test_handler_protocol.h"

namespace krel {
namespace test {

// A handle on all `size` bytes of `fd`, which the caller keeps.
inline rpc::RpcHandle View(const UniqueFd& fd, size_t size) {
  return rpc::RpcHandle{fd.get(), static_cast<uint32_t>(size)};
}

// 8 bytes: a uint32 of milliseconds for kSleep, and the byte the handler
// sets on entry (kSleep, kWaitGate).
inline UniqueFd EntryRegion(uint32_t ms = 0) {
  return MakeRegion(std::string(reinterpret_cast<const char*>(&ms), 4), 8);
}

// Whether the call given `region` has entered the handler: it holds its
// ticket (and so its connection) until it returns.
inline bool Entered(const UniqueFd& region) {
  uint8_t entered = 0;
  return pread(region.get(), &entered, 1, 4) == 1 && entered == 1;
}

class HostTest : public ::testing::Test {
 protected:
  std::string SocketPath() const { return dir_.File("host.sock"); }
  std::string LogPath() const { return dir_.File("host.log"); }

  // Starts krel-host with the test handler, on SocketPath(), plus `extra`.
  void StartHost(const std::vector<std::string>& extra = {}, long fdLimit = 0) {
    HostLaunch launch;
    launch.args = {"--load", TEST_HANDLER_PATH, "--socket", SocketPath(), "--workers", "8"};
    launch.args.insert(launch.args.end(), extra.begin(), extra.end());
    launch.fdLimit = fdLimit;
    ASSERT_TRUE(host_.Start(launch, LogPath())) << host_.Log();
  }

  void Connect(rpc::RpcClient& client) { ASSERT_TRUE(client.Connect(SocketPath()).ok()) << host_.Log(); }

  // One kEcho of `text`; returns the echoed text, or "<failure: ...>".
  static std::string Echo(rpc::RpcClient& client, const std::string& text) {
    UniqueFd region = MakeRegion(text);
    StatusOr<rpc::RpcReply> result =
        client.Call(kTestHandlerName, kEcho, {rpc::RpcHandle{region.get(), static_cast<uint32_t>(text.size())}});
    if (!result.ok()) return "<failure: " + result.status().ToString() + ">";
    const std::vector<rpc::ReceivedHandle>& outputs = result->handles;
    if (result->code != 0 || outputs.size() != 1 || outputs[0].size != text.size()) {
      return "<failure: code " + std::to_string(result->code) + ", " + std::to_string(outputs.size()) + " outputs>";
    }
    return RegionText(outputs[0].fd.get());
  }

  // Waits until the host counts `calls` in flight, the report's own call
  // included (the host's admin handler is outside every client's share).
  static bool InFlight(rpc::RpcClient& client, int calls) {
    const std::string wanted = "\"calls_in_flight\": " + std::to_string(calls) + ",";
    return WaitUntil([&] {
      StatusOr<rpc::RpcReply> report = client.Call("krel_host_admin", 1, {});
      return rpc::Succeeded(report) && report->handles.size() == 1 &&
             RegionText(report->handles[0].fd.get()).find(wanted) != std::string::npos;
    });
  }

  // The pids the test handler has seen die. Under --isolate=client each
  // client's death reaches the handler in that client's own worker, so the
  // handler's log lines there (relayed to the host's log) tell.
  std::vector<int> DeadPids(rpc::RpcClient& client, const char* handler = kTestHandlerName) {
    if (HostIsolated()) {
      std::vector<int> pids;
      const std::string mark = std::string(handler) + " OnClientDie(";
      const std::string log = host_.Log();
      for (size_t at = log.find(mark); at != std::string::npos; at = log.find(mark, at + 1)) {
        pids.push_back(std::atoi(log.c_str() + at + mark.size()));
      }
      return pids;
    }
    StatusOr<rpc::RpcReply> result = client.Call(handler, kDeadPids, {});
    if (!rpc::Succeeded(result) || result->handles.size() != 1) return {};
    return ParsePids(RegionText(result->handles[0].fd.get()));
  }

  // The URL of /metrics that the host's log names ("metrics at URL"), or "".
  std::string MetricsUrl() const {
    const std::string log = host_.Log();
    const std::string mark = "metrics at http://";
    const size_t at = log.find(mark);
    if (at == std::string::npos) return std::string();
    const size_t begin = at + std::string("metrics at ").size();
    const size_t end = log.find_first_of(" \"\n", begin);
    return log.substr(begin, end - begin);
  }

  // One scrape of the host's /metrics with curl: its body, or "" (with the
  // failure added to the test's).
  std::string ScrapeMetrics() const {
    const std::string url = MetricsUrl();
    EXPECT_FALSE(url.empty()) << host_.Log();
    if (url.empty()) return std::string();
    const ProgramResult scraped = RunProgram({"/usr/bin/curl", "-sS", "--fail", "--max-time", "20", url});
    EXPECT_EQ(scraped.exitCode, 0) << scraped.err;
    return scraped.exitCode == 0 ? scraped.out : std::string();
  }

  bool SeenDead(rpc::RpcClient& client, int pid, const char* handler = kTestHandlerName) {
    return WaitUntil([&] {
      for (int dead : DeadPids(client, handler)) {
        if (dead == pid) return true;
      }
      return false;
    });
  }

  TempDir dir_;
  HostProcess host_;  // destroyed (and checked) before dir_ goes with its log
};

}  // namespace test
}  // namespace krel

#endif  // KREL_TESTS_HOST_HOST_FIXTURE_H_
