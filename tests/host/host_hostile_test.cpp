// Records that no RpcClient would send, from raw sockets: each is answered
// or dropped as the protocol says, every descriptor that came with it is
// closed, and the host keeps serving.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <set>
#include <thread>

#include "host_fixture.h"
#include "krel/test/os_probe.h"

namespace krel {
namespace test {
namespace {

using rpc::RpcRecord;

// Sends hand-built records over raw connections to a running host and checks the kind, call id,
// code and name of what comes back. Descriptors go along as copies from a CloseWitness; once the
// test has dropped its own, the witness tells whether the host still holds one. ExpectServing then
// makes a valid call, so a stuck connection or a stray extra answer shows up there. The last two
// tests park calls on the gate, which keeps the in-flight bound full while further calls are
// refused.
class HostHostileTest : public HostTest {
 protected:
  // A valid call on `raw` is still answered.
  void ExpectServing(RawConnection& raw, uint64_t callId) {
    // A failed ASSERT here leaves only this helper; the calling test goes on.
    ASSERT_EQ(raw.SendCall(callId, kFail, kTestHandlerName), 0);
    RawConnection::Answer answer = raw.Receive();
    ASSERT_TRUE(answer.readable);
    EXPECT_EQ(answer.record.callId, callId);
    // The host's own refusals are negative (-1, -2, -3), so 7 shows that the handler itself ran.
    EXPECT_EQ(answer.record.code, 7);
  }
};

TEST_F(HostHostileTest, MalformedRecordsAreAnsweredWithMinusTwo) {
  StartHost();
  struct Case {
    const char* what;
    RecordBytes record;
    int descriptors;    // sent with it
    size_t extraBytes;  // appended after the record
    // A malformed SET_LISTENER is answered with a LISTENER_REPLY; the other cases, even those of
    // an unknown kind, get a plain REPLY.
    uint16_t answerKind;
    // "?" stands in where the record's name length is 0 or runs past the end, so that no name can
    // be read from it.
    std::string answerName;
  };
  // Starts from a valid echo call with id 77 and lets the case change it, so the refusal can be
  // pinned on that one change.
  auto with = [](auto change) {
    RecordBytes record;
    record.callId = 77;
    record.code = kEcho;
    change(record);
    return record;
  };
  const Case cases[] = {
      {"bad magic", with([](RecordBytes& r) { r.magic = 0x11111111; }), 0, 0, rpc::kRpcReply, kTestHandlerName},
      {"version 2", with([](RecordBytes& r) { r.version = 2; }), 0, 0, rpc::kRpcReply, kTestHandlerName},
      {"kind 9", with([](RecordBytes& r) { r.kind = 9; }), 0, 0, rpc::kRpcReply, kTestHandlerName},
      {"a REPLY sent to the host", with([](RecordBytes& r) { r.kind = rpc::kRpcReply; }), 0, 0, rpc::kRpcReply,
       kTestHandlerName},
      {"an EVENT sent to the host", with([](RecordBytes& r) { r.kind = rpc::kRpcEvent; }), 0, 0, rpc::kRpcReply,
       kTestHandlerName},
      {"flags set", with([](RecordBytes& r) { r.flags = 0x80000000u; }), 1, 0, rpc::kRpcReply, kTestHandlerName},
      {"flags set on SET_LISTENER", with([](RecordBytes& r) {
         r.kind = rpc::kRpcSetListener;
         r.flags = 1;
       }),
       0, 0, rpc::kRpcListenerReply, kTestHandlerName},
      {"name length 0", with([](RecordBytes& r) { r.nameLength = 0; }), 0, 0, rpc::kRpcReply, "?"},
      {"name length past the end", with([](RecordBytes& r) { r.nameLength = 255; }), 0, 0, rpc::kRpcReply, "?"},
      {"254 handles declared", with([](RecordBytes& r) { r.handleCount = 254; }), 0, 0, rpc::kRpcReply,
       kTestHandlerName},
      {"sizes missing", with([](RecordBytes& r) { r.handleCount = 2; }), 2, 0, rpc::kRpcReply, kTestHandlerName},
      {"trailing bytes", with([](RecordBytes&) {}), 0, 3, rpc::kRpcReply, kTestHandlerName},
      {"2 declared, none sent", with([](RecordBytes& r) {
         r.sizes = {1, 1};
       }),
       0, 0, rpc::kRpcReply, kTestHandlerName},
      {"none declared, 1 sent", with([](RecordBytes&) {}), 1, 0, rpc::kRpcReply, kTestHandlerName},
      {"3 declared, 5 sent", with([](RecordBytes& r) {
         // All five descriptors have to be closed, the two beyond the declared three included.
         r.sizes = {1, 1, 1};
       }),
       5, 0, rpc::kRpcReply, kTestHandlerName},
      {"longer than 65536 bytes", with([](RecordBytes& r) { r.sizes = {1}; }), 1, 70000, rpc::kRpcReply,
       kTestHandlerName},
  };
  RawConnection raw;
  ASSERT_TRUE(raw.Connect(SocketPath()));
  uint64_t nextId = 1000;
  for (const Case& c : cases) {
    CloseWitness witness;
    std::vector<UniqueFd> fds = witness.Copies(c.descriptors);
    std::vector<uint8_t> bytes = c.record.Build();
    // Zero bytes after a complete record: 3 make it too long for its own counts, 70000 take it
    // past the 65536 limit.
    bytes.insert(bytes.end(), c.extraBytes, 0);
    ASSERT_EQ(raw.Send(bytes, RawFds(fds)), 0) << c.what;
    // The test's own copies must go first, or the witness would still see them open and AllClosed
    // could not hold.
    fds.clear();
    RawConnection::Answer answer = raw.Receive();
    ASSERT_TRUE(answer.readable) << c.what;
    EXPECT_EQ(answer.record.kind, c.answerKind) << c.what;
    // The id comes back even when the magic or the version is wrong, so the sender can match the
    // refusal to its call.
    EXPECT_EQ(answer.record.callId, 77u) << c.what;
    EXPECT_EQ(answer.record.code, rpc::kRpcMalformed) << c.what;
    EXPECT_EQ(answer.record.name, c.answerName) << c.what;
    EXPECT_TRUE(answer.record.sizes.empty() && answer.fds.empty()) << c.what;
    EXPECT_TRUE(witness.AllClosed()) << c.what << ": the host kept a descriptor";
    // Ids count up from 1000, apart from the 77 of the refused records: a second answer to one of
    // those would be read here and fail the id check.
    ExpectServing(raw, nextId++);
  }
  EXPECT_TRUE(host_.LogHas("refused record from pid " + std::to_string(getpid()) + ": bad magic"));
}

TEST_F(HostHostileTest, RecordWithoutAHeaderClosesTheConnection) {
  StartHost();
  // Each length needs a connection of its own, because the host closes it. Length 0 is a record
  // without bytes that still carries two descriptors.
  for (size_t length : {size_t{0}, size_t{1}, size_t{27}}) {
    RawConnection raw;
    ASSERT_TRUE(raw.Connect(SocketPath()));
    CloseWitness witness;
    std::vector<UniqueFd> fds = witness.Copies(2);
    std::vector<uint8_t> bytes = RecordBytes().Build();
    // Cuts a valid record short, so only its length is wrong.
    bytes.resize(length);
    ASSERT_EQ(raw.Send(bytes, RawFds(fds)), 0);
    fds.clear();
    RawConnection::Answer answer = raw.Receive();
    EXPECT_TRUE(answer.eof) << length << " bytes";
    EXPECT_TRUE(witness.AllClosed()) << length << " bytes";
  }
  // The connections above are gone, so a new one has to show that the host outlived them.
  RawConnection fresh;
  ASSERT_TRUE(fresh.Connect(SocketPath()));
  ExpectServing(fresh, 1);
}

TEST_F(HostHostileTest, ZeroAndTheMostDescriptors) {
  StartHost();
  RawConnection raw;
  ASSERT_TRUE(raw.Connect(SocketPath()));
  ASSERT_EQ(raw.SendCall(1, kEcho, kTestHandlerName), 0);
  RawConnection::Answer none = raw.Receive();
  ASSERT_TRUE(none.readable);
  EXPECT_EQ(none.record.code, 0);
  EXPECT_TRUE(none.fds.empty());

  std::vector<UniqueFd> regions;
  // 253 is the most descriptors Linux passes in one message. The regions hold "0" to "252", so the
  // text of the last one returned also shows that order and count were kept.
  for (int i = 0; i < 253; ++i) regions.push_back(MakeRegion(std::to_string(i)));
  ASSERT_EQ(raw.SendCall(2, kEcho, kTestHandlerName, RawFds(regions)), 0);
  RawConnection::Answer most = raw.Receive();
  ASSERT_TRUE(most.readable);
  EXPECT_EQ(most.record.code, 0);
  ASSERT_EQ(most.fds.size(), 253u);
  EXPECT_EQ(RegionText(most.fds[252].get()), "252");

  // One more is refused by the kernel before it reaches the host.
  regions.push_back(MakeRegion("253"));
  // Nothing of call 3 was sent, so the next answer on this connection must be the one to call 4.
  EXPECT_EQ(raw.SendCall(3, kEcho, kTestHandlerName, RawFds(regions)), -EINVAL);
  ExpectServing(raw, 4);
}

TEST_F(HostHostileTest, DescriptorsLostOnTheWayInAreRefused) {
  // With few descriptors left, the kernel delivers only some of a record's
  // descriptors (MSG_CTRUNC). The host closes those and refuses the record.
  StartHost({}, 64);
  RawConnection raw;
  ASSERT_TRUE(raw.Connect(SocketPath()));
  CloseWitness witness;
  std::vector<UniqueFd> fds = witness.Copies(120);
  RecordBytes record;
  record.callId = 5;
  // 120 sizes for 120 descriptors: the record itself is well formed, and only the loss on the way
  // in can get it refused.
  record.sizes.assign(120, 0);
  ASSERT_EQ(raw.Send(record.Build(), RawFds(fds)), 0);
  fds.clear();
  RawConnection::Answer answer = raw.Receive();
  ASSERT_TRUE(answer.readable) << "eof " << answer.eof << ", timed out " << answer.timedOut << "\n" << host_.Log();
  EXPECT_EQ(answer.record.callId, 5u);
  EXPECT_EQ(answer.record.code, rpc::kRpcMalformed);
  EXPECT_TRUE(witness.AllClosed());
  EXPECT_TRUE(host_.LogHas("control message truncated"));
  ExpectServing(raw, 6);
}

TEST_F(HostHostileTest, UnknownHandlerGetsMinusOne) {
  StartHost();
  RawConnection raw;
  ASSERT_TRUE(raw.Connect(SocketPath()));
  for (uint16_t kind : {rpc::kRpcCall, rpc::kRpcSetListener}) {
    CloseWitness witness;
    std::vector<UniqueFd> fds = witness.Copies(1);
    RecordBytes record;
    record.kind = kind;
    record.callId = 9;
    record.name = "engine_rpc_handle";  // not loaded in this host
    // One size for the one descriptor sent, so the record passes as well formed and fails on its
    // handler name alone: -1, not -2.
    record.sizes = {0};
    ASSERT_EQ(raw.Send(record.Build(), RawFds(fds)), 0);
    fds.clear();
    RawConnection::Answer answer = raw.Receive();
    ASSERT_TRUE(answer.readable);
    EXPECT_EQ(answer.record.kind, kind == rpc::kRpcCall ? rpc::kRpcReply : rpc::kRpcListenerReply);
    EXPECT_EQ(answer.record.code, rpc::kRpcNoHandler);
    EXPECT_EQ(answer.record.name, "engine_rpc_handle");
    EXPECT_TRUE(witness.AllClosed());
  }
  ExpectServing(raw, 10);
}

TEST_F(HostHostileTest, CallsPastTheInFlightBoundGetMinusThree) {
  // The client's share of the shared host's threads (--max-client-calls)
  // holds its four waiting calls and the one that opens the gate.
  StartHost({"--max-calls", "4", "--max-client-calls", "8"});
  RawConnection raw;
  ASSERT_TRUE(raw.Connect(SocketPath()));
  // These four fill --max-calls and stay in flight until the gate opens.
  for (uint64_t id = 1; id <= 4; ++id) ASSERT_EQ(raw.SendCall(id, kWaitGate, kTestHandlerName), 0);
  for (uint64_t id = 5; id <= 24; ++id) ASSERT_EQ(raw.SendCall(id, kFail, kTestHandlerName), 0);
  // The refusals for 5 to 24 come back in sending order while 1 to 4 still wait; an early answer
  // to a waiting call would break the id check.
  for (uint64_t id = 5; id <= 24; ++id) {
    RawConnection::Answer answer = raw.Receive();
    ASSERT_TRUE(answer.readable);
    EXPECT_EQ(answer.record.callId, id);
    EXPECT_EQ(answer.record.code, rpc::kRpcTooManyCalls);
  }
  // The bound is per connection: another one is served meanwhile.
  RawConnection other;
  ASSERT_TRUE(other.Connect(SocketPath()));
  ASSERT_EQ(other.SendCall(1, kOpenGate, kTestHandlerName), 0);
  ASSERT_EQ(other.Receive().record.code, 0);
  // The four calls are released together and may be answered in any order, so their ids are
  // collected in a set. A duplicate would leave it short of four.
  std::set<uint64_t> released;
  for (int i = 0; i < 4; ++i) {
    RawConnection::Answer answer = raw.Receive();
    ASSERT_TRUE(answer.readable);
    EXPECT_EQ(answer.record.code, 0);
    released.insert(answer.record.callId);
  }
  EXPECT_EQ(released, (std::set<uint64_t>{1, 2, 3, 4}));
  // The same kind of call that was refused above now runs, since the waiting calls have been
  // answered.
  ExpectServing(raw, 25);
}

TEST_F(HostHostileTest, FloodFromAClientThatDoesNotReadStallsOnlyThatClient) {
  StartHost({"--max-calls", "2"});
  RawConnection flood;
  ASSERT_TRUE(flood.Connect(SocketPath()));
  // Two waiting calls fill the bound of 2, so each kFail call of the flood is refused.
  ASSERT_EQ(flood.SendCall(1, kWaitGate, kTestHandlerName), 0);
  ASSERT_EQ(flood.SendCall(2, kWaitGate, kTestHandlerName), 0);
  // Far more refusals than fit into the socket buffers: the host must stop
  // reading this client instead of waiting for it.
  constexpr uint64_t kFlood = 3000;
  // Set only after all 3000 sends succeeded; a failed send returns early and leaves it false.
  std::atomic<bool> sent{false};
  // Sending needs its own thread: once the host stops reading, SendCall can block until answers
  // are drained, which the main thread does further down.
  std::thread sender([&] {
    for (uint64_t id = 3; id < 3 + kFlood; ++id) {
      if (flood.SendCall(id, kFail, kTestHandlerName) != 0) return;
    }
    sent.store(true);
  });
  // Meanwhile the host serves everybody else.
  rpc::RpcClient client;
  Connect(client);
  for (int i = 0; i < 20; ++i) ASSERT_EQ(Echo(client, "other " + std::to_string(i)), "other " + std::to_string(i));

  uint64_t refused = 0;
  // Reading the refusals makes room in the socket buffers, which lets the host read on and the
  // sender finish.
  while (refused < kFlood) {
    RawConnection::Answer answer = flood.Receive();
    ASSERT_TRUE(answer.readable) << "after " << refused << " answers";
    ASSERT_EQ(answer.record.code, rpc::kRpcTooManyCalls);
    ++refused;
  }
  // Joining before the drain could wait forever on a sender blocked in SendCall.
  sender.join();
  EXPECT_TRUE(sent.load());
  // The gate is opened from the other client, as a call on the flooding connection would itself be
  // refused.
  ASSERT_TRUE(rpc::Succeeded(client.Call(kTestHandlerName, kOpenGate, {})));
  for (int i = 0; i < 2; ++i) EXPECT_EQ(flood.Receive().record.code, 0);
  // The flood used ids 3 to 3002, so 3010 cannot be mistaken for one of them.
  ExpectServing(flood, kFlood + 10);
}

}  // namespace
}  // namespace test
}  // namespace krel
