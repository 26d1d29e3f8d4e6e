// EngineClient against a real krel-host with the real engine server and the
// ClientProbe test engine: a whole service life, every error kind, tensors
// written by the engine into the client's regions, events, descriptors.
#include "krel/client/engine_client.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "krel/client/request_builder.h"
#include "krel/client/tensor_regions.h"
#include "krel/test/host_process.h"
#include "krel/test/os_probe.h"

namespace krel {
namespace client {
namespace {

// Exercises the client across a real process boundary. The fixture starts a fresh host for each
// test, Connect opens a client on its socket, and the engine tells what it saw through the
// paramMap of its reply, which the tests read back as strings. Request parameters steer the
// engine, for example to fail, to crash, to wait for a file or to send an event, so the tests
// cause each outcome on purpose. A test that needs other host options calls StartHost again before
// it connects, because that replaces the running host.
constexpr char kProbeType[] = "ClientProbe";

// Passes a Status through unchanged, so that one generic lambda can take the results of Deinit and
// Destroy as well as the StatusOr results of Init and Process, for which the template below is
// chosen.
Status StatusOf(const Status& status) { return status; }
template <typename T>
Status StatusOf(const StatusOr<T>& result) {
  return result.status();
}

// The pairs have a const key, as the elements of a standard map do, so the whole list can be
// assigned to paramMap.
Context Make(std::initializer_list<std::pair<const std::string, std::string>> entries) {
  Context context;
  context.paramMap = entries;
  return context;
}

// The request regions this process holds open (the SDK names them
// "krel-request"), by inode: the same inode is the same region.
std::set<ino_t> RequestRegionsOpen() {
  std::set<ino_t> inodes;
  DIR* folder = ::opendir("/proc/self/fd");
  if (folder == nullptr) return inodes;
  while (const dirent* entry = ::readdir(folder)) {
    const std::string path = std::string("/proc/self/fd/") + entry->d_name;
    char target[256] = {};
    const ssize_t length = ::readlink(path.c_str(), target, sizeof(target) - 1);
    struct stat status {};
    if (length > 0 && std::strncmp(target, "/memfd:krel-request", 19) == 0 && ::stat(path.c_str(), &status) == 0) {
      inodes.insert(status.st_ino);
    }
  }
  ::closedir(folder);
  return inodes;
}

class EngineClientTest : public ::testing::Test {
 protected:
  void SetUp() override { StartHost({}); }

  // Lets go of the old host before starting the next, so a test's own options never run beside the
  // default host from SetUp. When SetUp makes the call, a failed start is a fatal failure and
  // gtest skips the test body.
  void StartHost(const std::vector<std::string>& extraArgs) {
    host_.reset();
    std::string failure;
    host_ = test::HostProcess::Start(extraArgs, failure);
    ASSERT_NE(host_, nullptr) << failure;
  }

  // Needs a started host_. A failed connection is reported with EXPECT because gtest's ASSERT
  // macros compile only in functions that return void.
  EngineClient Connect() {
    EngineClientOptions options;
    options.socketPath = host_->SocketPath();
    StatusOr<EngineClient> client = EngineClient::Connect(options);
    EXPECT_TRUE(client.ok()) << client.status().ToString();
    return std::move(client).value();
  }

