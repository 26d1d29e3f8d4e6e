// The host's own figures: `krel status --json` (the krel tool against the
// host's admin handler) while two client processes have calls running, who
// may see which client, and the same figures scraped from /metrics with curl
// (by command name and engine type, the process_* figures, promtool's check,
// a scrape while silent connections are open).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "host_fixture.h"
#include "krel/client/request_builder.h"
#include "krel/test/child_process.h"
#include "krel/test/other_user.h"

namespace krel {
namespace test {
namespace {

using rpc::RpcClient;

// The first number after "key": in `json` from `from` on, or -1.
double JsonNumber(const std::string& json, const std::string& key, size_t from = 0) {
  const size_t at = json.find("\"" + key + "\": ", from);
  if (at == std::string::npos) return -1;
  return std::strtod(json.c_str() + at + key.size() + 4, nullptr);
}

// The JSON object of client `pid` in the status, or "".
std::string ClientEntry(const std::string& json, pid_t pid) {
  const size_t at = json.find("{\"pid\": " + std::to_string(pid) + ", \"uid\"");
  if (at == std::string::npos) return std::string();
  return json.substr(at, json.find('}', at) - at + 1);
}

// The JSON object of `handler` / `command`, or "".
std::string HandlerEntry(const std::string& json, const std::string& handler, int command) {
  const std::string head = "{\"handler\": \"" + handler + "\", \"command\": " + std::to_string(command) + ",";
  const size_t at = json.find(head);
  if (at == std::string::npos) return std::string();
  return json.substr(at, json.find("}}", at) - at + 2);
}

class HostStatusTest : public HostTest {
 protected:
  // krel status on the host's socket; as `user` when there is one.
  ProgramResult KrelStatus(const std::vector<std::string>& extra, OtherUser* user = nullptr) {
    std::vector<std::string> args = {"status", "--socket", SocketPath()};
    args.insert(args.end(), extra.begin(), extra.end());
    if (user != nullptr) return RunProgram(user->Command(KREL_TOOL_PATH, args));
    args.insert(args.begin(), KREL_TOOL_PATH);
    return RunProgram(args);
  }
};

TEST_F(HostStatusTest, StatusJsonCountsTwoClientsCallsAndLatencies) {
  StartHost({"--workers", "16"});
  ChildClient a, b;
  ASSERT_TRUE(a.Start() && b.Start());
  ASSERT_EQ(a.Command("connect " + SocketPath()), "ok");
  ASSERT_EQ(b.Command("connect " + SocketPath()), "ok");
  // a: five calls of 20 ms; b: three of 80 ms; then one long call each,
  // still running while the status is read.
  for (int i = 0; i < 5; ++i) ASSERT_EQ(a.Command("sleep 20"), "started");
  for (int i = 0; i < 3; ++i) ASSERT_EQ(b.Command("sleep 80"), "started");
  std::string json;
  ASSERT_TRUE(WaitUntil([&] {
    const ProgramResult status = KrelStatus({"--json"});
    json = status.out;
    return status.exitCode == 0 && JsonNumber(HandlerEntry(json, kTestHandlerName, kSleep), "calls") == 8;
  })) << json;
  ASSERT_EQ(a.Command("sleep 20000"), "started");
  ASSERT_EQ(b.Command("sleep 20000"), "started");
  const ProgramResult status = KrelStatus({"--json"});
  ASSERT_EQ(status.exitCode, 0) << status.err;
  json = status.out;

  EXPECT_NE(json.find("\"version\": \"" KREL_VERSION "\""), std::string::npos) << json;
  EXPECT_EQ(JsonNumber(json, "pid"), host_.pid());
  EXPECT_EQ(JsonNumber(json, "workers"), 16);
  EXPECT_GE(JsonNumber(json, "uptime_seconds"), 0);
  EXPECT_EQ(JsonNumber(json, "calls_in_flight"), 2 + 1);  // the two long calls and this status call
  const std::string first = ClientEntry(json, a.pid());
  const std::string second = ClientEntry(json, b.pid());
  ASSERT_FALSE(first.empty()) << json;
  ASSERT_FALSE(second.empty()) << json;
  struct Expected {
    const std::string* entry;
    double calls;
  };
  for (const Expected& e : {Expected{&first, 5}, Expected{&second, 3}}) {
    EXPECT_EQ(JsonNumber(*e.entry, "uid"), getuid()) << *e.entry;
    EXPECT_EQ(JsonNumber(*e.entry, "connections"), 1) << *e.entry;
    EXPECT_EQ(JsonNumber(*e.entry, "in_flight"), 1) << *e.entry;
    EXPECT_EQ(JsonNumber(*e.entry, "calls"), e.calls) << *e.entry;
    EXPECT_EQ(JsonNumber(*e.entry, "failures"), 0) << *e.entry;
    EXPECT_EQ(JsonNumber(*e.entry, "refusals"), 0) << *e.entry;
  }
  // Eight finished sleeps: five of 20 ms, three of 80 ms. A percentile is a
  // bucket's upper bound (at most 19% above the sample), never more than
  // the largest sample.
  const std::string sleeps = HandlerEntry(json, kTestHandlerName, kSleep);
  EXPECT_EQ(JsonNumber(sleeps, "calls"), 8) << sleeps;
  EXPECT_EQ(JsonNumber(sleeps, "failures"), 0) << sleeps;
  const double p50 = JsonNumber(sleeps, "p50"), p90 = JsonNumber(sleeps, "p90"), p99 = JsonNumber(sleeps, "p99"),
               max = JsonNumber(sleeps, "max");
  EXPECT_GE(p50, 20) << sleeps;
  EXPECT_LT(p50, 80) << sleeps;  // the 4th of 8 is a 20 ms call
  EXPECT_GE(p90, 80) << sleeps;
  EXPECT_GE(p99, p90) << sleeps;
  EXPECT_GE(max, p99) << sleeps;
  EXPECT_GE(JsonNumber(json, "open_fds"), 5);
  EXPECT_GT(JsonNumber(json, "rss_bytes"), 1 << 20);
  EXPECT_NE(json.find("libkrel_rpc.so"), std::string::npos) << json;
  // Isolated, the handler library is loaded in the workers, not the host,
  // and each client's entry names its worker process: a child of the host.
  EXPECT_EQ(json.find(TEST_HANDLER_PATH) != std::string::npos, !HostIsolated()) << json;
  EXPECT_NE(json.find(HostIsolated() ? "\"isolation\": \"client\"" : "\"isolation\": \"none\""), std::string::npos)
      << json;
  EXPECT_EQ(JsonNumber(json, "worker_processes"), HostIsolated() ? 2 : 0) << json;
  std::vector<pid_t> workerPids;
  const std::vector<pid_t> children = ChildrenOf(host_.pid());
  for (const std::string* entry : {&first, &second}) {
    const double worker = JsonNumber(*entry, "worker_pid");
    if (!HostIsolated()) {
      EXPECT_EQ(worker, -1) << *entry;
      continue;
    }
    ASSERT_GT(worker, 0) << *entry;
    workerPids.push_back(static_cast<pid_t>(worker));
    EXPECT_NE(std::find(children.begin(), children.end(), workerPids.back()), children.end()) << *entry;
  }
  if (HostIsolated()) {
    EXPECT_NE(workerPids[0], workerPids[1]) << json;
  }

  // The text form says the same for people.
  const ProgramResult text = KrelStatus({});
  ASSERT_EQ(text.exitCode, 0) << text.err;
  EXPECT_NE(text.out.find("pid " + std::to_string(a.pid()) + " uid " + std::to_string(getuid()) +
                          ": 1 connections, 1 in flight, 5 calls, 0 failed, 0 refused"),
            std::string::npos)
      << text.out;
  EXPECT_NE(text.out.find("  host_test 2: 8 calls, 0 failed; ms p50 "), std::string::npos) << text.out;
  EXPECT_EQ(text.out.find("isolation: client, 2 worker processes\n") != std::string::npos, HostIsolated()) << text.out;
}

TEST_F(HostStatusTest, OnlyRootAndTheSocketOwnerSeeOtherClients) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run a client as another user";
  // Other users may reach the socket, not the other files of the directory.
  ASSERT_EQ(chmod(dir_.path().c_str(), 0711), 0);
  StartHost({"--socket-mode", "0666"});
  ChildClient a;
  ASSERT_TRUE(a.Start());
  ASSERT_EQ(a.Command("connect " + SocketPath()), "ok");
  ASSERT_EQ(a.Command("sleep 1"), "started");
  OtherUser nobody;
  const ProgramResult other = KrelStatus({"--json"}, &nobody);
  ASSERT_EQ(other.exitCode, 0) << other.err;
  EXPECT_TRUE(ClientEntry(other.out, a.pid()).empty()) << other.out;
  // Itself (its own uid) and nobody else: the root client is counted only.
  EXPECT_NE(other.out.find("\"uid\": 65534"), std::string::npos) << other.out;
  EXPECT_EQ(JsonNumber(other.out, "other_clients"), 1) << other.out;
  const ProgramResult root = KrelStatus({"--json"});
  ASSERT_EQ(root.exitCode, 0) << root.err;
  EXPECT_FALSE(ClientEntry(root.out, a.pid()).empty()) << root.out;
  EXPECT_EQ(JsonNumber(root.out, "other_clients"), 0) << root.out;
}

TEST_F(HostStatusTest, AnOrdinaryUserSeesNeitherOtherUsersClientsNorTheEnginesLoadedForThem) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run a client as another user";
  ASSERT_EQ(chmod(dir_.path().c_str(), 0711), 0);
  StartHost({"--socket-mode", "0666", "--load", KREL_ENGINE_SERVER_PATH});
  // A root client with an engine service: in process, the engine library is
  // mapped in the host; isolated, in that client's worker process.
  ChildClient a;
  ASSERT_TRUE(a.Start());
  ASSERT_EQ(a.Command("connect " + SocketPath()), "ok");
  const std::string init = a.Command(std::string("engine-init ") + E2E_ENGINE_PATH);
  ASSERT_EQ(init.rfind("0 ", 0), 0u) << init << host_.Log();
  const std::string pid = std::to_string(a.pid());

