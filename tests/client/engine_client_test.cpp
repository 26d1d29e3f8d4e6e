// EngineClient against a real krel-host with the real engine server and the
// ClientProbe test engine: a whole service life, every error kind, tensors
// written by the engine into the client's regions, events, descriptors.
#include "krel/client/engine_client.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <future>
#include <mutex>
#include <thread>

#include "krel/client/tensor_regions.h"
#include "krel/test/host_process.h"
#include "krel/test/os_probe.h"

namespace krel {
namespace client {
namespace {

constexpr char kProbeType[] = "ClientProbe";

Context Make(std::initializer_list<std::pair<const std::string, std::string>> entries) {
  Context context;
  context.paramMap = entries;
  return context;
}

class EngineClientTest : public ::testing::Test {
 protected:
  void SetUp() override { StartHost({}); }

  void StartHost(const std::vector<std::string>& extraArgs) {
    host_.reset();
    std::string failure;
    host_ = test::HostProcess::Start(extraArgs, failure);
    ASSERT_NE(host_, nullptr) << failure;
  }

  EngineClient Connect() {
    EngineClientOptions options;
    options.socketPath = host_->SocketPath();
    Result<EngineClient> client = EngineClient::Connect(options);
    EXPECT_TRUE(client.IsOk()) << client.Error().Describe();
    return std::move(client).Value();
  }