  // Belongs to the fixture and so outlives the clients, which are locals of the test bodies.
  std::unique_ptr<test::HostProcess> host_;
};

TEST_F(EngineClientTest, RunsAWholeServiceLife) {
  EngineClient client = Connect();
  StatusOr<ServiceId> id = client.Init(kProbeType, PROBE_ENGINE_PATH, Make({{"mode", "first"}}));
  ASSERT_TRUE(id.ok()) << id.status().ToString() << host_->Log();
  EXPECT_GE(id.value(), 100u);

  StatusOr<Context> out = client.Process(id.value(), Context());
  ASSERT_TRUE(out.ok()) << out.status().ToString();
  EXPECT_EQ(out.value().paramMap["config.mode"], "first");
  EXPECT_EQ(out.value().paramMap["inputs"], "0");
  EXPECT_EQ(out.value().paramMap["deinits"], "0");

  ASSERT_TRUE(client.Reinit(id.value(), Make({{"mode", "second"}})).ok());
  ASSERT_TRUE(client.Deinit(id.value()).ok());
  // A de-initialised service still processes, with what the last Init left.
  out = client.Process(id.value(), Context());
  ASSERT_TRUE(out.ok()) << out.status().ToString();
  EXPECT_EQ(out.value().paramMap["config.mode"], "second");
  // Both Reinit and Deinit have run by now, yet the count is 1: re-initialising is not counted as
  // a de-initialisation.
  EXPECT_EQ(out.value().paramMap["deinits"], "1");

  // A second service of the same type is a new instance with its own id.
  StatusOr<ServiceId> other = client.Init(kProbeType, PROBE_ENGINE_PATH, Context());
  ASSERT_TRUE(other.ok());
  EXPECT_NE(other.value(), id.value());

  // Destroyed while the other service is alive, so the calls below can show that the id is gone
  // and that its neighbour still works.
  ASSERT_TRUE(client.Destroy(id.value()).ok());
  StatusOr<Context> gone = client.Process(id.value(), Context());
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.status().code(), StatusCode::kCommandFailed);
  EXPECT_TRUE(client.Process(other.value(), Context()).ok());
  EXPECT_TRUE(client.Destroy(other.value()).ok());
}

TEST_F(EngineClientTest, ReportsWhatFailedByKind) {
  EngineClient client = Connect();
  StatusOr<ServiceId> id = client.Init(kProbeType, PROBE_ENGINE_PATH, Context());
  ASSERT_TRUE(id.ok());
  struct Case {
    const char* what;
    // Only wraps the call; nothing is sent until the loop runs it. The lambdas hold client and id
    // by reference, so both must outlive the table.
    std::function<Status()> call;
    StatusCode kind;
    // The expected detail(): 1 in the rows that end in kCommandFailed, 0 in those that end in
    // kInvalidArgument.
    int code;
  };
  auto errorOf = [](const auto& result) { return StatusOf(result); };
  // Counts as unknown only as long as this test's fresh host has not handed it out.
  const ServiceId unknown = 999999;
  const Case cases[] = {
      {"process an unknown id", [&] { return errorOf(client.Process(unknown, Context())); }, StatusCode::kCommandFailed,
       1},
      {"de-init an unknown id", [&] { return errorOf(client.Deinit(unknown)); }, StatusCode::kCommandFailed, 1},
      {"destroy an unknown id", [&] { return errorOf(client.Destroy(unknown)); }, StatusCode::kCommandFailed, 1},
      {"re-init an unknown id", [&] { return errorOf(client.Reinit(unknown, Context())); }, StatusCode::kCommandFailed,
       1},
      {"engine Init fails",
       [&] {
         return errorOf(client.Init(kProbeType, PROBE_ENGINE_PATH, Make({{"fail", ""}})));
       },
       StatusCode::kCommandFailed, 1},
      {"engine Process fails",
       [&] {
         return errorOf(client.Process(id.value(), Make({{"fail", ""}})));
       },
       StatusCode::kCommandFailed, 1},
      {"library without the type", [&] { return errorOf(client.Init("NoSuchType", PROBE_ENGINE_PATH, Context())); },
       StatusCode::kCommandFailed, 1},
      {"empty type", [&] { return errorOf(client.Init("", PROBE_ENGINE_PATH, Context())); },
       StatusCode::kInvalidArgument, 0},
      {"re-init of id 0", [&] { return errorOf(client.Reinit(0, Context())); }, StatusCode::kInvalidArgument, 0},
  };
  for (const Case& c : cases) {
    Status error = c.call();
    EXPECT_EQ(error.code(), c.kind) << c.what << ": " << error.ToString();
    EXPECT_EQ(error.detail(), c.code) << c.what;
  }
  // The service survived every failure around it.
  EXPECT_TRUE(client.Process(id.value(), Context()).ok());
}

// Every refusal says why, in the words of the engine server or the engine,
// and the same words are the message's.
TEST_F(EngineClientTest, EveryRefusalCarriesItsReason) {
  EngineClient client = Connect();
  StatusOr<ServiceId> id = client.Init(kProbeType, PROBE_ENGINE_PATH, Context());
  ASSERT_TRUE(id.ok()) << id.status().ToString();
  const std::string probe = PROBE_ENGINE_PATH;
  const std::string logLibrary = LOG_LIBRARY_PATH;
  struct Case {
    const char* what;
    std::function<Status()> call;
    std::string reason;
  };
  auto errorOf = [](const auto& result) { return StatusOf(result); };
  const Case cases[] = {
      {"a bad parameter value",
       [&] {
         return errorOf(client.Init("FaceDetect", FACE_DETECT_ENGINE_PATH, Make({{"minNeighbors", "abc"}})));
       },
       "invalid minNeighbors [abc], expected an integer from 0 to 100"},
      {"an unknown type", [&] { return errorOf(client.Init("NoSuchType", probe, Context())); },
       "engine library [" + probe +
           "] has no Create_NoSuchType: the service type [NoSuchType] is not one of its engines"},
      {"a missing library", [&] { return errorOf(client.Init(kProbeType, "/nonexistent/libengine.so", Context())); },
       "engine library [/nonexistent/libengine.so]: No such file or directory"},
      {"a library without the creator", [&] { return errorOf(client.Init(kProbeType, logLibrary, Context())); },
       "engine library [" + logLibrary +
           "] has no Create_ClientProbe: the service type [ClientProbe] is not one of "
           "its engines"},
      {"an exception in Init",
       [&] {
         return errorOf(client.Init(kProbeType, probe, Make({{"throw", "no lens"}})));
       },
       "Init threw std::runtime_error: no lens"},
      {"an exception in Process",
       [&] {
         return errorOf(client.Process(id.value(), Make({{"throw", "lens cap on"}})));
       },
       "Process threw scripted_engine::LensError: lens cap on"},
      {"an engine's own reason",
       [&] {
         return errorOf(client.Process(id.value(), Make({{"fail", ""}, {"failWhy", "dark"}})));
       },
       "dark"},
      {"an engine's error line",
       [&] {
         return errorOf(client.Reinit(id.value(), Make({{"fail", ""}, {"failLog", "no such mode"}})));
       },
       "no such mode"},
      {"a re-init of a destroyed service", [&] { return errorOf(client.Reinit(999999, Context())); },
       "no service [999999] of this client (never created, or destroyed)"},
      {"register listener of an unknown type",
       [&] {
         return errorOf(
             client.RegisterListener("NoSuchType", probe, [](int32_t, std::vector<rpc::ReceivedHandle>&) {}));
       },
       "engine library [" + probe +
           "] has no Create_NoSuchType: the service type [NoSuchType] is not one of its engines"},
  };
  for (const Case& c : cases) {
    const Status error = c.call();
    EXPECT_EQ(error.code(), StatusCode::kCommandFailed) << c.what << ": " << error.ToString();
    EXPECT_EQ(error.reason(), c.reason) << c.what;
    EXPECT_EQ(error.ToString(), "command failed: " + error.message() + " (result 1)") << c.what;
    EXPECT_NE(error.message().find(" refused by the engine server: " + c.reason), std::string::npos)
        << c.what << ": " << error.message();
  }
  // The host lives on, and so does the service that had two calls fail.
  EXPECT_TRUE(client.Process(id.value(), Context()).ok());
}

// A reason is bounded: a long one is cut to 1024 bytes, ending in "...".
TEST_F(EngineClientTest, ALongReasonIsCut) {
  EngineClient client = Connect();
  StatusOr<ServiceId> id = client.Init(kProbeType, PROBE_ENGINE_PATH, Context());
  ASSERT_TRUE(id.ok()) << id.status().ToString();
  const std::string whole(3000, 'r');
  const Status failed = StatusOf(client.Process(id.value(), Make({{"fail", ""}, {"failWhy", whole}})));
  EXPECT_EQ(failed.reason(), std::string(1021, 'r') + "...");
}

TEST_F(EngineClientTest, TellsAnAbsentOrVanishedHostFromAFailedCommand) {
  EngineClientOptions nowhere;
  nowhere.socketPath = host_->SocketPath() + ".absent";
  StatusOr<EngineClient> none = EngineClient::Connect(nowhere);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.status().code(), StatusCode::kHostUnreachable);
  // The message has to name the socket path that was tried.
  EXPECT_NE(none.status().message().find(nowhere.socketPath), std::string::npos) << none.status().message();

