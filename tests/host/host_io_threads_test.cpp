// Connections spread over several I/O threads (--io-threads): each
// connection's records are still read and refused in the order they came,
// however many connections share the threads, and a client whose
// connections are served by different threads is declared dead only after
// the last call on any of them. A client's connections are spread over
// the threads in both modes (an isolated client's worker has as many as the
// host), and each connection's calls run in place on its own thread.
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "host_fixture.h"

namespace krel {
namespace test {
namespace {

using rpc::RpcClient;

class HostIoThreadsTest : public HostTest {
 protected:
  // The thread that ran a call on `client`, or -1.
  static int32_t CallThread(RpcClient& client) {
    StatusOr<rpc::RpcReply> reply = client.Call(kTestHandlerName, kThreadId, {});
    if (!reply.ok() || reply->code != 0 || reply->handles.size() != 1) return -1;
    const std::string bytes = RegionText(reply->handles[0].fd.get());
    int32_t tid = -1;
    if (bytes.size() == sizeof(tid)) std::memcpy(&tid, bytes.data(), sizeof(tid));
    return tid;
  }
};

TEST_F(HostIoThreadsTest, OneClientsConnectionsEachRunTheirCallsOnAThreadOfTheirOwn) {
  // Three connections of this process on three I/O threads: calls one after
  // the other, so each runs in place on the thread that read it, and nothing
  // else waits on that thread to make its standby take over.
  StartHost({"--io-threads", "3"});
  constexpr int kConnections = 3;
  RpcClient clients[kConnections];
  for (RpcClient& client : clients) Connect(client);
  std::vector<int32_t> threads;
  for (RpcClient& client : clients) {
    threads.push_back(CallThread(client));
    ASSERT_GT(threads.back(), 0) << host_.Log();
  }
  for (int round = 0; round < 5; ++round) {
    for (int c = 0; c < kConnections; ++c) EXPECT_EQ(CallThread(clients[c]), threads[c]) << "connection " << c;
  }
  EXPECT_NE(threads[0], threads[1]);
  EXPECT_NE(threads[0], threads[2]);
  EXPECT_NE(threads[1], threads[2]);
}

TEST_F(HostIoThreadsTest, EveryConnectionGetsItsRefusalsInTheOrderItSentThem) {
  StartHost({"--io-threads", "4"});
  constexpr int kConnections = 24;
  constexpr int kRecords = 64;
  std::vector<std::unique_ptr<RawConnection>> connections;
  for (int i = 0; i < kConnections; ++i) {
    connections.push_back(std::make_unique<RawConnection>());
    ASSERT_TRUE(connections.back()->Connect(SocketPath()));
  }
  // All connections send at once, every record before reading any answer:
  // the host's own answers (no such handler, -1; a kind that is no request,
  // -2) leave from the connection's I/O thread in the order the records came.
  std::vector<std::thread> senders;
  std::atomic<int> failures{0};
  for (int c = 0; c < kConnections; ++c) {
    senders.emplace_back([&, c] {
      RawConnection& raw = *connections[c];
      for (int i = 1; i <= kRecords; ++i) {
        const bool bad = i % 3 == 0;
        const std::string name = "no_such_handler_" + std::to_string(c);
        if (raw.SendCall(i, 0, name, {}, bad ? rpc::kRpcEvent : rpc::kRpcCall) != 0) ++failures;
      }
      for (int i = 1; i <= kRecords; ++i) {
        RawConnection::Answer answer = raw.Receive();
        const int32_t expected = i % 3 == 0 ? rpc::kRpcMalformed : rpc::kRpcNoHandler;
        if (!answer.readable || answer.record.callId != static_cast<uint64_t>(i) || answer.record.code != expected) {
          ++failures;
          return;
        }
      }
      // The connection is served as before.
      UniqueFd region = MakeRegion("after");
      if (raw.SendCall(kRecords + 1, kEcho, kTestHandlerName, {region.get()}) != 0) ++failures;
      RawConnection::Answer echoed = raw.Receive();
      if (!echoed.readable || echoed.record.code != 0 || echoed.fds.size() != 1 ||
          RegionText(echoed.fds[0].get()) != "after") {
        ++failures;
      }
    });
  }
  for (std::thread& sender : senders) sender.join();
  EXPECT_EQ(failures.load(), 0);
}

TEST_F(HostIoThreadsTest, DeathFollowsTheLastCallOnAnyOfTheClientsConnections) {
  // The gate and the list of the dead are one handler's, which an observer
  // process shares only with a host that runs the handler itself (isolated,
  // host_isolation_test.cpp follows a killed client's last call).
  if (HostIsolated()) GTEST_SKIP() << "the observer's handler is not this client's";
  // Which of the process's two connections carries the call still running
  // when both have closed: the first one served or the second.
  for (int busy : {0, 1}) {
    SCOPED_TRACE("the call runs on connection " + std::to_string(busy));
    StartHost({"--io-threads", "2"});
    // Another process watches; its connection is the first, so the two of
    // this process go to the two threads (each new connection goes to the
    // thread that serves the fewest).
    ChildClient observer;
    ASSERT_TRUE(observer.Start());
    ASSERT_EQ(observer.Command("connect " + SocketPath()), "ok");
    const std::string self = std::to_string(getpid());
    RpcClient connections[2];
    for (RpcClient& client : connections) {
      Connect(client);
      ASSERT_EQ(Echo(client, "served"), "served");
    }
    UniqueFd entry = EntryRegion();
    std::thread gated([&] {
      // Answered after this side has closed: the call fails here.
      connections[busy].Call(kTestHandlerName, kWaitGate, {View(entry, 8)}).status().IgnoreError();
    });
    // The call is in the handler, so the host has taken it and its ticket
    // holds the connection. (A count of calls in flight would not tell: an
    // answered call leaves the count only after its answer has gone out, so
    // the last echo's could stand in for a gated call not yet sent, which
    // the close below would then stop from ever being sent.)
    ASSERT_TRUE(WaitUntil([&] { return Entered(entry); })) << host_.Log();
    connections[1 - busy].Close();
    ASSERT_TRUE(host_.LogHas("connection of pid " + self + " closed, 1 left", std::chrono::seconds(30)));
    connections[busy].Close();
    gated.join();
    // Both connections are closed; the call holds one of them.
    usleep(300 * 1000);
    EXPECT_FALSE(host_.LogHas("client gone: pid " + self));
    EXPECT_EQ(observer.Command("dead").find(self + ","), std::string::npos);
    ASSERT_EQ(observer.Command("open-gate"), "0");
    ASSERT_TRUE(host_.LogHas("client gone: pid " + self, std::chrono::seconds(30)));
    EXPECT_TRUE(WaitUntil([&] { return observer.Command("dead").find(self + ",") != std::string::npos; }));
    observer.Command("exit", std::chrono::milliseconds(100));
    observer.Wait();
    host_.Stop();
  }
}

}  // namespace
}  // namespace test
}  // namespace krel
