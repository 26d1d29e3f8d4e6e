// The engine server's regions inside a real krel-host: a client that shrinks
// its request while the host reads it, the request bound taken from
// KREL_MAX_REQUEST_BYTES, and a listener that the host supplies only after
// the client's first register-listener. The harness fails every test on a
// sanitizer report in the host's log or an exit the test did not ask for.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "host_fixture.h"
#include "krel/client/request_builder.h"

namespace krel {
namespace test {
namespace {

using client::kEngineHandlerName;
using client::Region;
using rpc::ReceivedHandle;
using rpc::RpcClient;

// The bytes a request builder wrote into its (sealed) region.
std::string BytesOf(const Region& region) {
  std::string bytes(region.size(), '\0');
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t got = pread(region.fd(), &bytes[done], bytes.size() - done, static_cast<off_t>(done));
    if (got <= 0) return std::string();
    done += static_cast<size_t>(got);
  }
  return bytes;
}

class HostRegionTest : public HostTest {
 protected:
  // krel-host with the engine server library, on `socket`, with `env`.
  static void StartEngineHost(HostProcess& host, const std::string& socket, const std::string& log,
                              const std::vector<std::string>& env = {}) {
    HostLaunch launch;
    launch.args = {"--socket", socket, "--workers", "4"};
    launch.env = env;
    ASSERT_TRUE(host.Start(launch, log)) << host.Log();
    ASSERT_TRUE(host.LogHas("handler [engine_rpc_handle] created")) << host.Log();
  }

  // The command's answer code, or -100 when the call itself failed.
  static int Command(RpcClient& rpc, int command, const std::vector<rpc::RpcHandle>& handles,
                     std::vector<ReceivedHandle>* replies = nullptr) {
    StatusOr<rpc::RpcReply> reply = rpc.Call(kEngineHandlerName, command, handles);
    if (!reply.ok()) return -100;
    if (replies != nullptr) *replies = std::move(reply->handles);
    return reply->code;
  }

  static uint64_t IdOf(const std::vector<ReceivedHandle>& replies) {
    uint64_t id = 0;
    if (replies.size() != 1 || client::ReadServiceIdReply(replies[0].View(), id) != 0) return 0;
    return id;
  }

  static std::string OutOf(const std::vector<ReceivedHandle>& replies, const std::string& key) {
    Context out;
    if (replies.size() != 1 || client::ReadContextReply(replies[0].View(), out) != 0) return "<no reply>";
    auto found = out.paramMap.find(key);
    return found == out.paramMap.end() ? "<none>" : found->second;
  }
};

// An unsealed process request of tens of MiB that the client shrinks while
// the host copies it. Before, the host parsed the region in place and such a
// shrink killed it with SIGBUS, and every client's services with it. Now each
// call is answered 0 or 1 and the host serves on.
TEST_F(HostRegionTest, RequestShrunkWhileTheHostReadsItLeavesTheHostServing) {
  StartEngineHost(host_, SocketPath(), LogPath());
  RpcClient rpc;
  Connect(rpc);
  Region init = client::BuildInitRequest(0, "HostE2E", E2E_ENGINE_PATH, {});
  std::vector<ReceivedHandle> replies;
  ASSERT_EQ(Command(rpc, client::kEngineCommandInit, {init.handle()}, &replies), 0) << host_.Log();
  const uint64_t id = IdOf(replies);
  ASSERT_NE(id, 0u);

  Context inPara;
  inPara.paramMap["blob"] = std::string(size_t{24} << 20, 'x');
  inPara.paramMap["quiet"] = "1";
  const std::string bytes = BytesOf(client::BuildProcessRequest(id, 0, 0, inPara));
  ASSERT_FALSE(bytes.empty());

  const int delaysUs[] = {0, 200, 1000, 3000, 8000, 20000, 50000};
  int answered[2] = {0, 0};
  bool shrankUnderTheCopy = false;
  for (int attempt = 0; attempt < 200 && !(attempt >= 28 && shrankUnderTheCopy); ++attempt) {
    const int delayUs = delaysUs[attempt % 7];
    const off_t shrunkTo = attempt % 2 == 0 ? 0 : static_cast<off_t>(bytes.size() / 3);
    UniqueFd region = MakeRegion(bytes);
    ASSERT_TRUE(region.valid());
    std::atomic<bool> go{false};
    std::thread shrinker([&] {
      while (!go.load()) std::this_thread::yield();
      if (delayUs > 0) std::this_thread::sleep_for(std::chrono::microseconds(delayUs));
      EXPECT_EQ(ftruncate(region.get(), shrunkTo), 0);
    });
    go = true;
    const int code = Command(rpc, client::kEngineCommandProcess,
                             {rpc::RpcHandle{region.get(), static_cast<uint32_t>(bytes.size())}});
    shrinker.join();
    ASSERT_TRUE(code == 0 || code == 1) << "attempt " << attempt << ": " << code << "\n" << host_.Log();
    ++answered[code];
    if (code == 1 && !shrankUnderTheCopy) shrankUnderTheCopy = host_.LogHas("request region shrank while read, ");
  }
  RecordProperty("succeeded", answered[0]);
  RecordProperty("failed", answered[1]);
  EXPECT_TRUE(shrankUnderTheCopy) << "no shrink landed inside the copy";
  EXPECT_GT(answered[1], 0);

  // The host lives on, with the service.
  Region after = client::BuildProcessRequest(id, 0, 0, Context{{{"msg", "alive"}}});
  ASSERT_EQ(Command(rpc, client::kEngineCommandProcess, {after.handle()}, &replies), 0) << host_.Log();
  EXPECT_EQ(OutOf(replies, "echo"), "alive");
  EXPECT_TRUE(host_.Running());
}

// KREL_MAX_REQUEST_BYTES sets the bound; a value that is not a byte count is
// ignored with one line and the default bound stays.
TEST_F(HostRegionTest, RequestBoundComesFromTheEnvironment) {
  struct Case {
    const char* value;
    bool fiveThousandAccepted;
    const char* logged;
  };
  const Case cases[] = {
      {"4096", false, "request regions bounded at 4096 bytes (KREL_MAX_REQUEST_BYTES)"},
      {"12k", true, "KREL_MAX_REQUEST_BYTES value [12k] is not a byte count, ignored; the bound stays 67108864 bytes"},
      {"0", true, "KREL_MAX_REQUEST_BYTES value [0] is not a byte count, ignored; the bound stays 67108864 bytes"},
      {"-1", true, "KREL_MAX_REQUEST_BYTES value [-1] is not a byte count, ignored; the bound stays 67108864 bytes"},
  };
  const std::string request = BytesOf(client::BuildInitRequest(0, "HostE2E", E2E_ENGINE_PATH, {}));
  ASSERT_FALSE(request.empty());
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("KREL_MAX_REQUEST_BYTES=") + c.value);
    const std::string socket = dir_.File("bound" + std::to_string(index) + ".sock");
    const std::string log = dir_.File("bound" + std::to_string(index++) + ".log");
    HostProcess host;
    StartEngineHost(host, socket, log, {std::string("KREL_MAX_REQUEST_BYTES=") + c.value});
    RpcClient rpc;
    ASSERT_TRUE(rpc.Connect(socket).ok());