  EngineClient client = Connect();
  StatusOr<ServiceId> id = client.Init(kProbeType, PROBE_ENGINE_PATH, Context());
  ASSERT_TRUE(id.ok());
  // Stops the host while the client still holds its connection, so the next call is the one that
  // finds it gone.
  EXPECT_EQ(host_->Stop(), 0) << host_->Log();
  StatusOr<Context> out = client.Process(id.value(), Context());
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.status().code(), StatusCode::kHostUnreachable) << out.status().ToString();
  // Asked only after a call has failed; what Connected says between the stop and that call is not
  // pinned down here.
  EXPECT_FALSE(client.Connected());
}

TEST_F(EngineClientTest, PassesTheHostsOwnRefusalOnWithItsMeaning) {
  // One call in flight per connection: a second one at the same time is
  // refused by the host itself (-3), not by the engine server.
  StartHost({"--max-calls", "1"});
  EngineClient client = Connect();
  StatusOr<ServiceId> id = client.Init(kProbeType, PROBE_ENGINE_PATH, Context());
  ASSERT_TRUE(id.ok());
  // Declared before the future, so it is destroyed after it and the directory outlasts the slow
  // call that waits for a file in it.
  test::TempDir dir;
  const std::string marker = dir.File("in-engine");
  const std::string release = dir.File("release");
  auto slow = std::async(std::launch::async, [&] {
    // The engine runs in another process, so the two sides signal through files: it creates the
    // marker once it is inside the call, then stays there until the release file exists.
    return client.Process(id.value(), Make({{"touch", marker}, {"waitFor", release}}));
  });
  // Lets the slow call finish however this test ends (declared after it, so
  // it runs before the future waits).
  struct Releaser {
    std::string path;
    ~Releaser() { test::WriteFile(path, ""); }
  } releaser{release};
  // The second call may go out only once the marker shows that the first is in the engine; sent
  // earlier, it might be the one let in. wait_for serves as the 2 ms pause and also notices a slow
  // call that ended without writing the marker, which would otherwise leave this loop running for
  // good.
  while (::access(marker.c_str(), F_OK) != 0) {
    ASSERT_NE(slow.wait_for(std::chrono::milliseconds(2)), std::future_status::ready) << "the slow call ended early";
  }
  StatusOr<Context> refused = client.Process(id.value(), Context());
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.status().code(), StatusCode::kHostRefused);
  EXPECT_EQ(refused.status().detail(), -3);
  EXPECT_NE(refused.status().ToString().find("too many calls in flight"), std::string::npos);
  // Must come before get(), which blocks until the slow call has returned.
  ASSERT_TRUE(test::WriteFile(release, ""));
  EXPECT_TRUE(slow.get().ok());
}