  OtherUser nobody;
  const ProgramResult json = KrelStatus({"--json"}, &nobody);
  ASSERT_EQ(json.exitCode, 0) << json.err;
  const ProgramResult text = KrelStatus({}, &nobody);
  ASSERT_EQ(text.exitCode, 0) << text.err;
  struct Hidden {
    const std::string* out;
    std::string pidMark;
  };
  for (const Hidden& h : {Hidden{&json.out, "\"pid\": " + pid}, Hidden{&text.out, "pid " + pid + " "}}) {
    EXPECT_EQ(h.out->find(h.pidMark), std::string::npos) << *h.out;
    EXPECT_EQ(h.out->find(E2E_ENGINE_PATH), std::string::npos) << *h.out;
    EXPECT_EQ(h.out->find("; worker process "), std::string::npos) << *h.out;
    // The host's own libraries stay in view.
    EXPECT_NE(h.out->find("libkrel_rpc.so"), std::string::npos) << *h.out;
  }
  EXPECT_EQ(json.out.find("worker_pid"), std::string::npos) << json.out;
  EXPECT_EQ(JsonNumber(json.out, "other_clients"), 1) << json.out;
  EXPECT_NE(json.out.find("\"uid\": 65534"), std::string::npos) << json.out;  // its own status connection
  EXPECT_NE(text.out.find(" (1 of other users not shown)"), std::string::npos) << text.out;
  // What the engine brought into the host is only counted.
  EXPECT_EQ(JsonNumber(json.out, "libraries_not_shown") > 0, !HostIsolated()) << json.out;
  EXPECT_EQ(text.out.find(" loaded for clients, not shown):") != std::string::npos, !HostIsolated()) << text.out;