  std::unique_ptr<test::HostProcess> host_;
};

TEST_F(EngineClientTest, RunsAWholeServiceLife) {
  EngineClient client = Connect();
  Result<ServiceId> id = client.Init(kProbeType, PROBE_ENGINE_PATH, Make({{"mode", "first"}}));
  ASSERT_TRUE(id.IsOk()) << id.Error().Describe() << host_->Log();
  EXPECT_GE(id.Value(), 100u);

  Result<Context> out = client.Process(id.Value(), Context());
  ASSERT_TRUE(out.IsOk()) << out.Error().Describe();
  EXPECT_EQ(out.Value().paramMap["config.mode"], "first");
  EXPECT_EQ(out.Value().paramMap["inputs"], "0");
  EXPECT_EQ(out.Value().paramMap["deinits"], "0");

  ASSERT_TRUE(client.Reinit(id.Value(), Make({{"mode", "second"}})).IsOk());
  ASSERT_TRUE(client.Deinit(id.Value()).IsOk());
  // A de-initialised service still processes, with what the last Init left.
  out = client.Process(id.Value(), Context());
  ASSERT_TRUE(out.IsOk()) << out.Error().Describe();
  EXPECT_EQ(out.Value().paramMap["config.mode"], "second");
  EXPECT_EQ(out.Value().paramMap["deinits"], "1");

  // A second service of the same type is a new instance with its own id.
  Result<ServiceId> other = client.Init(kProbeType, PROBE_ENGINE_PATH, Context());
  ASSERT_TRUE(other.IsOk());
  EXPECT_NE(other.Value(), id.Value());

  ASSERT_TRUE(client.Destroy(id.Value()).IsOk());
  Result<Context> gone = client.Process(id.Value(), Context());
  ASSERT_FALSE(gone.IsOk());
  EXPECT_EQ(gone.Error().kind, ErrorKind::kCommandFailed);
  EXPECT_TRUE(client.Process(other.Value(), Context()).IsOk());
  EXPECT_TRUE(client.Destroy(other.Value()).IsOk());
}

TEST_F(EngineClientTest, ReportsWhatFailedByKind) {
  EngineClient client = Connect();
  Result<ServiceId> id = client.Init(kProbeType, PROBE_ENGINE_PATH, Context());
  ASSERT_TRUE(id.IsOk());
  struct Case {
    const char* what;
    std::function<ClientError()> call;
    ErrorKind kind;
    int code;
  };
  auto errorOf = [](const auto& result) { return result.IsOk() ? ClientError{} : result.Error(); };
  const ServiceId unknown = 999999;
  const Case cases[] = {
      {"process an unknown id", [&] { return errorOf(client.Process(unknown, Context())); }, ErrorKind::kCommandFailed,
       1},
      {"de-init an unknown id", [&] { return errorOf(client.Deinit(unknown)); }, ErrorKind::kCommandFailed, 1},
      {"destroy an unknown id", [&] { return errorOf(client.Destroy(unknown)); }, ErrorKind::kCommandFailed, 1},
      {"re-init an unknown id", [&] { return errorOf(client.Reinit(unknown, Context())); }, ErrorKind::kCommandFailed,
       1},
      {"engine Init fails",
       [&] {
         return errorOf(client.Init(kProbeType, PROBE_ENGINE_PATH, Make({{"fail", ""}})));
       },
       ErrorKind::kCommandFailed, 1},
      {"engine Process fails",
       [&] {
         return errorOf(client.Process(id.Value(), Make({{"fail", ""}})));
       },
       ErrorKind::kCommandFailed, 1},
      {"library without the type", [&] { return errorOf(client.Init("NoSuchType", PROBE_ENGINE_PATH, Context())); },
       ErrorKind::kCommandFailed, 1},
      {"empty type", [&] { return errorOf(client.Init("", PROBE_ENGINE_PATH, Context())); },
       ErrorKind::kInvalidArgument, 0},
      {"re-init of id 0", [&] { return errorOf(client.Reinit(0, Context())); }, ErrorKind::kInvalidArgument, 0},
  };
  for (const Case& c : cases) {
    ClientError error = c.call();
    EXPECT_EQ(error.kind, c.kind) << c.what << ": " << error.Describe();
    EXPECT_EQ(error.code, c.code) << c.what;
  }
  // The service survived every failure around it.
  EXPECT_TRUE(client.Process(id.Value(), Context()).IsOk());
}

TEST_F(EngineClientTest, TellsAnAbsentOrVanishedHostFromAFailedCommand) {
  EngineClientOptions nowhere;
  nowhere.socketPath = host_->SocketPath() + ".absent";
  Result<EngineClient> none = EngineClient::Connect(nowhere);
  ASSERT_FALSE(none.IsOk());
  EXPECT_EQ(none.Error().kind, ErrorKind::kHostUnreachable);
  EXPECT_NE(none.Error().message.find(nowhere.socketPath), std::string::npos) << none.Error().message;

  EngineClient client = Connect();
  Result<ServiceId> id = client.Init(kProbeType, PROBE_ENGINE_PATH, Context());
  ASSERT_TRUE(id.IsOk());
  EXPECT_EQ(host_->Stop(), 0) << host_->Log();
  Result<Context> out = client.Process(id.Value(), Context());
  ASSERT_FALSE(out.IsOk());
  EXPECT_EQ(out.Error().kind, ErrorKind::kHostUnreachable) << out.Error().Describe();
  EXPECT_FALSE(client.Connected());
}

TEST_F(EngineClientTest, PassesTheHostsOwnRefusalOnWithItsMeaning) {
  // One call in flight per connection: a second one at the same time is
  // refused by the host itself (-3), not by the engine server.
  StartHost({"--max-calls", "1"});
  EngineClient client = Connect();
  Result<ServiceId> id = client.Init(kProbeType, PROBE_ENGINE_PATH, Context());
  ASSERT_TRUE(id.IsOk());
  test::TempDir dir;
  const std::string marker = dir.File("in-engine");
  const std::string release = dir.File("release");
  auto slow = std::async(std::launch::async, [&] {
    return client.Process(id.Value(), Make({{"touch", marker}, {"waitFor", release}}));
  });
  // Lets the slow call finish however this test ends (declared after it, so
  // it runs before the future waits).
  struct Releaser {
    std::string path;
    ~Releaser() { test::WriteFile(path, ""); }
  } releaser{release};
  while (::access(marker.c_str(), F_OK) != 0) {
    ASSERT_NE(slow.wait_for(std::chrono::milliseconds(2)), std::future_status::ready) << "the slow call ended early";
  }
  Result<Context> refused = client.Process(id.Value(), Context());
  ASSERT_FALSE(refused.IsOk());
  EXPECT_EQ(refused.Error().kind, ErrorKind::kHostRefused);
  EXPECT_EQ(refused.Error().code, -3);
  EXPECT_NE(refused.Error().Describe().find("too many calls in flight"), std::string::npos);
  ASSERT_TRUE(test::WriteFile(release, ""));
  EXPECT_TRUE(slow.get().IsOk());
}

TEST_F(EngineClientTest, EngineWritesResultsStraightIntoTheClientsOutputRegion) {
  EngineClient client = Connect();
  Result<ServiceId> id = client.Init(kProbeType, PROBE_ENGINE_PATH, Context());
  ASSERT_TRUE(id.IsOk());
  Result<ImageTensor> input = AllocateImage(31, 7, PixelFormat::RGB888, 96);
  Result<ImageTensor> output = AllocateImage(31, 7, PixelFormat::RGB888, 96);
  ASSERT_TRUE(input.IsOk() && output.IsOk());
  for (size_t i = 0; i < input.Value().region.Size(); ++i) input.Value().region.Data()[i] = static_cast<uint8_t>(i);

  Context parameters;
  parameters.paramMap[kInputDescriptionKey] = input.Value().description;
  parameters.paramMap[kOutputDescriptionKey] = output.Value().description;
  Result<Context> out = client.Process(id.Value(), parameters, {input.Value().region}, {output.Value().region});
  ASSERT_TRUE(out.IsOk()) << out.Error().Describe() << host_->Log();
  EXPECT_EQ(out.Value().paramMap["inputs"], "1");
  EXPECT_EQ(out.Value().paramMap["outputs"], "1");
  EXPECT_EQ(out.Value().paramMap["inverted"], std::to_string(output.Value().region.Size()));
  // The region arrived with its seals: the engine saw the same file.
  EXPECT_EQ(out.Value().paramMap["seals"], std::to_string(F_SEAL_SHRINK | F_SEAL_GROW));
  for (size_t i = 0; i < output.Value().region.Size(); ++i) {
    ASSERT_EQ(output.Value().region.Data()[i], static_cast<uint8_t>(~static_cast<uint8_t>(i))) << i;
  }
  // A description that does not fit the tensors is the engine's refusal.
  parameters.paramMap[kOutputDescriptionKey] = AllocateImage(8, 8, PixelFormat::RGB888).Value().description;
  Result<Context> refused = client.Process(id.Value(), parameters, {input.Value().region}, {output.Value().region});
  ASSERT_FALSE(refused.IsOk());
  EXPECT_EQ(refused.Error().kind, ErrorKind::kCommandFailed);
}

TEST_F(EngineClientTest, RefusesRequestsThatCannotBeSentBeforeSendingThem) {
  EngineClient client = Connect();
  Result<ServiceId> id = client.Init(kProbeType, PROBE_ENGINE_PATH, Context());
  ASSERT_TRUE(id.IsOk());
  Result<SharedRegion> region = SharedRegion::Create(16);
  ASSERT_TRUE(region.IsOk());
  RegionList many(253, std::cref(region.Value()));
  Result<Context> tooMany = client.Process(id.Value(), Context(), many);
  ASSERT_FALSE(tooMany.IsOk());
  EXPECT_EQ(tooMany.Error().kind, ErrorKind::kInvalidArgument);
  RegionList most(252, std::cref(region.Value()));
  Result<Context> fits = client.Process(id.Value(), Context(), most);
  ASSERT_TRUE(fits.IsOk()) << fits.Error().Describe();
  EXPECT_EQ(fits.Value().paramMap["inputs"], "252");

  SharedRegion empty;
  Result<Context> withEmpty = client.Process(id.Value(), Context(), {empty});
  ASSERT_FALSE(withEmpty.IsOk());
  EXPECT_EQ(withEmpty.Error().kind, ErrorKind::kInvalidArgument);
}

TEST_F(EngineClientTest, DeliversEngineEventsWithTheirRegionsToTheCallback) {
  EngineClient client = Connect();
  std::mutex mutex;
  std::condition_variable arrived;
  std::vector<std::pair<int32_t, std::string>> events;
  EventCallback callback = [&](int32_t code, std::vector<rpc::ReceivedHandle>& regions) {
    std::string bytes;
    if (!regions.empty()) {
      bytes.resize(regions[0].size);
      if (::pread(regions[0].fd.get(), &bytes[0], bytes.size(), 0) != static_cast<ssize_t>(bytes.size())) bytes = "?";
    }
    std::lock_guard<std::mutex> lock(mutex);
    events.emplace_back(code, bytes);
    arrived.notify_all();
  };
  Result<ServiceId> id = client.RegisterListener(kProbeType, PROBE_ENGINE_PATH, callback);
  ASSERT_TRUE(id.IsOk()) << id.Error().Describe() << host_->Log();
  Result<Context> out = client.Process(id.Value(), Make({{"event", "7"}}));
  ASSERT_TRUE(out.IsOk()) << out.Error().Describe();
  EXPECT_EQ(out.Value().paramMap["listener"], "set");
  EXPECT_EQ(out.Value().paramMap["eventResult"], "0");
  std::unique_lock<std::mutex> lock(mutex);
  ASSERT_TRUE(arrived.wait_for(lock, std::chrono::seconds(20), [&] { return !events.empty(); }));
  EXPECT_EQ(events[0].first, 7);
  EXPECT_EQ(events[0].second, "event-bytes");
  lock.unlock();

  // Registering an existing service hands it the same listener.
  Result<ServiceId> plain = client.Init(kProbeType, PROBE_ENGINE_PATH, Context());
  ASSERT_TRUE(plain.IsOk());
  EXPECT_EQ(client.Process(plain.Value(), Context()).Value().paramMap["listener"], "empty");
  ASSERT_TRUE(client.RegisterListener(plain.Value(), callback).IsOk());
  EXPECT_EQ(client.Process(plain.Value(), Context()).Value().paramMap["listener"], "set");
  Result<ServiceId> bad = client.RegisterListener(kProbeType, PROBE_ENGINE_PATH, EventCallback());
  ASSERT_FALSE(bad.IsOk());
  EXPECT_EQ(bad.Error().kind, ErrorKind::kInvalidArgument);
}

TEST_F(EngineClientTest, ClosesEveryReplyDescriptorAndLeavesNoMapping) {
  EngineClient client = Connect();
  Result<ServiceId> id = client.Init(kProbeType, PROBE_ENGINE_PATH, Context());
  ASSERT_TRUE(id.IsOk());
  Result<ImageTensor> image = AllocateImage(16, 16, PixelFormat::GRAY8);
  ASSERT_TRUE(image.IsOk());
  ASSERT_TRUE(client.Process(id.Value(), Context(), {image.Value().region}).IsOk());  // warm-up
  const int fds = test::CountOpenFds();
  const int maps = test::CountMappings("memfd:");
  for (int i = 0; i < 50; ++i) {
    ASSERT_TRUE(client.Process(id.Value(), Context(), {image.Value().region}).IsOk());
    ASSERT_FALSE(client.Process(999999, Context()).IsOk());
    Result<ServiceId> extra = client.Init(kProbeType, PROBE_ENGINE_PATH, Context());
    ASSERT_TRUE(extra.IsOk());
    ASSERT_TRUE(client.Destroy(extra.Value()).IsOk());
  }
  EXPECT_EQ(test::CountOpenFds(), fds);
  EXPECT_EQ(test::CountMappings("memfd:"), maps);
}

TEST_F(EngineClientTest, ServicesBelongToTheProcessAcrossConnections) {
  EngineClient first = Connect();
  Result<ServiceId> id = first.Init(kProbeType, PROBE_ENGINE_PATH, Context());
  ASSERT_TRUE(id.IsOk());
  {
    EngineClient second = Connect();
    EXPECT_TRUE(second.Process(id.Value(), Context()).IsOk());
  }
  // Closing one of the process's connections keeps its services.
  EXPECT_TRUE(first.Process(id.Value(), Context()).IsOk());
  // Calls on one connection may run at once.
  std::vector<std::future<bool>> calls;
  for (int i = 0; i < 8; ++i) {
    calls.push_back(std::async(std::launch::async, [&] {
      return first.Process(id.Value(), Make({{"sleepMs", "20"}})).IsOk();
    }));
  }
  for (auto& call : calls) EXPECT_TRUE(call.get());
}

}  // namespace
}  // namespace client
}  // namespace krel