TEST_F(EngineClientTest, TellsACrashedWorkerFromAFailedCommand) {
  // Isolated, an engine that aborts ends only this client's worker: the
  // call is the host's refusal -5, and the next init starts afresh.
  StartHost({"--isolate=client"});
  EngineClient client = Connect();
  StatusOr<ServiceId> id = client.Init(kProbeType, PROBE_ENGINE_PATH, Context());
  ASSERT_TRUE(id.ok()) << id.status().ToString();
  StatusOr<Context> crashed = client.Process(id.value(), Make({{"crash", "abort"}}));
  ASSERT_FALSE(crashed.ok());
  EXPECT_EQ(crashed.status().code(), StatusCode::kHostRefused);
  EXPECT_EQ(crashed.status().detail(), -5);
  EXPECT_NE(crashed.status().ToString().find("the worker running the call ended"), std::string::npos)
      << crashed.status().ToString();
  // The connection still works, but the service went with its worker, so the old id now fails like
  // any other unknown one.
  EXPECT_EQ(StatusOf(client.Process(id.value(), Context())).code(), StatusCode::kCommandFailed);
  StatusOr<ServiceId> again = client.Init(kProbeType, PROBE_ENGINE_PATH, Context());
  ASSERT_TRUE(again.ok()) << again.status().ToString();
  EXPECT_TRUE(client.Process(again.value(), Context()).ok());
}