  // Root (here also the host's own user) sees the client and the library.
  const ProgramResult root = KrelStatus({"--json"});
  ASSERT_EQ(root.exitCode, 0) << root.err;
  EXPECT_FALSE(ClientEntry(root.out, a.pid()).empty()) << root.out;
  EXPECT_EQ(root.out.find(E2E_ENGINE_PATH) != std::string::npos, !HostIsolated()) << root.out;
  EXPECT_EQ(root.out.find("worker_pid") != std::string::npos, HostIsolated()) << root.out;
  EXPECT_EQ(JsonNumber(root.out, "libraries_not_shown"), 0) << root.out;
}

// A call of the engine server: its answer code, and the new service id of
// an init in `id`.
int32_t EngineCall(RpcClient& rpc, int command, const client::Region& request, uint64_t* id = nullptr) {
  StatusOr<rpc::RpcReply> reply = rpc.Call(client::kEngineHandlerName, command, {request.handle()});
  if (!reply.ok()) return -100;
  if (id != nullptr && reply->code == 0 && reply->handles.size() == 1) {
    client::ReadServiceIdReply(reply->handles[0].View(), *id);
  }
  return reply->code;
}

TEST_F(HostStatusTest, MetricsNameCommandsAndEngineTypesAndTheProcess) {
  StartHost({"--load", KREL_ENGINE_SERVER_PATH, "--metrics-address", "127.0.0.1:0"});
  RpcClient rpc;
  Connect(rpc);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(Echo(rpc, "metric"), "metric");
  EXPECT_EQ(rpc.Call(kTestHandlerName, kFail, {})->code, 7);
  EXPECT_EQ(rpc.Call("no_such_handler", 1, {})->code, rpc::kRpcNoHandler);
  // Two engine types of one library: two Echo calls, three HostE2E calls of
  // which one fails, a destroy of the Echo service, a failed init of a type
  // the library does not have, and a process of a service nobody has.
  uint64_t echo = 0, e2e = 0;
  ASSERT_EQ(
      EngineCall(rpc, client::kEngineCommandInit, client::BuildInitRequest(0, "Echo", E2E_ENGINE_PATH, {}), &echo), 0)
      << host_.Log();
  ASSERT_EQ(
      EngineCall(rpc, client::kEngineCommandInit, client::BuildInitRequest(0, "HostE2E", E2E_ENGINE_PATH, {}), &e2e),
      0);
  Context plain, failing;
  failing.paramMap["fail"] = "1";
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(EngineCall(rpc, client::kEngineCommandProcess, client::BuildProcessRequest(echo, 0, 0, plain)), 0);
  }
  for (const Context* inPara : {&plain, &plain, &failing}) {
    EXPECT_EQ(EngineCall(rpc, client::kEngineCommandProcess, client::BuildProcessRequest(e2e, 0, 0, *inPara)),
              inPara == &failing ? 1 : 0);
  }
  EXPECT_EQ(EngineCall(rpc, client::kEngineCommandDestroy, client::BuildServiceIdRequest(echo)), 0);
  // The client's services left are of one type now: its answered process
  // calls are counted under it without their regions read.
  EXPECT_EQ(EngineCall(rpc, client::kEngineCommandProcess, client::BuildProcessRequest(e2e, 0, 0, plain)), 0);
  EXPECT_EQ(EngineCall(rpc, client::kEngineCommandInit, client::BuildInitRequest(0, "NoSuch", E2E_ENGINE_PATH, {})), 1);
  EXPECT_EQ(EngineCall(rpc, client::kEngineCommandProcess, client::BuildProcessRequest(999, 0, 0, plain)), 1);