    // At the bound (4096) and over it (5000): the request is the same, the
    // rest of the region is zeros after its tail.
    UniqueFd atTheBound = MakeRegion(request, 4096);
    EXPECT_EQ(Command(rpc, client::kEngineCommandInit, {rpc::RpcHandle{atTheBound.get(), 4096}}), 0) << host.Log();
    UniqueFd overTheBound = MakeRegion(request, 5000);
    const int code = Command(rpc, client::kEngineCommandInit, {rpc::RpcHandle{overTheBound.get(), 5000}});
    EXPECT_EQ(code, c.fiveThousandAccepted ? 0 : 1) << host.Log();
    // The variable is read once, at the first request, and says so once.
    const std::string hostLog = host.Log();
    size_t said = 0;
    for (size_t at = hostLog.find(c.logged); at != std::string::npos; at = hostLog.find(c.logged, at + 1)) ++said;
    EXPECT_EQ(said, 1u) << hostLog;
    EXPECT_EQ(host.LogHas("request region of 5000 bytes refused, larger than the bound of 4096 bytes"),
              !c.fiveThousandAccepted)
        << host.Log();
  }
}

// The client registers its service (1003) before it sets its listener, as a
// client that races its own set-up does: the engine first gets an empty
// listener, and after SET_LISTENER a second 1003 hands it the real one, whose
// events reach the client.
TEST_F(HostRegionTest, ListenerSetAfterAnEarlyRegisterReachesTheEngine) {
  StartEngineHost(host_, SocketPath(), LogPath());
  RpcClient rpc;
  Connect(rpc);
  Region listen = client::BuildRegisterListenerRequest(0, "HostE2E", E2E_ENGINE_PATH);
  std::vector<ReceivedHandle> replies;
  ASSERT_EQ(Command(rpc, client::kEngineCommandRegisterListener, {listen.handle()}, &replies), 0) << host_.Log();
  const uint64_t id = IdOf(replies);
  ASSERT_NE(id, 0u);
  Region early = client::BuildProcessRequest(id, 0, 0, Context{{{"event", "1"}}});
  ASSERT_EQ(Command(rpc, client::kEngineCommandProcess, {early.handle()}, &replies), 0);
  EXPECT_EQ(OutOf(replies, "eventResult"), "nolistener");

  std::mutex mutex;
  std::condition_variable arrived;
  std::vector<int32_t> events;
  ASSERT_TRUE(rpc::Succeeded(rpc.SetListener(kEngineHandlerName, {}, [&](int32_t code, std::vector<ReceivedHandle>&) {
    std::lock_guard<std::mutex> lock(mutex);
    events.push_back(code);
    arrived.notify_all();
  })));
  Region again = client::BuildRegisterListenerRequest(id, "HostE2E", E2E_ENGINE_PATH);
  ASSERT_EQ(Command(rpc, client::kEngineCommandRegisterListener, {again.handle()}, &replies), 0) << host_.Log();
  EXPECT_TRUE(replies.empty());

  Region fire = client::BuildProcessRequest(id, 0, 0, Context{{{"event", "9"}}});
  ASSERT_EQ(Command(rpc, client::kEngineCommandProcess, {fire.handle()}, &replies), 0) << host_.Log();
  EXPECT_EQ(OutOf(replies, "eventResult"), "0");
  std::unique_lock<std::mutex> lock(mutex);
  ASSERT_TRUE(arrived.wait_for(lock, std::chrono::seconds(30), [&] { return !events.empty(); })) << host_.Log();
  EXPECT_EQ(events, std::vector<int32_t>{9});
  EXPECT_FALSE(host_.LogHas("engine_service SetListener rpcListener had exist"));
}

}  // namespace
}  // namespace test
}  // namespace krel