TEST_F(EngineClientTest, EngineWritesResultsStraightIntoTheClientsOutputRegion) {
  EngineClient client = Connect();
  StatusOr<ServiceId> id = client.Init(kProbeType, PROBE_ENGINE_PATH, Context());
  ASSERT_TRUE(id.ok());
  // 31 pixels of 3 bytes fill 93 bytes, so rows of 96 leave 3 bytes of padding each. An engine
  // that mixed up width and stride would put its results in the wrong places.
  StatusOr<ImageTensor> input = AllocateImage(31, 7, PixelFormat::RGB888, 96);
  StatusOr<ImageTensor> output = AllocateImage(31, 7, PixelFormat::RGB888, 96);
  ASSERT_TRUE(input.ok() && output.ok());
  // Fills the padding too. The pattern repeats every 256 bytes: byte 300 holds 44.
  for (size_t i = 0; i < input.value().region.Size(); ++i) input.value().region.Data()[i] = static_cast<uint8_t>(i);

  Context parameters;
  parameters.paramMap[kInputDescriptionKey] = input.value().description;
  parameters.paramMap[kOutputDescriptionKey] = output.value().description;
  StatusOr<Context> out = client.Process(id.value(), parameters, {input.value().region}, {output.value().region});
  ASSERT_TRUE(out.ok()) << out.status().ToString() << host_->Log();
  EXPECT_EQ(out.value().paramMap["inputs"], "1");
  EXPECT_EQ(out.value().paramMap["outputs"], "1");
  // The engine reports as many inverted bytes as the whole region has, padding included, which is
  // why the loop below can check every byte.
  EXPECT_EQ(out.value().paramMap["inverted"], std::to_string(output.value().region.Size()));
  // The region arrived with its seals: the engine saw the same file.
  EXPECT_EQ(out.value().paramMap["seals"], std::to_string(F_SEAL_SHRINK | F_SEAL_GROW));
  for (size_t i = 0; i < output.value().region.Size(); ++i) {
    // The inner cast gives the byte that was written. ~ works on int, so the outer cast is needed
    // to get back to a byte: at 300 the input is 44, ~44 is -45, and as a byte that is 211.
    ASSERT_EQ(output.value().region.Data()[i], static_cast<uint8_t>(~static_cast<uint8_t>(i))) << i;
  }
  // A description that does not fit the tensors is the engine's refusal.
  parameters.paramMap[kOutputDescriptionKey] = AllocateImage(8, 8, PixelFormat::RGB888).value().description;
  StatusOr<Context> refused = client.Process(id.value(), parameters, {input.value().region}, {output.value().region});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.status().code(), StatusCode::kCommandFailed);
}

TEST_F(EngineClientTest, RefusesRequestsThatCannotBeSentBeforeSendingThem) {
  EngineClient client = Connect();
  StatusOr<ServiceId> id = client.Init(kProbeType, PROBE_ENGINE_PATH, Context());
  ASSERT_TRUE(id.ok());
  StatusOr<SharedRegion> region = SharedRegion::Create(16);
  ASSERT_TRUE(region.ok());
  // Holds 253 references to one region, not copies, so the region must outlive the list. Together
  // with the 252 below it marks the exact limit: one more is refused, the limit itself goes
  // through.
  RegionList many(253, std::cref(region.value()));
  StatusOr<Context> tooMany = client.Process(id.value(), Context(), many);
  ASSERT_FALSE(tooMany.ok());
  EXPECT_EQ(tooMany.status().code(), StatusCode::kInvalidArgument);
  RegionList most(252, std::cref(region.value()));
  StatusOr<Context> fits = client.Process(id.value(), Context(), most);
  ASSERT_TRUE(fits.ok()) << fits.status().ToString();
  // The same region is listed 252 times and the engine counts 252 inputs, so repeated regions are
  // not merged.
  EXPECT_EQ(fits.value().paramMap["inputs"], "252");

  // Default-constructed and never given memory by Create, so there is nothing to send for it.
  SharedRegion empty;
  StatusOr<Context> withEmpty = client.Process(id.value(), Context(), {empty});
  ASSERT_FALSE(withEmpty.ok());
  EXPECT_EQ(withEmpty.status().code(), StatusCode::kInvalidArgument);
}

