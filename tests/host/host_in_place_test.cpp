// Calls that run in place on the I/O thread that read them: a call that
// runs long there does not hold up the other connections of that thread
// (its standby takes them over, and the role goes back and forth as often as
// it has to), a second long call meanwhile goes to a worker, and a
// connection that pipelines records across such a take-over gets every
// answer exactly once, the host's own refusals in the order it sent them.
// One I/O thread, so that every connection shares it.
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "host_fixture.h"

namespace krel {
namespace test {
namespace {

using rpc::RpcClient;
using rpc::RpcReply;

class HostInPlaceTest : public HostTest {
 protected:
  static int32_t Code(RpcClient& client, int32_t command) {
    StatusOr<RpcReply> reply = client.Call(kTestHandlerName, command, {});
    return reply.ok() ? reply->code : -100;
  }
  // A call that waits on the gate, telling `entry` once it is in the handler.
  static int32_t GatedCode(RpcClient& client, const UniqueFd& entry) {
    StatusOr<RpcReply> reply = client.Call(kTestHandlerName, kWaitGate, {View(entry, 8)});
    return reply.ok() ? reply->code : -100;
  }
};

TEST_F(HostInPlaceTest, LongCallsDoNotHoldUpTheOtherConnectionsOfTheirThread) {
  StartHost({"--io-threads", "1"});
  RpcClient first, second, other;
  Connect(first);
  Connect(second);
  Connect(other);
  for (RpcClient* client : {&first, &second, &other}) ASSERT_EQ(Echo(*client, "ready"), "ready");
  // Several rounds: after each the thread that ran the long call serves as
  // the standby of the one that took over.
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    int32_t firstCode = -100;
    int32_t secondCode = -100;
    // In the handler, so the host has taken it (a count of calls in flight
    // would not tell: an answered call leaves it only after its answer).
    UniqueFd firstEntry = EntryRegion();
    std::thread firstCall([&] { firstCode = GatedCode(first, firstEntry); });
    ASSERT_TRUE(WaitUntil([&] { return Entered(firstEntry); })) << host_.Log();
    for (int i = 0; i < 50; ++i) {
      const std::string text = "while one waits " + std::to_string(i);
      ASSERT_EQ(Echo(other, text), text);
    }
    // One more long call while the first still holds a thread.
    UniqueFd secondEntry = EntryRegion();
    std::thread secondCall([&] { secondCode = GatedCode(second, secondEntry); });
    ASSERT_TRUE(WaitUntil([&] { return Entered(secondEntry); })) << host_.Log();
    for (int i = 0; i < 50; ++i) {
      const std::string text = "while two wait " + std::to_string(i);
      ASSERT_EQ(Echo(other, text), text);
    }
    ASSERT_EQ(Code(other, kOpenGate), 0);
    firstCall.join();
    secondCall.join();
    EXPECT_EQ(firstCode, 0);
    EXPECT_EQ(secondCode, 0);
    ASSERT_EQ(Code(other, kCloseGate), 0);
    // Every connection is served as before.
    for (RpcClient* client : {&first, &second, &other}) ASSERT_EQ(Echo(*client, "after"), "after");
  }
}

TEST_F(HostInPlaceTest, PipelinedRecordsAcrossATakeOverAreEachAnsweredOnce) {
  StartHost({"--io-threads", "1"});
  RpcClient gate;
  Connect(gate);
  ASSERT_EQ(Code(gate, kCloseGate), 0);
  RawConnection raw;
  ASSERT_TRUE(raw.Connect(SocketPath()));
  // A long call first, alone, so that it runs in place; once the host has
  // it, calls and refused records behind it, all sent before any answer is
  // read: the thread that took over reads them.
  constexpr uint64_t kLong = 1;
  constexpr int kRecords = 40;
  UniqueFd entry = EntryRegion();
  ASSERT_EQ(raw.SendCall(kLong, kWaitGate, kTestHandlerName, {entry.get()}), 0);
  ASSERT_TRUE(WaitUntil([&] { return Entered(entry); })) << host_.Log();
  for (int i = 0; i < kRecords; ++i) {
    const uint64_t id = kLong + 1 + static_cast<uint64_t>(i);
    if (i % 2 == 0) {
      ASSERT_EQ(raw.SendCall(id, kFail, kTestHandlerName), 0);
    } else {
      ASSERT_EQ(raw.SendCall(id, 0, "no_such_handler"), 0);
    }
  }
  std::map<uint64_t, int32_t> answered;
  uint64_t lastRefused = 0;
  for (int i = 0; i < kRecords; ++i) {
    RawConnection::Answer answer = raw.Receive();
    ASSERT_TRUE(answer.readable) << host_.Log();
    const uint64_t id = answer.record.callId;
    ASSERT_NE(id, kLong) << "the long call was answered before its gate opened";
    EXPECT_TRUE(answered.emplace(id, answer.record.code).second) << "call " << id << " answered twice";
    if (answer.record.code == rpc::kRpcNoHandler) {
      EXPECT_GT(id, lastRefused) << "refusals out of order";
      lastRefused = id;
    }
  }
  for (int i = 0; i < kRecords; ++i) {
    const uint64_t id = kLong + 1 + static_cast<uint64_t>(i);
    ASSERT_EQ(answered.count(id), 1U) << "call " << id << " not answered";
    EXPECT_EQ(answered[id], i % 2 == 0 ? 7 : rpc::kRpcNoHandler) << "call " << id;
  }
  ASSERT_EQ(Code(gate, kOpenGate), 0);
  RawConnection::Answer last = raw.Receive();
  ASSERT_TRUE(last.readable);
  EXPECT_EQ(last.record.callId, kLong);
  EXPECT_EQ(last.record.code, 0);
  // Nothing more comes, and the connection is served as before.
  EXPECT_TRUE(raw.Receive(std::chrono::milliseconds(200)).timedOut);
  UniqueFd region = MakeRegion("after");
  ASSERT_EQ(raw.SendCall(100, kEcho, kTestHandlerName, {region.get()}), 0);
  RawConnection::Answer echoed = raw.Receive();
  ASSERT_TRUE(echoed.readable);
  EXPECT_EQ(echoed.record.callId, 100U);
  ASSERT_EQ(echoed.fds.size(), 1U);
  EXPECT_EQ(RegionText(echoed.fds[0].get()), "after");
}

}  // namespace
}  // namespace test
}  // namespace krel
