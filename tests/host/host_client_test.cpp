// RpcClient against a real krel-host serving the test handler: calls from
// many threads, results, listeners and events, timeouts, a host that goes.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "host_fixture.h"
#include "krel/rpc/rpc_socket.h"
#include "krel/test/os_probe.h"

namespace krel {
namespace test {
namespace {

using rpc::ReceivedHandle;
using rpc::RpcClient;
using rpc::RpcHandle;
using rpc::RpcReply;

// Each test starts its own host and drives it through an RpcClient, or through a RawConnection
// where the order of answers matters. Regions carry the arguments as raw integers or text, and the
// handler's commands decide what happens next: block at a gate, sleep, emit an event. Two kinds of
// failure are kept apart throughout: a StatusOr that is not ok means the call brought no answer,
// while an ok one may still carry a nonzero code from the handler or the host.
class HostClientTest : public HostTest {};

TEST_F(HostClientTest, ManyThreadsShareOneClient) {
  StartHost();
  RpcClient client;
  Connect(client);
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  // 16 threads make 100 calls each, and each of the 1600 texts is unique, so an answer handed to
  // the wrong caller shows up as a mismatch. The threads only count; the check waits until they
  // are joined.
  for (int t = 0; t < 16; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 100; ++i) {
        const std::string text = "thread " + std::to_string(t) + " call " + std::to_string(i);
        if (Echo(client, text) != text) wrong.fetch_add(1);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST_F(HostClientTest, CallsOfOneConnectionRunAtOnce) {
  StartHost();
  RpcClient client;
  Connect(client);
  // Each call returns 0 only once all four are inside the handler together.
  std::vector<std::thread> threads;
  std::atomic<int> passed{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      // The region holds the raw four bytes of n, the number of calls the barrier waits for. If
      // the calls of a connection ran one after another, the first would wait for three that
      // cannot get in.
      uint32_t n = 4;
      UniqueFd region = MakeRegion(std::string(reinterpret_cast<const char*>(&n), sizeof(n)));
      if (rpc::Succeeded(client.Call(kTestHandlerName, kBarrier, {View(region, 4)}))) passed.fetch_add(1);
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(passed.load(), 4);
}

TEST_F(HostClientTest, AnswersComeAsCallsFinish) {
  StartHost();
  RawConnection raw;
  ASSERT_TRUE(raw.Connect(SocketPath()));
  // The raw connection sends without waiting for answers and picks the call ids itself. Call 1
  // blocks at the gate and call 2 fails at once with 7, so the first answer has to be that of call
  // 2 although it was sent second.
  ASSERT_EQ(raw.SendCall(1, kWaitGate, kTestHandlerName), 0);
  ASSERT_EQ(raw.SendCall(2, kFail, kTestHandlerName), 0);
  RawConnection::Answer first = raw.Receive();
  ASSERT_TRUE(first.readable);
  EXPECT_EQ(first.record.callId, 2u);
  EXPECT_EQ(first.record.code, 7);
  ASSERT_EQ(raw.SendCall(3, kOpenGate, kTestHandlerName), 0);
  // Once call 3 opens the gate, calls 1 and 3 may finish in either order, so their ids go into a
  // set. An id answered twice would leave the set one short and fail the comparison.
  std::set<uint64_t> rest;
  for (int i = 0; i < 2; ++i) {
    RawConnection::Answer answer = raw.Receive();
    ASSERT_TRUE(answer.readable);
    EXPECT_EQ(answer.record.kind, rpc::kRpcReply);
    EXPECT_EQ(answer.record.code, 0);
    EXPECT_EQ(answer.record.name, kTestHandlerName);
    rest.insert(answer.record.callId);
  }
  EXPECT_EQ(rest, (std::set<uint64_t>{1, 3}));
}

TEST_F(HostClientTest, ResultsOfHandlersAndOfTheHost) {
  StartHost();
  RpcClient client;
  Connect(client);
  struct Case {
    const char* what;
    const char* handler;
    int32_t command;
    int32_t code;
  };
  const Case cases[] = {
      {"handler failure is passed on", kTestHandlerName, kFail, 7},
      {"unknown command of the handler", kTestHandlerName, 12345, 99},
      {"no handler of that name", "no_such_handler", kEcho, rpc::kRpcNoHandler},
      {"a handler that throws fails the call, not the host", kTestHandlerName, kThrow, 1},
      {"reply handles that cannot travel", kTestHandlerName, kBadOutputs, rpc::kRpcMalformed},
  };
  for (const Case& c : cases) {
    // Failures of the handler and of the host both have to arrive as codes in an answered reply,
    // so the status must be ok in every case. A case without a reply has no code to read and is
    // skipped, and the rest still run.
    StatusOr<RpcReply> result = client.Call(c.handler, c.command, {});
    EXPECT_TRUE(result.ok()) << c.what << ": " << result.status().ToString();
    if (!result.ok()) continue;
    EXPECT_EQ(result->code, c.code) << c.what;
    EXPECT_TRUE(result->handles.empty()) << c.what;
  }
  EXPECT_EQ(Echo(client, "still serving"), "still serving");
  // This line in the log stems from the kThrow case: the exception is logged and answered 1, and
  // the echo just before shows that the host survived it.
  EXPECT_TRUE(host_.LogHas("threw from Execute"));
}

TEST_F(HostClientTest, RegionsTravelBothWays) {
  StartHost();
  RpcClient client;
  Connect(client);
  // 253 regions each way: the most one record carries.
  std::vector<UniqueFd> regions;
  std::vector<RpcHandle> inputs;
  // The texts differ in length, from 8 bytes for "region 0" to 10 for "region 252", so comparing
  // sizes further down shows that each region kept its own size and its place in the order.
  for (int i = 0; i < 253; ++i) {
    regions.push_back(MakeRegion("region " + std::to_string(i)));
    inputs.push_back(View(regions.back(), ("region " + std::to_string(i)).size()));
  }
  StatusOr<RpcReply> echoed = client.Call(kTestHandlerName, kEcho, inputs);
  ASSERT_TRUE(rpc::Succeeded(echoed));
  std::vector<ReceivedHandle>& outputs = echoed->handles;
  ASSERT_EQ(outputs.size(), 253u);
  for (int i = 0; i < 253; ++i) {
    EXPECT_EQ(RegionText(outputs[i].fd.get()), "region " + std::to_string(i));
    EXPECT_EQ(outputs[i].size, inputs[i].size);
    int flags = fcntl(outputs[i].fd.get(), F_GETFD);
    // The test for flags >= 0 matters: a failed fcntl returns -1, which has all bits set and would
    // pass the FD_CLOEXEC test by itself.
    EXPECT_TRUE(flags >= 0 && (flags & FD_CLOEXEC) != 0) << "received descriptors are close-on-exec";
  }
  // The host hands every reply region to DestroyFd once it has been sent.
  EXPECT_TRUE(WaitUntil([&] { return rpc::Succeeded(client.Call(kTestHandlerName, kLiveOutputs, {})); }));
  // And the handler sees the client's regions as close-on-exec descriptors.
  EXPECT_TRUE(rpc::Succeeded(client.Call(kTestHandlerName, kCheckCloexec, {inputs[0], inputs[1]})));
}

TEST_F(HostClientTest, ClientRefusesWhatCannotBeSent) {
  RpcClient client;
  EXPECT_EQ(client.Call(kTestHandlerName, kEcho, {}).status().ToString(), "host unreachable: not connected");
  EXPECT_EQ(client.Connect(SocketPath()).ToString(),
            "host unreachable: could not connect to the host: No such file or directory; is krel-host running? "
            "(socket " +
                SocketPath() + ")");  // nobody listens yet
  StartHost();
  Connect(client);
  EXPECT_EQ(client.Connect(SocketPath()).code(), StatusCode::kFailedPrecondition);  // already connected
  EXPECT_EQ(client.Call("", kEcho, {}).status().code(), StatusCode::kInvalidArgument);
  EXPECT_EQ(client.Call(std::string(256, 'h'), kEcho, {}).status().code(), StatusCode::kInvalidArgument);
  // 254 handles are one more than the 253 a record carries. Descriptor 0 is not negative, which
  // keeps this case apart from the next one, where a single handle has descriptor -1.
  EXPECT_EQ(client.Call(kTestHandlerName, kEcho, std::vector<RpcHandle>(254, RpcHandle{0, 0})).status().code(),
            StatusCode::kInvalidArgument);
  EXPECT_EQ(client.Call(kTestHandlerName, kEcho, {RpcHandle{-1, 4}}).status().code(), StatusCode::kInvalidArgument);
  // The refusals above must leave the connection usable, which this echo over the same client
  // shows.
  EXPECT_EQ(Echo(client, "fine"), "fine");
  client.Close();
  EXPECT_EQ(client.Call(kTestHandlerName, kEcho, {}).status().ToString(), "host unreachable: not connected");
  Connect(client);  // a closed client connects again
  EXPECT_EQ(Echo(client, "again"), "again");
}

TEST_F(HostClientTest, ListenerReceivesEvents) {
  StartHost();
  RpcClient client;
  Connect(client);
  std::mutex mutex;
  std::condition_variable arrived;
  std::vector<std::pair<int32_t, std::string>> events;
  StatusOr<int32_t> set =
      client.SetListener(kTestHandlerName, {}, [&](int32_t code, std::vector<ReceivedHandle>& handles) {
        std::lock_guard<std::mutex> lock(mutex);
        // The region is read inside the callback and only its text is kept. An event without
        // regions is recorded as "-", so it cannot be mistaken for one with an empty region.
        events.emplace_back(code, handles.empty() ? std::string("-") : RegionText(handles[0].fd.get()));
        arrived.notify_all();
      });
  ASSERT_TRUE(rpc::Succeeded(set)) << set.status().ToString() << " " << set.value_or(0);

  int32_t code = 42;
  UniqueFd codeRegion = MakeRegion(std::string(reinterpret_cast<const char*>(&code), sizeof(code)));
  UniqueFd payload = MakeRegion("payload");
  // The first region gives the code of the event and the second travels on as its payload, so the
  // listener should see 42 with "payload".
  EXPECT_TRUE(rpc::Succeeded(client.Call(kTestHandlerName, kEmit, {View(codeRegion, 4), View(payload, 7)})));
  std::unique_lock<std::mutex> lock(mutex);
  // The predicate is checked before the first wait, so an event that came before this thread took
  // the lock is not missed.
  ASSERT_TRUE(arrived.wait_for(lock, std::chrono::seconds(30), [&] { return !events.empty(); }));
  EXPECT_EQ(events[0], std::make_pair(42, std::string("payload")));
}

TEST_F(HostClientTest, EventsKeepTheirOrderWhicheverThreadReadsThem) {
  StartHost();
  RpcClient client, other;
  Connect(client);
  Connect(other);
  std::mutex mutex;
  std::condition_variable arrived;
  std::vector<int32_t> codes;
  ASSERT_TRUE(rpc::Succeeded(client.SetListener(kTestHandlerName, {}, [&](int32_t code, std::vector<ReceivedHandle>&) {
    std::lock_guard<std::mutex> lock(mutex);
    codes.push_back(code);
    arrived.notify_all();
  })));
  constexpr int kEach = 300;
  // Events caused by the client's own calls come while a call waits, and the
  // calling thread reads them; those sent from the other connection (same
  // process, so through the same listener) come also while no call waits,
  // and the client's receiving thread reads them.
  std::thread emitter([&] {
    for (int32_t i = 1; i <= kEach; ++i) {
      // The handler takes two integers here: the pid whose listener is meant, then the code. Codes
      // from this connection run from 100001 to 100300 and the client's own from 1 to 300, so the
      // range tells the sender.
      int32_t target[2] = {getpid(), 100000 + i};
      UniqueFd region = MakeRegion(std::string(reinterpret_cast<const char*>(target), sizeof(target)));
      // The result is ignored on purpose: an event that was not delivered keeps the count below
      // 600, and the wait at the end fails.
      other.Call(kTestHandlerName, kEmitTo, {View(region, 8)}).status().IgnoreError();
      // Six pauses of 10 ms, after 50, 100 and so on up to 300, stretch this thread's run and give
      // its events a chance to arrive between or after the client's own calls.
      if (i % 50 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  for (int32_t i = 1; i <= kEach; ++i) {
    UniqueFd region = MakeRegion(std::string(reinterpret_cast<const char*>(&i), sizeof(i)));
    ASSERT_TRUE(rpc::Succeeded(client.Call(kTestHandlerName, kEmit, {View(region, 4)})));
  }
  emitter.join();
  std::unique_lock<std::mutex> lock(mutex);
  ASSERT_TRUE(arrived.wait_for(lock, std::chrono::seconds(30), [&] { return codes.size() == 2 * kEach; }))
      << codes.size();
  int32_t lastOwn = 0, lastOther = 100000;
  for (int32_t code : codes) {
    // The two series may interleave freely, but each must rise by one. With 1, 100001, 2 the
    // middle code is compared with lastOther (100000) and the 2 with lastOwn (1). A lost, doubled
    // or swapped event breaks its series. The reference makes the assignment below update the
    // right counter.
    int32_t& last = code > 100000 ? lastOther : lastOwn;
    EXPECT_EQ(code, last + 1);
    last = code;
  }
}

TEST_F(HostClientTest, AWaitingCallerReadsOtherCallersAnswersAndTimeoutsStillHold) {
  StartHost();
  RpcClient client;
  Connect(client);
  // The gated call waits first and may be the thread that reads the socket
  // meanwhile; the others' answers reach them all the same, and a short
  // timeout still ends a call whose answer is late.
  std::atomic<bool> gatedDone{false};
  // The caller thread overwrites this status, and it is read only after the join. gatedDone is
  // atomic because it is read while that thread still runs.
  StatusOr<RpcReply> gated = Status(StatusCode::kFailedPrecondition, "not answered yet");
  std::thread gatedCaller([&] {
    gated = client.Call(kTestHandlerName, kWaitGate, {});
    gatedDone = true;
  });
  uint32_t lateMs = 1000;
  // For kSleep the first four bytes of the region give the time in milliseconds. The region is 8
  // bytes long because the handler also marks its start in the byte at offset 4.
  UniqueFd lateRegion = MakeRegion(std::string(reinterpret_cast<const char*>(&lateMs), 4), 8);
  StatusOr<RpcReply> late =
      client.Call(kTestHandlerName, kSleep, {View(lateRegion, 8)}, std::chrono::milliseconds(100));
  EXPECT_EQ(late.status().code(), StatusCode::kTimeout);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(Echo(client, "echo " + std::to_string(i)), "echo " + std::to_string(i));
  // With the gate still shut, the first call cannot have ended, so the 20 echoes were answered
  // while it was waiting.
  EXPECT_FALSE(gatedDone.load());
  EXPECT_TRUE(rpc::Succeeded(client.Call(kTestHandlerName, kOpenGate, {})));
  gatedCaller.join();
  EXPECT_TRUE(rpc::Succeeded(gated)) << gated.status().ToString();
  EXPECT_TRUE(rpc::Succeeded(client.Call(kTestHandlerName, kCloseGate, {})));
}

TEST_F(HostClientTest, RefusedListenerIsNotKept) {
  StartHost();
  RpcClient client;
  Connect(client);
  UniqueFd a = MakeRegion("a"), b = MakeRegion("b");
  // The test handler refuses a listener that comes with two handles.
  StatusOr<int32_t> set =
      client.SetListener(kTestHandlerName, {View(a, 1), View(b, 1)}, [](int32_t, std::vector<ReceivedHandle>&) {});
  // The refusal is an answer of the handler: the call itself is ok and its value is 1. Both
  // refused attempts have to leave no listener behind, which the kEmit below confirms with code 2.
  ASSERT_TRUE(set.ok()) << set.status().ToString();
  EXPECT_EQ(*set, 1);
  EXPECT_EQ(client.SetListener("no_such_handler", {}, [](int32_t, std::vector<ReceivedHandle>&) {}).value_or(0),
            rpc::kRpcNoHandler);
  int32_t code = 1;
  UniqueFd codeRegion = MakeRegion(std::string(reinterpret_cast<const char*>(&code), sizeof(code)));
  StatusOr<RpcReply> emitted = client.Call(kTestHandlerName, kEmit, {View(codeRegion, 4)});
  ASSERT_TRUE(emitted.ok()) << emitted.status().ToString();
  EXPECT_EQ(emitted->code, 2);  // no listener
}

TEST_F(HostClientTest, ListenerOfAClosedConnectionReportsFailure) {
  StartHost();
  RpcClient first, second;
  Connect(first);
  Connect(second);
  ASSERT_TRUE(rpc::Succeeded(first.SetListener(kTestHandlerName, {}, [](int32_t, std::vector<ReceivedHandle>&) {})));
  first.Close();
  // The handler still holds the listener (the pid lives on in `second`); once
  // the host has let the connection go, its events fail.
  int32_t target[2] = {getpid(), 5};
  UniqueFd region = MakeRegion(std::string(reinterpret_cast<const char*>(target), sizeof(target)));
  // The host learns of the close in its own time, and until then an event may still be accepted.
  // The emit is therefore repeated until the handler reports code 1, a failed event, instead of
  // being tried once.
  EXPECT_TRUE(WaitUntil([&] {
    StatusOr<RpcReply> emitted = second.Call(kTestHandlerName, kEmitTo, {View(region, 8)});
    return emitted.ok() && emitted->code == 1;
  }));
}

TEST_F(HostClientTest, CallTimesOutAndTheClientCarriesOn) {
  StartHost();
  RpcClient client;
  Connect(client);
  uint32_t ms = 1000;
  UniqueFd region = MakeRegion(std::string(reinterpret_cast<const char*>(&ms), sizeof(ms)), 8);
  // The baseline is taken once the connection and the region exist, so the comparison at the end
  // counts only descriptors that the timed-out call and its late answer left open.
  const int before = CountOpenFds();
  StatusOr<RpcReply> result = client.Call(kTestHandlerName, kSleep, {View(region, 8)}, std::chrono::milliseconds(50));
  EXPECT_EQ(result.status().code(), StatusCode::kTimeout);
  EXPECT_EQ(Echo(client, "after the timeout"), "after the timeout");
  // The late answer arrives, finds nobody waiting and is dropped.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  EXPECT_EQ(Echo(client, "after the late answer"), "after the late answer");
  EXPECT_EQ(CountOpenFds(), before);
}

TEST_F(HostClientTest, HostThatDiesFailsWaitingAndLaterCalls) {
  StartHost();
  RpcClient client;
  Connect(client);
  uint32_t ms = 20000;
  UniqueFd region = MakeRegion(std::string(reinterpret_cast<const char*>(&ms), sizeof(ms)), 8);
  Status waiting;
  std::thread caller([&] { waiting = client.Call(kTestHandlerName, kSleep, {View(region, 8)}).status(); });
  // The handler sets the byte at offset 4 to 1 in the shared region once it runs. Waiting for it
  // before the kill makes sure the call is in flight; its 20 seconds of sleep mean that the death
  // of the host, not an answer, ends the wait.
  uint8_t started = 0;
  ASSERT_TRUE(WaitUntil([&] { return pread(region.get(), &started, 1, 4) == 1 && started == 1; }));
  host_.Signal(SIGKILL);
  caller.join();
  EXPECT_EQ(waiting.ToString(), "host unreachable: the host has gone");
  // A later call gets the same message as the one that was waiting. It differs from the "not
  // connected" of a client that never connected or was closed.
  EXPECT_EQ(client.Call(kTestHandlerName, kEcho, {}).status().ToString(), "host unreachable: the host has gone");
  EXPECT_FALSE(client.Connected());
}

TEST_F(HostClientTest, SeveralHandlerLibraries) {
  StartHost({"--load", TEST_HANDLER_B_PATH});
  EXPECT_TRUE(host_.LogHas("handlers [host_test, host_test_b]"));
  ChildClient child;
  ASSERT_TRUE(child.Start());
  ASSERT_EQ(child.Command("connect " + SocketPath()), "ok");
  ASSERT_EQ(child.Command("set doomed"), "0");  // isolated: its worker runs from here on
  // This connection belongs to the test process, which outlives the child, so it can ask both
  // handlers about the death afterwards.
  RpcClient client;
  Connect(client);
  UniqueFd region = MakeRegion("b");
  StatusOr<RpcReply> echoed = client.Call(kTestHandlerBName, kEcho, {View(region, 1)});
  ASSERT_TRUE(rpc::Succeeded(echoed));
  EXPECT_EQ(RegionText(echoed->handles.at(0).fd.get()), "b");
  // Each handler hears of the death.
  const pid_t pid = child.pid();
  child.Kill();
  child.Wait();
  EXPECT_TRUE(SeenDead(client, pid, kTestHandlerName));
  EXPECT_TRUE(SeenDead(client, pid, kTestHandlerBName));
}

}  // namespace
}  // namespace test
}  // namespace krel