  const std::string text = ScrapeMetrics();
  const std::string engine = R"(handler="engine_rpc_handle",)";
  const std::string cases[] = {
      R"(krel_host_info\{version=")" KREL_VERSION R"("\} 1\n)",
      R"(krel_host_clients 1\n)",
      R"(krel_host_connections 1\n)",
      R"(krel_host_calls_total\{handler="host_test",command="1",engine_type=""\} 4\n)",
      R"(krel_host_calls_total\{handler="host_test",command="3",engine_type=""\} 1\n)",
      R"(krel_host_call_failures_total\{handler="host_test",command="3",engine_type=""\} 1\n)",
      R"(krel_host_call_failures_total\{handler="host_test",command="1",engine_type=""\} 0\n)",
      R"(krel_host_call_duration_seconds_count\{handler="host_test",command="1",engine_type=""\} 4\n)",
      R"(krel_host_call_duration_seconds_bucket\{handler="host_test",command="1",engine_type="",le="\+Inf"\} 4\n)",
      "krel_host_calls_total\\{" + engine + R"(command="init",engine_type="Echo"\} 1\n)",
      "krel_host_calls_total\\{" + engine + R"(command="init",engine_type="HostE2E"\} 1\n)",
      "krel_host_calls_total\\{" + engine + R"(command="process",engine_type="Echo"\} 2\n)",
      "krel_host_calls_total\\{" + engine + R"(command="process",engine_type="HostE2E"\} 4\n)",
      "krel_host_call_failures_total\\{" + engine + R"(command="process",engine_type="Echo"\} 0\n)",
      "krel_host_call_failures_total\\{" + engine + R"(command="process",engine_type="HostE2E"\} 1\n)",
      "krel_host_call_duration_seconds_count\\{" + engine + R"(command="process",engine_type="HostE2E"\} 4\n)",
      "krel_host_calls_total\\{" + engine + R"(command="destroy",engine_type="Echo"\} 1\n)",
      // A failed init is counted under the type it asked for; a call on a
      // service nobody has, under none.
      "krel_host_call_failures_total\\{" + engine + R"(command="init",engine_type="NoSuch"\} 1\n)",
      "krel_host_call_failures_total\\{" + engine + R"(command="process",engine_type=""\} 1\n)",
      R"(krel_host_refusals_total 1\n)",
      R"(# TYPE krel_host_call_duration_seconds histogram\n)",
      R"(process_open_fds \d+\n)",
      R"(process_max_fds \d+\n)",
      R"(process_resident_memory_bytes \d+\n)",
      R"(process_virtual_memory_bytes \d+\n)",
      R"(process_start_time_seconds \d+(\.\d+)?\n)",
      R"(process_cpu_seconds_total \d+(\.\d+)?\n)",
      R"(# TYPE process_cpu_seconds_total counter\n)",
  };
  for (const std::string& pattern : cases) {
    EXPECT_TRUE(std::regex_search(text, std::regex(pattern))) << pattern << "\n" << text;
  }
  // The names of before are gone, and so are bare command codes of the
  // engine server.
  for (const char* gone :
       {"krel_host_open_fds", "krel_host_resident_memory_bytes", "krel_host_uptime_seconds", "command=\"1001\""}) {
    EXPECT_EQ(text.find(gone), std::string::npos) << gone << "\n" << text;
  }
  // The one client's worker process, when there are worker processes at all.
  EXPECT_EQ(std::regex_search(text, std::regex(R"(krel_host_worker_processes 1\n)")), HostIsolated()) << text;
  EXPECT_EQ(text.find("krel_host_worker_processes") != std::string::npos, HostIsolated()) << text;
}