TEST_F(EngineClientTest, DeliversEngineEventsWithTheirRegionsToTheCallback) {
  EngineClient client = Connect();
  std::mutex mutex;
  std::condition_variable arrived;
  std::vector<std::pair<int32_t, std::string>> events;
  // Copies the bytes out while the callback runs, because the regions are only lent to it by
  // reference. An event without a region leaves an empty string. The mutex guards events against
  // the test body, which reads it while waiting.
  EventCallback callback = [&](int32_t code, std::vector<rpc::ReceivedHandle>& regions) {
    std::string bytes;
    if (!regions.empty()) {
      bytes.resize(regions[0].size);
      // pread takes its own offset, so the read does not depend on where the descriptor's file
      // position stands. A short or failed read becomes "?", which cannot pass for the expected
      // text.
      if (::pread(regions[0].fd.get(), &bytes[0], bytes.size(), 0) != static_cast<ssize_t>(bytes.size())) bytes = "?";
    }
    std::lock_guard<std::mutex> lock(mutex);
    events.emplace_back(code, bytes);
    arrived.notify_all();
  };
  StatusOr<ServiceId> id = client.RegisterListener(kProbeType, PROBE_ENGINE_PATH, callback);
  ASSERT_TRUE(id.ok()) << id.status().ToString() << host_->Log();
  StatusOr<Context> out = client.Process(id.value(), Make({{"event", "7"}}));
  ASSERT_TRUE(out.ok()) << out.status().ToString();
  EXPECT_EQ(out.value().paramMap["listener"], "set");
  EXPECT_EQ(out.value().paramMap["eventResult"], "0");
  std::unique_lock<std::mutex> lock(mutex);
  // The predicate is tested before the first wait, so an event that came before this line is not
  // missed. The time limit turns a lost event into a failure instead of a hang.
  ASSERT_TRUE(arrived.wait_for(lock, std::chrono::seconds(20), [&] { return !events.empty(); }));
  EXPECT_EQ(events[0].first, 7);
  EXPECT_EQ(events[0].second, "event-bytes");
  // Frees the mutex before further calls, so a callback that arrives during them is not held up.
  lock.unlock();

  // Registering an existing service hands it the same listener.
  StatusOr<ServiceId> plain = client.Init(kProbeType, PROBE_ENGINE_PATH, Context());
  ASSERT_TRUE(plain.ok());
  // A service made by plain Init starts without a listener; the same question after
  // RegisterListener shows that the existing service received one.
  EXPECT_EQ(client.Process(plain.value(), Context()).value().paramMap["listener"], "empty");
  ASSERT_TRUE(client.RegisterListener(plain.value(), callback).ok());
  EXPECT_EQ(client.Process(plain.value(), Context()).value().paramMap["listener"], "set");
  // An EventCallback that holds no function is refused as a bad argument.
  StatusOr<ServiceId> bad = client.RegisterListener(kProbeType, PROBE_ENGINE_PATH, EventCallback());
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.status().code(), StatusCode::kInvalidArgument);
}

