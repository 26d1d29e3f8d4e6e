// Answers, events and connections under clients that misbehave or race:
// a client that never reads stalls only itself and is closed once its
// backlog passes the bound, a process that reconnects at once still loses
// its state, the host's own bounds and flags, a reply past RLIMIT_FSIZE,
// and the mode the socket is created with.
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "host_fixture.h"
#include "krel/test/os_probe.h"

namespace krel {
namespace test {
namespace {

using rpc::RpcClient;
using rpc::RpcHandle;
using rpc::RpcReply;

class HostFlowTest : public HostTest {
 protected:
  // Reply regions the test handler made and DestroyFd has not taken back.
  int LiveOutputs(RpcClient& client) {
    StatusOr<RpcReply> live = client.Call(kTestHandlerName, kLiveOutputs, {});
    return live.ok() ? live->code : -1;
  }
  std::string FdList() {
    std::string list;
    const std::string dir = "/proc/" + std::to_string(host_.pid()) + "/fd/";
    for (int fd = 0; fd < 4096; ++fd) {
      char target[256];
      const ssize_t n = readlink((dir + std::to_string(fd)).c_str(), target, sizeof(target) - 1);
      if (n > 0) list += std::to_string(fd) + " -> " + std::string(target, static_cast<size_t>(n)) + "\n";
    }
    return list;
  }
  // The host's descriptors settle back to `baseline` and every reply region
  // has reached DestroyFd.
  void ExpectEverythingBack(int baseline, RpcClient& client) {
    EXPECT_TRUE(WaitUntil([&] { return LiveOutputs(client) == 0; })) << LiveOutputs(client) << " reply regions left";
    EXPECT_TRUE(WaitUntil([&] { return CountFdsOf(host_.pid()) <= baseline; }))
        << CountFdsOf(host_.pid()) << " descriptors, " << baseline << " before\n"
        << FdList();
  }
};

TEST_F(HostFlowTest, ClientThatNeverReadsAnswersStallsOnlyItselfAndIsClosed) {
  // Per table entry: the bound that closes the flooder, and the stall limit
  // that closes it if its backlog never passes that bound.
  struct Case {
    const char* what;
    std::vector<std::string> flags;
  };
  const Case cases[] = {
      // The bound closes the flooder when answers of calls still running
      // arrive behind a waiting one; when none was running as the socket
      // filled, the host just stops reading it and the stall limit acts.
      {"small backlog bound", {"--max-backlog", "1", "--reply-timeout", "5000"}},
      // A bound no backlog reaches here, so only the stall limit can close it
      // (with the default bound, which of the two acts first depends on how far
      // the host read ahead before the socket filled).
      {"unreached backlog bound, short stall limit", {"--max-backlog", "65536", "--reply-timeout", "1500"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    StartHost(c.flags);
    RpcClient bystander;
    Connect(bystander);
    ASSERT_EQ(Echo(bystander, "counted"), "counted");  // its connection is counted in the baseline
    const int baseline = CountFdsOf(host_.pid());
    ASSERT_GT(baseline, 0);

    RawConnection flood;
    ASSERT_TRUE(flood.Connect(SocketPath()));
    UniqueFd region = MakeRegion(std::string(512, 'x'));
    std::atomic<int> sent{0};
    std::thread sender([&] {
      // Calls whose answers each carry a region, far more than the socket
      // holds; the sends end once the host closes the connection.
      for (uint64_t id = 1; id <= 100000; ++id) {
        if (flood.SendCall(id, kEcho, kTestHandlerName, {region.get()}) != 0) return;
        sent.fetch_add(1);
      }
    });
    // Meanwhile everybody else is served as usual.
    for (int i = 0; i < 200; ++i) {
      ASSERT_EQ(Echo(bystander, "bystander " + std::to_string(i)), "bystander " + std::to_string(i));
    }
    sender.join();
    EXPECT_LT(sent.load(), 100000) << "the host never closed the flooder";
    EXPECT_TRUE(host_.LogHas("connection of pid " + std::to_string(getpid()) + " closed: ", std::chrono::seconds(30)));
    // What did reach the flooder ends in the end of the stream.
    bool eof = false;
    for (int i = 0; i < 100000 && !eof; ++i) {
      RawConnection::Answer answer = flood.Receive(std::chrono::seconds(30));
      ASSERT_FALSE(answer.timedOut);
      eof = answer.eof;
    }
    EXPECT_TRUE(eof);
    flood.Close();
    ExpectEverythingBack(baseline, bystander);
    EXPECT_EQ(Echo(bystander, "after"), "after");
    host_.Stop();
  }
  EXPECT_TRUE(host_.LogHas("not read for 1500 ms (--reply-timeout)"));
}

TEST_F(HostFlowTest, EventsToAListenerThatNeverReadsDoNotHoldTheSender) {
  StartHost({"--max-backlog", "64"});
  RpcClient bystander;
  Connect(bystander);
  ASSERT_EQ(Echo(bystander, "counted"), "counted");  // its connection is counted in the baseline
  const int baseline = CountFdsOf(host_.pid());
  // A listener on a connection that never reads. The handler's kEmit goes
  // to the listener of the caller's pid, which is this one's.
  RawConnection listener;
  ASSERT_TRUE(listener.Connect(SocketPath()));
  ASSERT_EQ(listener.SendCall(1, 0, kTestHandlerName, {}, rpc::kRpcSetListener), 0);
  ASSERT_EQ(listener.Receive().record.code, 0);

  UniqueFd code = MakeRegion(std::string("\x05\x00\x00\x00", 4));
  UniqueFd payload = MakeRegion(std::string(256, 'e'));
  // Every emit returns (the handler thread never waits for the reader):
  // 0 while the events are sent or queued, then the failure once the queue
  // passes its bound and the connection is closed.
  int delivered = 0;
  int result = 0;
  for (int i = 0; i < 100000 && result == 0; ++i) {
    StatusOr<RpcReply> emitted = bystander.Call(kTestHandlerName, kEmit, {View(code, 4), View(payload, 256)});
    ASSERT_TRUE(emitted.ok()) << emitted.status().ToString();
    result = emitted->code;
    if (result == 0) ++delivered;
  }
  EXPECT_EQ(result, 1);
  EXPECT_GT(delivered, 64);
  EXPECT_TRUE(host_.LogHas("answers and events wait unread (--max-backlog 64)"));
  // The events that reached the socket are there to read, then its end.
  int events = 0;
  for (;;) {
    RawConnection::Answer answer = listener.Receive(std::chrono::seconds(30));
    ASSERT_FALSE(answer.timedOut);
    if (answer.eof) break;
    EXPECT_EQ(answer.record.kind, rpc::kRpcEvent);
    EXPECT_EQ(answer.record.code, 5);
    ++events;
  }
  EXPECT_GT(events, 0);
  EXPECT_LE(events, delivered);
  listener.Close();
  ExpectEverythingBack(baseline, bystander);
}

TEST_F(HostFlowTest, AProcessThatReconnectsAtOnceLosesItsStateEveryTime) {
  StartHost();
  ChildClient child;
  ASSERT_TRUE(child.Start());
  // 300 rounds of: set a value, close, connect again at once, look for it.
  EXPECT_EQ(child.Command("relive " + SocketPath() + " 300", std::chrono::seconds(120)), "0 0");
  RpcClient observer;
  Connect(observer);
  EXPECT_EQ(Echo(observer, "alive"), "alive");
}

TEST_F(HostFlowTest, CallsPastTheDescriptorBoundAreRefusedAndTheirDescriptorsClosed) {
  StartHost({"--max-fds", "8"});
  RawConnection raw;
  ASSERT_TRUE(raw.Connect(SocketPath()));
  // Two waiting calls hold 3 descriptors each; a third would hold 9.
  CloseWitness held[2];
  std::vector<UniqueFd> copies[2];
  for (int i = 0; i < 2; ++i) {
    copies[i] = held[i].Copies(3);
    ASSERT_EQ(raw.SendCall(static_cast<uint64_t>(i + 1), kWaitGate, kTestHandlerName, RawFds(copies[i])), 0);
    copies[i].clear();
  }
  CloseWitness refused;
  std::vector<UniqueFd> third = refused.Copies(3);
  ASSERT_EQ(raw.SendCall(3, kWaitGate, kTestHandlerName, RawFds(third)), 0);
  third.clear();
  RawConnection::Answer answer = raw.Receive();
  ASSERT_TRUE(answer.readable);
  EXPECT_EQ(answer.record.callId, 3u);
  EXPECT_EQ(answer.record.code, rpc::kRpcTooManyCalls);
  EXPECT_TRUE(refused.AllClosed()) << "a refused record's descriptors are closed at once";
  EXPECT_FALSE(held[0].AllClosed(0)) << "a waiting call keeps its descriptors";
  // A call within the bound still goes through; the bound is per connection.
  CloseWitness small;
  std::vector<UniqueFd> two = small.Copies(2);
  ASSERT_EQ(raw.SendCall(4, kCheckCloexec, kTestHandlerName, RawFds(two)), 0);
  two.clear();
  answer = raw.Receive();
  ASSERT_TRUE(answer.readable);
  EXPECT_EQ(answer.record.callId, 4u);
  EXPECT_EQ(answer.record.code, 0);
  RpcClient other;
  Connect(other);
  ASSERT_TRUE(rpc::Succeeded(other.Call(kTestHandlerName, kOpenGate, {})));
  for (int i = 0; i < 2; ++i) {
    answer = raw.Receive();
    ASSERT_TRUE(answer.readable);
    EXPECT_EQ(answer.record.code, 0);
  }
  EXPECT_TRUE(held[0].AllClosed() && held[1].AllClosed());
  EXPECT_TRUE(host_.LogHas("too many descriptors held by calls in flight (--max-fds)"));
}

TEST_F(HostFlowTest, EngineServerBoundsArePassedInTheEnvironment) {
  struct Case {
    std::vector<std::string> flags;
    const char* requestBytes;
    const char* services;
    const char* loaders;
    const char* callBytes;
  };
  const Case cases[] = {
      {{}, "67108864", "4096", "64", "4294967296"},
      {{"--max-request-bytes", "1048576", "--max-services=12", "--max-loaders", "3", "--max-call-bytes=65536"},
       "1048576",
       "12",
       "3",
       "65536"},
  };
  for (const Case& c : cases) {
    StartHost(c.flags);
    RpcClient client;
    Connect(client);
    for (const auto& expected : {std::make_pair("KREL_MAX_REQUEST_BYTES", c.requestBytes),
                                 std::make_pair("KREL_MAX_SERVICES_PER_CLIENT", c.services),
                                 std::make_pair("KREL_MAX_LOADERS_PER_CLIENT", c.loaders),
                                 std::make_pair("KREL_MAX_CALL_BYTES", c.callBytes)}) {
      UniqueFd name = MakeRegion(expected.first);
      StatusOr<RpcReply> value = client.Call(kTestHandlerName, kGetEnv, {View(name, std::strlen(expected.first))});
      ASSERT_TRUE(rpc::Succeeded(value)) << expected.first;
      ASSERT_EQ(value->handles.size(), 1u);
      EXPECT_EQ(RegionText(value->handles[0].fd.get()), expected.second) << expected.first;
    }
    client.Close();
    host_.Stop();
  }
}

TEST_F(HostFlowTest, AReplyPastTheFileSizeLimitFailsTheCallNotTheHost) {
  HostLaunch launch;
  launch.args = {"--load", TEST_HANDLER_PATH, "--socket", SocketPath(), "--workers", "2"};
  launch.fileSizeLimit = 1 << 20;
  ASSERT_TRUE(host_.Start(launch, LogPath())) << host_.Log();
  RpcClient client;
  Connect(client);
  // The echo's reply region is as large as the request's: 2 MiB, past the
  // limit, so its ftruncate fails and the handler answers 1.
  UniqueFd large = MakeRegion("big", 2 << 20);
  StatusOr<RpcReply> reply = client.Call(kTestHandlerName, kEcho, {View(large, 2 << 20)});
  ASSERT_TRUE(reply.ok()) << reply.status().ToString() << "\n" << host_.Log();
  EXPECT_EQ(reply->code, 1);
  EXPECT_TRUE(reply->handles.empty());
  EXPECT_TRUE(host_.Running());
  EXPECT_EQ(Echo(client, "small"), "small");
}

TEST_F(HostFlowTest, SocketIsCreatedWithItsModeWhateverTheUmask) {
  const mode_t modes[] = {0600, 0660, 0666, 0640, 0700};
  const mode_t masks[] = {0, 0077, 0777};
  for (mode_t mask : masks) {
    for (mode_t mode : modes) {
      char text[8];
      std::snprintf(text, sizeof(text), "%04o", static_cast<unsigned>(mode));
      SCOPED_TRACE(std::string("mode ") + text + ", umask " + std::to_string(mask));
      const mode_t old = umask(mask);  // the host inherits it
      HostLaunch launch;
      launch.args = {"--load", TEST_HANDLER_PATH, "--socket", SocketPath(), "--socket-mode", text};
      const bool started = host_.Start(launch, LogPath());
      umask(old);
      ASSERT_TRUE(started) << host_.Log();
      struct stat info {};
      ASSERT_EQ(lstat(SocketPath().c_str(), &info), 0);
      EXPECT_TRUE(S_ISSOCK(info.st_mode));
      EXPECT_EQ(info.st_mode & 07777, mode);
      EXPECT_EQ(host_.Stop(), 0);
    }
  }
}

}  // namespace
}  // namespace test
}  // namespace krel