// promtool, where it is installed (Debian's prometheus package), finds
// nothing to say about a real scrape.
TEST_F(HostStatusTest, PromtoolFindsNothingToSayAboutAScrape) {
  if (std::string(KREL_PROMTOOL).empty()) {
    GTEST_SKIP() << "promtool not found when configured (Debian's prometheus package ships it): not checked";
  }
  StartHost({"--load", KREL_ENGINE_SERVER_PATH, "--metrics-address", "127.0.0.1:0"});
  RpcClient rpc;
  Connect(rpc);
  EXPECT_EQ(Echo(rpc, "metric"), "metric");
  uint64_t id = 0;
  ASSERT_EQ(EngineCall(rpc, client::kEngineCommandInit, client::BuildInitRequest(0, "Echo", E2E_ENGINE_PATH, {}), &id),
            0);
  EXPECT_EQ(EngineCall(rpc, client::kEngineCommandProcess, client::BuildProcessRequest(id, 0, 0, {})), 0);
  const std::string text = ScrapeMetrics();
  ASSERT_FALSE(text.empty());
  const std::string scrape = dir_.File("scrape.txt");
  {
    std::ofstream out(scrape);
    out << text;
  }
  const ProgramResult checked =
      RunProgram({"/bin/sh", "-c", std::string(KREL_PROMTOOL) + " check metrics < " + scrape});
  EXPECT_EQ(checked.exitCode, 0) << checked.out << checked.err;
  EXPECT_EQ(checked.out + checked.err, "") << text;
}

// /metrics holds while silent connections stay open: a scrape is answered
// with 200 connections open that never send a byte.
TEST_F(HostStatusTest, AScrapeIsAnsweredWhileSilentConnectionsAreOpen) {
  StartHost({"--metrics-address", "127.0.0.1:0"});
  const std::string url = MetricsUrl();
  ASSERT_FALSE(url.empty()) << host_.Log();
  const int port = std::atoi(url.c_str() + url.rfind(':') + 1);
  std::vector<UniqueFd> silent;
  for (int i = 0; i < 200; ++i) {
    UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0) << std::strerror(errno);
    silent.push_back(std::move(fd));
  }
  const std::string text = ScrapeMetrics();
  EXPECT_NE(text.find("krel_host_info{version=\"" KREL_VERSION "\"} 1"), std::string::npos) << text;
}

}  // namespace
}  // namespace test
}  // namespace krel