TEST_F(EngineClientTest, ClosesEveryReplyDescriptorAndLeavesNoMapping) {
  EngineClient client = Connect();
  StatusOr<ServiceId> id = client.Init(kProbeType, PROBE_ENGINE_PATH, Context());
  ASSERT_TRUE(id.ok());
  StatusOr<ImageTensor> image = AllocateImage(16, 16, PixelFormat::GRAY8);
  ASSERT_TRUE(image.ok());
  ASSERT_TRUE(client.Process(id.value(), Context(), {image.value().region}).ok());  // warm-up
  // Taken after the warm-up call, so that whatever a first call sets up once is part of the
  // baseline. The mapping count below likewise includes the image's own region, which stays alive
  // throughout.
  const int fds = test::CountOpenFds();
  const int maps = test::CountMappings("memfd:");
  // Each round makes four calls: a good Process, a failed one, an Init and a Destroy. One
  // descriptor kept per reply would add up to 200 after 50 rounds, so even a leak on just one of
  // these paths shows in the exact comparison.
  for (int i = 0; i < 50; ++i) {
    ASSERT_TRUE(client.Process(id.value(), Context(), {image.value().region}).ok());
    ASSERT_FALSE(client.Process(999999, Context()).ok());
    StatusOr<ServiceId> extra = client.Init(kProbeType, PROBE_ENGINE_PATH, Context());
    ASSERT_TRUE(extra.ok());
    ASSERT_TRUE(client.Destroy(extra.value()).ok());
  }
  EXPECT_EQ(test::CountOpenFds(), fds);
  EXPECT_EQ(test::CountMappings("memfd:"), maps);
}

TEST_F(EngineClientTest, UsesARequestRegionAgainOnlyAfterItsCallWasAnswered) {
  const int fdsBefore = test::CountOpenFds();
  {
    EngineClient client = Connect();
    StatusOr<ServiceId> id = client.Init(kProbeType, PROBE_ENGINE_PATH, Context());
    ASSERT_TRUE(id.ok()) << id.status().ToString();
    const std::set<ino_t> kept = RequestRegionsOpen();
    ASSERT_EQ(kept.size(), 1u);
    // Answered calls, a refused one among them, and the other commands all
    // write into the one region the init left.
    ASSERT_TRUE(client.Process(id.value(), Context()).ok());
    EXPECT_EQ(client.Process(999999, Context()).status().code(), StatusCode::kCommandFailed);
    ASSERT_TRUE(client.Reinit(id.value(), Context()).ok());
    ASSERT_TRUE(client.Deinit(id.value()).ok());
    EXPECT_EQ(RequestRegionsOpen(), kept);

    // A call with no answer gives its region up: the host may still read it.
    // The service is the process's, so a second connection with a short
    // limit calls it; its only calls are the gated ones, which the engine
    // holds until the test opens the gate.
    EngineClientOptions hurried;
    hurried.socketPath = host_->SocketPath();
    hurried.callTimeout = std::chrono::milliseconds(300);
    StatusOr<EngineClient> gated = EngineClient::Connect(hurried);
    ASSERT_TRUE(gated.ok()) << gated.status().ToString();
    test::TempDir dir;
    const std::string marker = dir.File("in-engine");
    const std::string release = dir.File("release");
    struct Releaser {
      std::string path;
      ~Releaser() { test::WriteFile(path, ""); }
    } releaser{release};
    StatusOr<Context> timedOut = gated->Process(id.value(), Make({{"touch", marker}, {"waitFor", release}}));
    ASSERT_FALSE(timedOut.ok());
    EXPECT_EQ(timedOut.status().code(), StatusCode::kTimeout) << timedOut.status().ToString();
    // The host got the request (the engine runs it) and the client holds no
    // region of it any more.
    const auto entered = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (::access(marker.c_str(), F_OK) != 0) {
      ASSERT_LT(std::chrono::steady_clock::now(), entered) << "the gated call never reached the engine" << host_->Log();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(RequestRegionsOpen(), kept);
    ASSERT_TRUE(test::WriteFile(release, ""));
    // The first connection's region is still the one it uses.
    ASSERT_TRUE(client.Process(id.value(), Context()).ok());
    EXPECT_EQ(RequestRegionsOpen(), kept);
    ASSERT_TRUE(client.Destroy(id.value()).ok());
  }
  EXPECT_TRUE(RequestRegionsOpen().empty());
  EXPECT_EQ(test::CountOpenFds(), fdsBefore);
}

TEST_F(EngineClientTest, SendsRequestsOnBothSidesOfTheKeptRegionsSize) {
  EngineClient client = Connect();
  StatusOr<ServiceId> id = client.Init(kProbeType, PROBE_ENGINE_PATH, Context());
  ASSERT_TRUE(id.ok()) << id.status().ToString();
  const std::set<ino_t> kept = RequestRegionsOpen();
  ASSERT_EQ(kept.size(), 1u);
  // A process request grows by one byte per byte of its "msg" parameter;
  // `fixed` is what it holds besides.
  const size_t fixed = ProcessRequestBytes(id.value(), 0, 0, Make({{"msg", ""}})).size();
  ASSERT_LT(fixed, 4096u);
  struct Row {
    const char* what;
    size_t requestBytes;
  };
  // Each kind follows each: small after small (shorter, over the bytes of a
  // longer one), large after small, large after large, small after large.
  const Row rows[] = {
      {"the kept region's size exactly", 4096},
      {"small after small", fixed + 3},
      {"one byte over", 4097},
      {"large after large", 70000},
      {"small after large", fixed + 1},
      {"small again", 4000},
  };
  for (const Row& row : rows) {
    const std::string msg(row.requestBytes - fixed, static_cast<char>('a' + (row.requestBytes % 26)));
    ASSERT_EQ(ProcessRequestBytes(id.value(), 0, 0, Make({{"msg", msg}})).size(), row.requestBytes) << row.what;
    StatusOr<Context> out = client.Process(id.value(), Make({{"msg", msg}}));
    ASSERT_TRUE(out.ok()) << row.what << ": " << out.status().ToString() << host_->Log();
    EXPECT_EQ(out.value().paramMap["echo"], msg) << row.what;
    // A larger request's own region is closed after its call; the kept one
    // stays the same region.
    EXPECT_EQ(RequestRegionsOpen(), kept) << row.what;
  }
}

TEST_F(EngineClientTest, ARequestLeftInItsKeptRegionAndOneWrittenOverItAreBothReadAsSent) {
  // The same request again is sent from the kept region as it is; a longer
  // or shorter one is written over it, and the first one written back after.
  EngineClient client = Connect();
  StatusOr<ServiceId> id = client.Init(kProbeType, PROBE_ENGINE_PATH, Context());
  ASSERT_TRUE(id.ok()) << id.status().ToString();
  const std::set<ino_t> kept = RequestRegionsOpen();
  ASSERT_EQ(kept.size(), 1u);
  const std::string messages[] = {"", "", std::string(300, 'x'), "", "y", "y", ""};
  for (const std::string& msg : messages) {
    StatusOr<Context> out = client.Process(id.value(), msg.empty() ? Context() : Make({{"msg", msg}}));
    ASSERT_TRUE(out.ok()) << "msg \"" << msg << "\": " << out.status().ToString() << host_->Log();
    EXPECT_EQ(out.value().paramMap["echo"], msg);
    EXPECT_EQ(RequestRegionsOpen(), kept);
  }
  ASSERT_TRUE(client.Destroy(id.value()).ok());
}

TEST_F(EngineClientTest, ServicesBelongToTheProcessAcrossConnections) {
  EngineClient first = Connect();
  StatusOr<ServiceId> id = first.Init(kProbeType, PROBE_ENGINE_PATH, Context());
  ASSERT_TRUE(id.ok());
  {
    EngineClient second = Connect();
    EXPECT_TRUE(second.Process(id.value(), Context()).ok());
  }
  // Closing one of the process's connections keeps its services.
  EXPECT_TRUE(first.Process(id.value(), Context()).ok());
  // Calls on one connection may run at once.
  std::vector<std::future<bool>> calls;
  for (int i = 0; i < 8; ++i) {
    calls.push_back(std::async(std::launch::async, [&] {
      return first.Process(id.value(), Make({{"sleepMs", "20"}})).ok();
    }));
  }
  for (auto& call : calls) EXPECT_TRUE(call.get());
  // However many calls ran at once, no more request regions than the client
  // keeps stay open after them.
  EXPECT_LE(RequestRegionsOpen().size(), 8u);
}

}  // namespace
}  // namespace client
}  // namespace krel
