// The service registry of the engine server with real engine libraries
// (registry_engine_a and registry_engine_b, the slow engine whose creators
// wait for the test, and the unbound engine; all opened with dlopen by the
// server). Each test builds its own EngineServer, so ids start at 100.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "krel/platform/ai_log.h"
#include "krel/platform/mutex.h"
#include "krel/test/log_capture.h"
#include "krel/test/temp_dir.h"
#include "krelengineserver/service_impl/server/engine_server.h"

namespace krel {

// Reaches the state that only the commands or the counter's far end touch.
class EngineServerTestPeer {
 public:
  static void SetNextServiceId(EngineServer& server, unsigned long id) {
    MutexLock lock(&server.servicesMutex_);
    server.nextServiceId_ = id;
  }
  static unsigned long NextServiceId(EngineServer& server) {
    MutexLock lock(&server.servicesMutex_);
    return server.nextServiceId_;
  }
  static size_t ServiceCount(EngineServer& server) {
    MutexLock lock(&server.servicesMutex_);
    return server.servicesInfo_.size();
  }
  static size_t LoaderCount(EngineServer& server) {
    MutexLock lock(&server.servicesMutex_);
    return server.libLoaderInfo_.size();
  }
  static void AddListener(EngineServer& server, int pid, std::shared_ptr<rpc::IRPCListener> listener) {
    MutexLock lock(&server.listenerMutex_);
    server.iRPCListenerMap_[pid] = std::move(listener);
  }
  static size_t ClientsCountingLoaders(EngineServer& server) {
    MutexLock lock(&server.servicesMutex_);
    return server.loadersOfClient_.size();
  }
  static size_t ListenerCount(EngineServer& server) {
    MutexLock lock(&server.listenerMutex_);
    return server.iRPCListenerMap_.size();
  }
};

namespace {

using test::LogCapture;
using test::LogLine;

constexpr int kDebug = 0;
constexpr int kInfo = 1;
constexpr int kWarning = 2;
constexpr int kError = 3;
const std::string kEngineA = REGISTRY_ENGINE_A;
const std::string kEngineB = REGISTRY_ENGINE_B;
const std::string kSlowEngine = REGISTRY_SLOW_ENGINE;
const std::string kUnboundEngine = REGISTRY_UNBOUND_ENGINE;
// The server looks at this variable when it is constructed, so a test sets it first and then
// builds a new server.
const char* const kMaxServicesVariable = "KREL_MAX_SERVICES_PER_CLIENT";

struct ExpectedLine {
  int level;
  std::string tag;
  std::string function;
  std::string text;
};

// Gives the canonical absolute path, which the server's load messages contain, or an empty string
// if the path does not resolve, as for a missing file.
std::string Resolved(const std::string& path) {
  char buffer[PATH_MAX + 1] = {};
  return realpath(path.c_str(), buffer) != nullptr ? std::string(buffer) : std::string();
}

// Probe adapters alive in the engine library at `path` (0 while it is not loaded).
int LiveAdapters(const std::string& path) {
  // RTLD_NOLOAD yields a handle only if the library is already in the process, so asking does not
  // load it and cannot disturb what a test checks about loading.
  void* handle = dlopen(path.c_str(), RTLD_LAZY | RTLD_NOLOAD);
  if (handle == nullptr) return 0;
  auto* count = reinterpret_cast<int (*)()>(dlsym(handle, "RegistryEngineLiveAdapters"));
  // -1 marks a library without the counting function, so a comparison with a real count fails
  // instead of passing as 0.
  int live = count != nullptr ? count() : -1;
  dlclose(handle);
  return live;
}

bool IsLoaded(const std::string& path) {
  void* handle = dlopen(path.c_str(), RTLD_LAZY | RTLD_NOLOAD);
  // Even with RTLD_NOLOAD a successful dlopen takes a reference, which has to be given back.
  if (handle != nullptr) dlclose(handle);
  return handle != nullptr;
}

// Which library and creator made an adapter, as its Query reports them.
std::string Origin(const std::shared_ptr<IEngineAdapter>& impl) {
  if (impl == nullptr) return "<none>";
  Context description;
  impl->Query(description);
  // Library a's creator for type Probe gives "a:Create_Probe". A key that Query did not fill
  // yields an empty part, not an error.
  return description.paramMap["library"] + ":" + description.paramMap["creator"];
}

class TestListener : public rpc::IRPCListener {
 public:
  // The log line makes the moment of destruction visible, so a test can check its order against
  // adapters and loaders.
  ~TestListener() override { AI_Log_Print(AI_LOG_LEVEL_INFO, "TEST", "listener destroyed"); }
  int OnEvent(int, const std::vector<rpc::RpcHandle>&) override { return 0; }
};

// An adapter that did not come from an engine library.
class StandInAdapter : public IEngineAdapter {
 public:
  int Init(Context&) override { return 0; }
  int Deinit() override { return 0; }
  int RegisterListener(std::shared_ptr<rpc::IRPCListener>&) override { return 0; }
  int Process(Context&, std::vector<std::shared_ptr<SharedMemoryTensor>>&,
              std::vector<std::shared_ptr<SharedMemoryTensor>>&, Context&) override {
    return 0;
  }
};

// Builds the record that the server calls take. With id 0 PullEngineService treats it as a
// creation if its flag says so; with another id it is a look-up. impl is left empty.
EngineServiceInfo Request(int pid, const std::string& type, const std::string& dllPath, unsigned long id = 0) {
  EngineServiceInfo info;
  info.id = id;
  info.pid = pid;
  info.type = type;
  info.dllPath = dllPath;
  return info;
}

// Gives each test a fresh server and a log capture. TearDown destroys the server first and then
// checks that no adapter of library a or b survives, so a test must not keep adapter references
// beyond its own body.
class RegistryTest : public ::testing::Test {
 protected:
  void TearDown() override {
    server_.reset();
    // Destroying the server drops every adapter it held.
    EXPECT_EQ(LiveAdapters(kEngineA), 0);
    EXPECT_EQ(LiveAdapters(kEngineB), 0);
  }

  unsigned long Create(int pid, const std::string& type = "Probe", const std::string& path = kEngineA) {
    EngineServiceInfo info = Request(pid, type, path);
    // Uses EXPECT because gtest's ASSERT macros return without a value and cannot be used in a
    // function that returns one. After a failure the id is still returned, so the caller's own
    // check fails too.
    EXPECT_EQ(server_->PullEngineService(true, info), 0) << logs_.Dump();
    EXPECT_NE(info.impl, nullptr);
    // The local record and its reference to the adapter end here. After Create the server is left
    // as the adapter's holder, which the live counts in the tests rely on.
    return info.id;
  }

  // Lines with `tag` (all lines when empty); ENGINE lines must come from engine_server.cpp.
  std::vector<ExpectedLine> Lines(const std::string& tag = "") const {
    std::vector<ExpectedLine> result;
    for (const LogLine& line : logs_.Lines()) {
      if (!tag.empty() && line.tag != tag) continue;
      if (line.tag == "ENGINE") {
        // Checks the source file as a side effect, so that ExpectedLine does not have to carry it.
        EXPECT_EQ(line.file, "engine_server.cpp") << line.raw;
      }
      result.push_back({line.level, line.tag, line.function, line.text});
    }
    return result;
  }

  void ExpectLines(const std::vector<ExpectedLine>& expected, const std::string& tag = "") const {
    std::vector<ExpectedLine> actual = Lines(tag);
    // The sizes must agree before the loop indexes both vectors. A failing ASSERT leaves this
    // helper but not the test that called it.
    ASSERT_EQ(actual.size(), expected.size()) << logs_.Dump();
    for (size_t i = 0; i < expected.size(); ++i) {
      EXPECT_EQ(actual[i].level, expected[i].level) << "line " << i << "\n" << logs_.Dump();
      EXPECT_EQ(actual[i].tag, expected[i].tag) << "line " << i << "\n" << logs_.Dump();
      EXPECT_EQ(actual[i].function, expected[i].function) << "line " << i << "\n" << logs_.Dump();
      EXPECT_EQ(actual[i].text, expected[i].text) << "line " << i << "\n" << logs_.Dump();
    }
  }

  size_t Services() { return EngineServerTestPeer::ServiceCount(*server_); }
  unsigned long NextId() { return EngineServerTestPeer::NextServiceId(*server_); }

  // Declared before server_, so the capture is running when the server is constructed and is
  // destroyed after it.
  LogCapture logs_;
  std::unique_ptr<EngineServer> server_ = std::make_unique<EngineServer>();
};

// A creation's line at info, a look-up's at debug.
ExpectedLine PullStart(unsigned long id) {
  return {id == 0 ? kInfo : kDebug, "ENGINE", "PullEngineService",
          "engine_service PullEngineService start info.id=" + std::to_string(id)};
}
ExpectedLine CreatedLine(const std::string& type, int pid, unsigned long id) {
  return {kInfo, "ENGINE", "PullEngineService",
          "Create service type[" + type + "] succeed for pid[" + std::to_string(pid) + "], serviceId[" +
              std::to_string(id) + "]"};
}
ExpectedLine CreateSuccess(size_t size) {
  return {kInfo, "ENGINE", "PullEngineService",
          "engine_service PullEngineService create SUCCESS, servicesInfo_.size=" + std::to_string(size)};
}
ExpectedLine FindSuccess(size_t size) {
  return {kDebug, "ENGINE", "PullEngineService",
          "engine_service PullEngineService find SUCCESS, servicesInfo_.size=" + std::to_string(size)};
}
ExpectedLine NotFound(int pid, const std::string& type, unsigned long id) {
  return {kError, "ENGINE", "PullEngineService",
          "engine_service PullEngineService pid[" + std::to_string(pid) + "] with type[" + type + "] serviceId[" +
              std::to_string(id) + "] not found"};
}
ExpectedLine DeleteStart(unsigned long id) {
  return {kInfo, "ENGINE", "DeleteEngineService",
          "engine_service DeleteEngineService start, info.id=" + std::to_string(id)};
}
const ExpectedLine kNotCreate = {kError, "ENGINE", "PullEngineService", "engine_service not create"};
// A success: at info, never among the failures.
const ExpectedLine kLoaderCached = {kInfo, "ENGINE", "InitServiceInfo", "engine_service PullEngineService find"};
const ExpectedLine kNoCreator = {kError, "ENGINE", "InitServiceInfo", "PullEngineService get Create func is nullptr."};
const ExpectedLine kInitFailed = {kError, "ENGINE", "PullEngineService", "InitServiceInfo failed."};

TEST_F(RegistryTest, FirstCreationOfATypeLoadsItsLibraryLaterOnesReuseIt) {
  EngineServiceInfo first = Request(7, "Probe", kEngineA);
  ASSERT_EQ(server_->PullEngineService(true, first), 0);
  EXPECT_EQ(first.id, 100u);
  EXPECT_EQ(Origin(first.impl), "a:Create_Probe");
  // With no tag given, the lines of both the server and the loader are compared, so the order
  // between them is checked too: the loader is entered in the cache before the library is opened.
  ExpectLines({
      PullStart(0),
      {kInfo, "CVEngineDllParser", "CVEngineDllParser", "Create new CVEngineDllParser for lib[" + kEngineA + "]."},
      {kInfo, "ENGINE", "InitServiceInfo", "libLoaderInfo add Probe"},
      {kInfo, "CVEngineDllParser", "Load", "Start to dlopen Load lib[" + kEngineA + "]."},
      {kInfo, "CVEngineDllParser", "Load", "dlopen load lib[" + Resolved(kEngineA) + "] success."},
      CreatedLine("Probe", 7, 100),
      CreateSuccess(1),
  });

  // Same client, same type: a new instance, from the cached loader, loading nothing.
  logs_.Clear();
  EngineServiceInfo second = Request(7, "Probe", kEngineA);
  ASSERT_EQ(server_->PullEngineService(true, second), 0);
  EXPECT_EQ(second.id, 101u);
  EXPECT_NE(second.impl, first.impl);
  // Not one CVEngineDllParser line may appear here, which is what proves that the library was not
  // opened again.
  ExpectLines({PullStart(0), kLoaderCached, CreatedLine("Probe", 7, 101), CreateSuccess(2)});
  EXPECT_EQ(EngineServerTestPeer::LoaderCount(*server_), 1u);
  // Two services of one type mean two adapters, although both came through one loader.
  EXPECT_EQ(LiveAdapters(kEngineA), 2);
}

TEST_F(RegistryTest, IdsRiseAcrossDeletesAndAreNeverReused) {
  EXPECT_EQ(Create(7), 100u);
  EXPECT_EQ(Create(8), 101u);
  EXPECT_EQ(Create(7), 102u);
  // Type and path are left empty because a delete goes by id and pid alone.
  ASSERT_EQ(server_->DeleteEngineService(Request(8, "", "", 101)), 0);
  EXPECT_EQ(Create(8), 103u);
  ASSERT_EQ(server_->DeleteEngineService(Request(8, "", "", 103)), 0);  // the newest id
  EXPECT_EQ(Create(8), 104u);
  server_->DeleteAllServiceInPid(7);
  server_->DeleteAllServiceInPid(8);
  // Even an empty registry does not reset the counter: 104 was the last id handed out, so the next
  // creation gets 105.
  ASSERT_EQ(Services(), 0u);
  EXPECT_EQ(Create(9), 105u);
}

TEST_F(RegistryTest, LookUpsByIdAndOwner) {
  EngineServiceInfo stored = Request(7, "Probe", kEngineA);
  ASSERT_EQ(server_->PullEngineService(true, stored), 0);
  ASSERT_EQ(stored.id, 100u);

  // Each case runs against the single service 100 of pid 7. The expected result and lines depend
  // on the id, the pid and, for id 0, the create flag.
  struct Case {
    const char* name;
    unsigned long id;
    int pid;
    bool create;
    int result;
    std::vector<ExpectedLine> lines;
  };
  const std::vector<Case> cases = {
      {"own service", 100, 7, false, 0, {PullStart(100), FindSuccess(1)}},
      {"create flag plays no part in a look-up", 100, 7, true, 0, {PullStart(100), FindSuccess(1)}},
      {"another client's service", 100, 8, false, 1, {PullStart(100), NotFound(8, "Caller", 100)}},
      {"unregistered id creates nothing", 555, 7, true, 1, {PullStart(555), NotFound(7, "Caller", 555)}},
      {"id 0 without create", 0, 7, false, 1, {PullStart(0), kNotCreate}},
  };

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    logs_.Clear();
    // Type and path are deliberately not those of the service, so it shows whether the server
    // filled in the record or left it alone.
    EngineServiceInfo info = Request(c.pid, "Caller", "/caller/libcaller.so", c.id);
    EXPECT_EQ(server_->PullEngineService(c.create, info), c.result);
    ExpectLines(c.lines);
    if (c.result == 0) {
      // All five fields come from the registry's record.
      EXPECT_EQ(info.id, stored.id);
      EXPECT_EQ(info.pid, stored.pid);
      EXPECT_EQ(info.type, "Probe");
      EXPECT_EQ(info.dllPath, kEngineA);
      EXPECT_EQ(info.impl, stored.impl);
    } else {
      // A refused look-up must leave the caller's record as it was and hand out no adapter, so a
      // client learns nothing of another client's service.
      EXPECT_EQ(info.id, c.id);
      EXPECT_EQ(info.pid, c.pid);
      EXPECT_EQ(info.type, "Caller");
      EXPECT_EQ(info.dllPath, "/caller/libcaller.so");
      EXPECT_EQ(info.impl, nullptr);
    }
    EXPECT_EQ(Services(), 1u);
    // Neither a look-up nor a refusal uses up an id: after service 100 the next one stays 101.
    EXPECT_EQ(NextId(), 101u);
  }
}

// A load that fails is not remembered: the next init of the type with the
// right path loads the library and succeeds.
TEST_F(RegistryTest, FailedLoadIsForgottenAndTheRightPathWorks) {
  test::TempDir dir;
  const std::string text = dir.File("not_a_library.so");
  ASSERT_TRUE(test::WriteFile(text, "plain text\n"));
  const std::string fifo = dir.File("fifo.so");
  // Opening a fifo for reading normally blocks until a writer appears, and this one has none. The
  // loader is expected to name the file type and refuse.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const ExpectedLine added = {kInfo, "ENGINE", "InitServiceInfo", "libLoaderInfo add Probe"};
  // Resolves the path when it is called, so the files must exist by the time the case table is
  // built; otherwise the expected text would hold an empty path.
  auto removed = [](const std::string& path) {
    return ExpectedLine{kInfo, "ENGINE", "InitServiceInfo",
                        "libLoaderInfo remove Probe: lib[" + Resolved(path) + "] did not load"};
  };
  struct Case {
    const char* name;
    std::string path;
    // Empty for paths that do not resolve, because they fail before a loader is cached. A path
    // that resolves but does not load is first added and then removed.
    std::vector<ExpectedLine> cacheLines;  // between the start line and kNoCreator
    std::string loaderError;               // the loader's error line starts with this
  };
  const std::vector<Case> cases = {
      {"empty path", "", {}, "dllPath is empty."},
      {"missing file (a typo)", "/nonexistent-krel-dir/libengine.so", {}, "realpath failed!"},
      {"not a library", text, {added, removed(text)}, "dlopen load lib failed, lib [" + Resolved(text) + "]"},
      {"a fifo", fifo, {added, removed(fifo)}, "lib[" + Resolved(fifo) + "] is a fifo, not a regular file."},
      {"a symbol nobody defines",
       kUnboundEngine,
       {added, removed(kUnboundEngine)},
       "dlopen load lib failed, lib [" + Resolved(kUnboundEngine) + "], errmsg ["},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh server per case starts without loaders and with id 100, which the checks at the end
    // of the loop count on.
    server_ = std::make_unique<EngineServer>();
    logs_.Clear();
    EngineServiceInfo bad = Request(7, "Probe", c.path);
    EXPECT_EQ(server_->PullEngineService(true, bad), 1);
    EXPECT_EQ(bad.id, 0u);
    EXPECT_EQ(bad.impl, nullptr);
    // For the fifo this gives start, add, remove, no creator, init failed; for the empty path just
    // start, no creator, init failed.
    std::vector<ExpectedLine> expected = {PullStart(0)};
    expected.insert(expected.end(), c.cacheLines.begin(), c.cacheLines.end());
    expected.push_back(kNoCreator);
    expected.push_back(kInitFailed);
    ExpectLines(expected, "ENGINE");
    bool loaderSaidWhy = false;
    for (const ExpectedLine& line : Lines("CVEngineDllParser")) {
      // A prefix comparison, because the text that follows can include the dynamic linker's own
      // message, which differs between systems.
      if (line.level == kError && line.text.rfind(c.loaderError, 0) == 0) loaderSaidWhy = true;
    }
    EXPECT_TRUE(loaderSaidWhy) << logs_.Dump();
    // A loader left behind here would be found by the next creation of the type and keep it from
    // working.
    EXPECT_EQ(EngineServerTestPeer::LoaderCount(*server_), 0u);

    // The right path for the same type: loaded now, and the first id.
    logs_.Clear();
    EngineServiceInfo good = Request(7, "Probe", kEngineA);
    ASSERT_EQ(server_->PullEngineService(true, good), 0) << logs_.Dump();
    // The failed attempt used up no id.
    EXPECT_EQ(good.id, 100u);
    EXPECT_EQ(Origin(good.impl), "a:Create_Probe");
    EXPECT_TRUE(logs_.Has("libLoaderInfo add Probe", kInfo)) << logs_.Dump();
    EXPECT_TRUE(logs_.Has("dlopen load lib[" + Resolved(kEngineA) + "] success.", kInfo)) << logs_.Dump();
    EXPECT_EQ(Services(), 1u);
    EXPECT_EQ(EngineServerTestPeer::LoaderCount(*server_), 1u);
  }
}

// Loaders are kept per type and library: two libraries that both define a
// type each serve the services created from them.
TEST_F(RegistryTest, EachLibraryOfATypeServesItsOwnServices) {
  EngineServiceInfo first = Request(7, "Probe", kEngineA);
  ASSERT_EQ(server_->PullEngineService(true, first), 0);
  logs_.Clear();
  EngineServiceInfo second = Request(8, "Probe", kEngineB);
  ASSERT_EQ(server_->PullEngineService(true, second), 0);
  EXPECT_EQ(Origin(first.impl), "a:Create_Probe");
  EXPECT_EQ(Origin(second.impl), "b:Create_Probe");
  EXPECT_TRUE(logs_.Has("libLoaderInfo add Probe", kInfo)) << logs_.Dump();
  EXPECT_TRUE(logs_.Has("dlopen load lib[" + Resolved(kEngineB) + "] success.", kInfo)) << logs_.Dump();
  EXPECT_EQ(LiveAdapters(kEngineA), 1);
  EXPECT_EQ(LiveAdapters(kEngineB), 1);

  // Later creations go to the library they name, from its cached loader;
  // another spelling of a path is the same library.
  logs_.Clear();
  const std::string otherSpelling =
      kEngineB.substr(0, kEngineB.rfind('/')) + "/./" + kEngineB.substr(kEngineB.rfind('/') + 1);
  for (const std::string& path : {kEngineA, otherSpelling}) {
    EngineServiceInfo again = Request(9, "Probe", path);
    ASSERT_EQ(server_->PullEngineService(true, again), 0);
    EXPECT_EQ(Origin(again.impl), path == kEngineA ? "a:Create_Probe" : "b:Create_Probe");
  }
  EXPECT_EQ(logs_.Count("engine_service PullEngineService find", kInfo), 2u);
  EXPECT_EQ(Lines("CVEngineDllParser").size(), 0u) << logs_.Dump();
  EXPECT_EQ(EngineServerTestPeer::LoaderCount(*server_), 2u);

  // Another type of library b has a loader of its own.
  EngineServiceInfo other = Request(7, "", kEngineB);
  ASSERT_EQ(server_->PullEngineService(true, other), 0);
  EXPECT_EQ(Origin(other.impl), "b:Create_");
  EXPECT_EQ(EngineServerTestPeer::LoaderCount(*server_), 3u);
}

TEST_F(RegistryTest, CreationFailuresAfterLoading) {
  struct Case {
    const char* name;
    std::string type;
    std::vector<ExpectedLine> failure;  // the failure and the loader's removal, in order
    std::string loaderLinePrefix;       // a GetFunction line that comes before, if any
  };
  // Neither loader is kept: no service came of it.
  const Case cases[] = {
      {"creator leaves the pointer empty",
       "Empty",
       {{kInfo, "ENGINE", "EndLoaderUse", "libLoaderInfo remove Empty: no service was created"},
        {kError, "ENGINE", "InitServiceInfo", "PullEngineService get impl is nullptr."}},
       ""},
      {"library has no creator for the type",
       "Absent",
       {kNoCreator,
        {kInfo, "ENGINE", "InitServiceInfo",
         "libLoaderInfo remove Absent: lib[" + Resolved(kEngineA) + "] has no Create_Absent"}},
       "dlopen dlsym failed, errmsg ["},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_ = std::make_unique<EngineServer>();
    EngineServiceInfo info = Request(7, c.type, kEngineA);
    // An adapter the caller left in its record must not pass for the creator's.
    info.impl = std::make_shared<StandInAdapter>();
    logs_.Clear();
    EXPECT_EQ(server_->PullEngineService(true, info), 1);
    EXPECT_EQ(info.id, 0u);
    std::vector<ExpectedLine> expected = {PullStart(0), {kInfo, "ENGINE", "InitServiceInfo", "libLoaderInfo add " + c.type}};
    expected.insert(expected.end(), c.failure.begin(), c.failure.end());
    expected.push_back(kInitFailed);
    ExpectLines(expected, "ENGINE");
    std::vector<ExpectedLine> lookups;
    for (const ExpectedLine& line : Lines("CVEngineDllParser")) {
      if (line.function == "GetFunction") lookups.push_back(line);
    }
    ASSERT_EQ(lookups.size(), c.loaderLinePrefix.empty() ? 0u : 1u) << logs_.Dump();
    if (!lookups.empty()) {
      EXPECT_EQ(lookups[0].level, kError);
      EXPECT_EQ(lookups[0].text.rfind(c.loaderLinePrefix, 0), 0u) << lookups[0].text;
      EXPECT_NE(lookups[0].text.find("Create_" + c.type), std::string::npos) << lookups[0].text;
    }
    EXPECT_EQ(Services(), 0u);
    EXPECT_EQ(NextId(), 100u);
    EXPECT_EQ(EngineServerTestPeer::LoaderCount(*server_), 0u);
    EXPECT_EQ(Create(7), 100u);
  }
}

TEST_F(RegistryTest, EmptyTypeUsesTheBareCreatorPrefix) {
  EngineServiceInfo info = Request(7, "", kEngineA);
  ASSERT_EQ(server_->PullEngineService(true, info), 0);
  EXPECT_EQ(Origin(info.impl), "a:Create_");
  EXPECT_TRUE(logs_.Has("libLoaderInfo add ", kInfo)) << logs_.Dump();
  EXPECT_TRUE(logs_.Has("Create service type[] succeed for pid[7], serviceId[100]", kInfo));
  logs_.Clear();
  EXPECT_EQ(Create(7, "", kEngineA), 101u);
  EXPECT_TRUE(logs_.Has("engine_service PullEngineService find", kInfo));
  EXPECT_EQ(EngineServerTestPeer::LoaderCount(*server_), 1u);
}

TEST_F(RegistryTest, DeleteOneService) {
  ASSERT_EQ(Create(7), 100u);
  ASSERT_EQ(Create(7), 101u);
  struct Step {
    const char* name;
    unsigned long id;
    int pid;
    int result;
    std::vector<ExpectedLine> lines;
  };
  const Step steps[] = {
      {"another client's service", 100, 8, 1, {DeleteStart(100)}},
      {"unregistered id", 555, 7, 1, {DeleteStart(555)}},
      {"own service",
       100,
       7,
       0,
       {DeleteStart(100),
        {kInfo, "ENGINE", "DeleteEngineService", "engine_service DeleteEngineService SUCCESS, servicesInfo_.size=1"}}},
      {"same id again", 100, 7, 1, {DeleteStart(100)}},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    logs_.Clear();
    EXPECT_EQ(server_->DeleteEngineService(Request(s.pid, "Probe", kEngineA, s.id)), s.result);
    ExpectLines(s.lines, "ENGINE");
  }
  EXPECT_EQ(LiveAdapters(kEngineA), 1);

  // A command still holding its copy keeps the adapter past the delete.
  EngineServiceInfo inFlight = Request(7, "", "", 101);
  ASSERT_EQ(server_->PullEngineService(false, inFlight), 0);
  logs_.Clear();
  ASSERT_EQ(server_->DeleteEngineService(inFlight), 0);
  EXPECT_FALSE(logs_.Has("adapter destroyed"));
  EXPECT_EQ(Origin(inFlight.impl), "a:Create_Probe");
  inFlight.impl.reset();
  EXPECT_TRUE(logs_.Has("adapter destroyed"));
  EXPECT_EQ(LiveAdapters(kEngineA), 0);

  // The last service of the type is gone; its library is not.
  EXPECT_TRUE(IsLoaded(kEngineA));
  logs_.Clear();
  EXPECT_EQ(Create(7), 102u);
  EXPECT_TRUE(logs_.Has("engine_service PullEngineService find", kInfo));
  EXPECT_EQ(Lines("CVEngineDllParser").size(), 0u) << logs_.Dump();
}

TEST_F(RegistryTest, DeleteAllServicesOfAProcess) {
  for (int pid : {7, 8, 7, 8, 7}) Create(pid);  // pid 7: 100, 102, 104; pid 8: 101, 103
  auto listener7 = std::make_shared<TestListener>();
  auto listener9 = std::make_shared<TestListener>();
  EngineServerTestPeer::AddListener(*server_, 7, listener7);
  EngineServerTestPeer::AddListener(*server_, 9, listener9);
  std::weak_ptr<rpc::IRPCListener> weak7 = listener7;
  listener7.reset();

  logs_.Clear();
  server_->DeleteAllServiceInPid(7);
  ExpectLines(
      {
          {kInfo, "ENGINE", "DeleteAllServiceInPid", "delete service with id[100] in pid[7], servicesInfo_.size=4"},
          {kInfo, "ENGINE", "DeleteAllServiceInPid", "delete service with id[102] in pid[7], servicesInfo_.size=3"},
          {kInfo, "ENGINE", "DeleteAllServiceInPid", "delete service with id[104] in pid[7], servicesInfo_.size=2"},
          {kInfo, "ENGINE", "DeleteAllServiceInPid",
           "engine_service DeleteAllServiceInPid erase pid = 7, iRPCListenerMap_.size=1"},
      },
      "ENGINE");
  EXPECT_TRUE(weak7.expired());
  EXPECT_EQ(LiveAdapters(kEngineA), 2);
  for (unsigned long id : {101ul, 103ul}) {
    EngineServiceInfo info = Request(8, "", "", id);
    EXPECT_EQ(server_->PullEngineService(false, info), 0) << id;
  }

  struct Case {
    int pid;
    std::vector<ExpectedLine> lines;
  };
  const Case cases[] = {
      {42, {}},  // nothing of that pid: not a single line
      {7, {}},   // already gone
      {9,
       {{kInfo, "ENGINE", "DeleteAllServiceInPid",
         "engine_service DeleteAllServiceInPid erase pid = 9, iRPCListenerMap_.size=0"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pid);
    logs_.Clear();
    server_->DeleteAllServiceInPid(c.pid);
    ExpectLines(c.lines);
  }
  EXPECT_EQ(Services(), 2u);
  EXPECT_EQ(EngineServerTestPeer::ListenerCount(*server_), 0u);
  EXPECT_EQ(listener9.use_count(), 1);
}

// After the 64-bit counter wraps, ids of live services are passed over.
TEST_F(RegistryTest, CounterWrapSkipsIdsInUse) {
  // Each case creates ids 100 to 102 for pid 7, deletes some of them, moves the counter close to
  // its end and creates more services for pid 8.
  struct Case {
    const char* name;
    std::vector<unsigned long> deleteBeforeWrap;  // of 100, 101, 102 created first
    unsigned long counter;
    std::vector<unsigned long> expectedIds;
    unsigned long nextAfter;
  };
  // In the second case 100 and 102 stay alive. The counter gives ULONG_MAX, wraps to 100, which is
  // taken, gives 101, passes over 102 and gives 103, leaving 104 as next. The restart is at 100,
  // so 0 keeps its meaning of no service.
  const Case cases[] = {
      {"restarts at 100 when free", {100, 101, 102}, ULONG_MAX - 1, {ULONG_MAX - 1, ULONG_MAX, 100, 101}, 102},
      {"passes over live ids", {101}, ULONG_MAX, {ULONG_MAX, 101, 103}, 104},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_ = std::make_unique<EngineServer>();
    for (int i = 0; i < 3; ++i) Create(7);
    for (unsigned long id : c.deleteBeforeWrap) ASSERT_EQ(server_->DeleteEngineService(Request(7, "", "", id)), 0);
    EngineServerTestPeer::SetNextServiceId(*server_, c.counter);
    std::vector<unsigned long> ids;
    for (size_t i = 0; i < c.expectedIds.size(); ++i) ids.push_back(Create(8));
    EXPECT_EQ(ids, c.expectedIds);
    EXPECT_EQ(NextId(), c.nextAfter);
    // The services that were passed over still belong to their first owner.
    for (unsigned long id : {100ul, 101ul, 102ul}) {
      // In the first case 100 and 101 exist again but belong to pid 8, so the look-up for pid 7
      // must fail on the owner and not on the id.
      bool kept = std::find(c.deleteBeforeWrap.begin(), c.deleteBeforeWrap.end(), id) == c.deleteBeforeWrap.end();
      EngineServiceInfo probe = Request(7, "", "", id);
      EXPECT_EQ(server_->PullEngineService(false, probe), kept ? 0 : 1) << id;
    }
  }
}

TEST_F(RegistryTest, DestructionDropsListenersThenAdaptersThenLoaders) {
  Create(7);
  EngineServerTestPeer::AddListener(*server_, 7, std::make_shared<TestListener>());
  logs_.Clear();
  server_.reset();
  // The adapters' code lives in the engine library, so they have to be gone before their loader
  // is. The function column is empty for the TEST lines because these messages carry no file and
  // function prefix.
  ExpectLines({
      {kInfo, "TEST", "", "listener destroyed"},
      {kInfo, "TEST", "", "adapter destroyed"},
      {kInfo, "CVEngineDllParser", "Unload", "dlopen Unload so [" + kEngineA + "] start."},
      {kInfo, "CVEngineDllParser", "Unload", "dlopen Unload so [" + kEngineA + "] end."},
  });
  EXPECT_TRUE(IsLoaded(kEngineA));  // unloaded without closing
}

TEST_F(RegistryTest, ManyThreadsCreateFindAndDelete) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 40;
  struct Outcome {
    std::vector<unsigned long> created;
    std::set<unsigned long> kept;
    int failures = 0;
  };
  std::vector<Outcome> outcomes(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([this, t, &outcomes] {
      const int pid = 1000 + t;
      Outcome& out = outcomes[t];
      EngineServerTestPeer::AddListener(*server_, pid, std::make_shared<TestListener>());
      for (int r = 0; r < kRounds; ++r) {
        EngineServiceInfo info = Request(pid, r % 2 == 0 ? "Probe" : "", kEngineA);
        if (server_->PullEngineService(true, info) != 0) {
          ++out.failures;
          continue;
        }
        out.created.push_back(info.id);
        EngineServiceInfo found = Request(pid, "", "", info.id);
        if (server_->PullEngineService(false, found) != 0 || found.impl != info.impl) ++out.failures;
        EngineServiceInfo stranger = Request(pid + kThreads, "", "", info.id);
        if (server_->PullEngineService(false, stranger) != 1) ++out.failures;
        if (r % 3 == 0) {
          if (server_->DeleteEngineService(info) != 0 || server_->DeleteEngineService(info) != 1) ++out.failures;
        } else {
          out.kept.insert(info.id);
        }
      }
      // Odd threads' processes "die" while the others still work.
      if (t % 2 == 1) {
        server_->DeleteAllServiceInPid(pid);
        out.kept.clear();
      }
    });
  }
  for (std::thread& thread : threads) thread.join();

  std::set<unsigned long> ids;
  size_t kept = 0;
  for (const Outcome& out : outcomes) {
    EXPECT_EQ(out.failures, 0);
    ids.insert(out.created.begin(), out.created.end());
    kept += out.kept.size();
  }
  // Every creation got its own id, and together they are exactly 100, 101, ...
  ASSERT_EQ(ids.size(), static_cast<size_t>(kThreads * kRounds));
  EXPECT_EQ(*ids.begin(), 100u);
  EXPECT_EQ(*ids.rbegin(), 100u + kThreads * kRounds - 1);
  EXPECT_EQ(Services(), kept);
  EXPECT_EQ(LiveAdapters(kEngineA), static_cast<int>(kept));
  EXPECT_EQ(EngineServerTestPeer::ListenerCount(*server_), static_cast<size_t>(kThreads / 2));
  EXPECT_EQ(EngineServerTestPeer::LoaderCount(*server_), 2u);
  // One loader per type; a loader whose every user died meanwhile is dropped
  // and loaded again by a later creation, so each type loaded at least once.
  EXPECT_GE(logs_.Count("Start to dlopen Load lib[" + kEngineA + "]."), 2u);
  // Each id is still there exactly when its owner kept it.
  for (int t = 0; t < kThreads; ++t) {
    for (unsigned long id : outcomes[t].created) {
      EngineServiceInfo info = Request(1000 + t, "", "", id);
      EXPECT_EQ(server_->PullEngineService(false, info), outcomes[t].kept.count(id) != 0 ? 0 : 1) << id;
    }
  }
}

// The slow engine's gate, reached through the test's own handle on the
// library (the server's dlopen of the same path finds the same object).
class SlowEngine {
 public:
  SlowEngine() : handle_(dlopen(kSlowEngine.c_str(), RTLD_NOW)) {
    EXPECT_NE(handle_, nullptr) << dlerror();
    if (handle_ == nullptr) return;
    close_ = reinterpret_cast<void (*)()>(dlsym(handle_, "SlowEngineCloseGate"));
    open_ = reinterpret_cast<void (*)()>(dlsym(handle_, "SlowEngineOpenGate"));
    waitFor_ = reinterpret_cast<bool (*)(int)>(dlsym(handle_, "SlowEngineWaitForWaiting"));
    live_ = reinterpret_cast<int (*)()>(dlsym(handle_, "SlowEngineLiveAdapters"));
    // The gate is closed on construction, so a SlowEngine has to exist before the first gated
    // creation starts; otherwise that creator could run straight through.
    close_();
  }
  ~SlowEngine() {
    if (handle_ == nullptr) return;
    // The gate is a state of the library and not of this object, so it is left open for whoever
    // uses the library next.
    open_();
    dlclose(handle_);
  }
  void OpenGate() { open_(); }
  // Whether exactly `count` creators wait at the gate (waiting up to 60 s).
  bool Waiting(int count) { return waitFor_(count); }
  int LiveAdapters() { return live_(); }

 private:
  void* handle_;
  void (*close_)() = nullptr;
  void (*open_)() = nullptr;
  bool (*waitFor_)(int) = nullptr;
  int (*live_)() = nullptr;
};

// One creation on a thread of its own.
class CreationThread {
 public:
  // Starts the creation at once. The thread works on this object's own copy of the request, but
  // refers to the server, which has to outlive it.
  CreationThread(EngineServer& server, EngineServiceInfo request)
      : info_(std::move(request)), thread_([this, &server] { result_ = server.PullEngineService(true, info_); }) {}
  ~CreationThread() {
    // Destroying a std::thread that is still joinable ends the program, so a test that did not
    // call Join gets the wait here.
    if (thread_.joinable()) thread_.join();
  }
  // The result once the creation is over.
  int Join() {
    thread_.join();
    return result_;
  }
  // The thread writes to the record while it runs and no lock guards it, so it may be read only
  // after Join.
  const EngineServiceInfo& info() const { return info_; }

 private:
  // The order of these members matters: the thread starts while thread_ is initialized and uses
  // info_ and result_, so both must be set up before it.
  EngineServiceInfo info_;
  // Neither 0 nor 1, the results the tests expect from the server, so a value that was never
  // written stands out.
  int result_ = -1;
  std::thread thread_;
};

// Sets (or, with null, removes) an environment variable for its scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    const char* old = getenv(name);
    hadOld_ = old != nullptr;
    // The text is copied because setenv may invalidate the pointer that getenv returned.
    if (hadOld_) old_ = old;
    if (value != nullptr) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  ~ScopedEnv() {
    // A variable that was set to an empty string is restored as such, and one that was not set is
    // removed again.
    if (hadOld_) {
      setenv(name_, old_.c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  const char* name_;
  bool hadOld_ = false;
  std::string old_;
};

// A creator that waits holds up no other call: while it waits (the gate is
// closed until the end), other clients look up, process, create from other
// libraries and from the same one, destroy and die.
TEST_F(RegistryTest, ASlowCreatorHoldsUpNoOtherCall) {
  SlowEngine slow;
  const unsigned long other = Create(8);  // 100, from library a
  CreationThread gated(*server_, Request(7, "Gated", kSlowEngine));
  // Waits until the creator is really at the gate; without this the calls below might run before
  // it and prove nothing.
  ASSERT_TRUE(slow.Waiting(1));

  EngineServiceInfo found = Request(8, "", "", other);
  ASSERT_EQ(server_->PullEngineService(false, found), 0);
  Context in, out;
  std::vector<std::shared_ptr<SharedMemoryTensor>> inputs, outputs;
  // The adapter is used, not just found, while the other client's creator is still waiting.
  EXPECT_EQ(found.impl->Process(in, inputs, outputs, out), 0);
  EXPECT_EQ(Create(8), 101u);
  // The same library through another type: neither its loading nor its creator may wait for the
  // gated one.
  EXPECT_EQ(Create(8, "Quick", kSlowEngine), 102u);
  // A second creator of the same library runs beside the first.
  CreationThread second(*server_, Request(9, "Gated", kSlowEngine));
  ASSERT_TRUE(slow.Waiting(2));
  EXPECT_EQ(server_->DeleteEngineService(Request(8, "", "", other)), 0);
  // Pid 10 owns nothing here; what counts is that a death notice returns while creators wait.
  server_->DeleteAllServiceInPid(10);
  // Services 101 and 102. Service 100 was deleted, and the two gated ones are not registered
  // before their creators return.
  EXPECT_EQ(Services(), 2u);
  // Everything above returned while both creators still wait.
  ASSERT_TRUE(slow.Waiting(2));

  slow.OpenGate();
  EXPECT_EQ(gated.Join(), 0);
  EXPECT_EQ(second.Join(), 0);
  std::set<unsigned long> ids = {gated.info().id, second.info().id};
  // Compared as a set because either thread may finish first. 100 to 102 went to creations that
  // started later or returned sooner.
  EXPECT_EQ(ids, (std::set<unsigned long>{103, 104}));  // ids are handed out when the creator is done
  // The two from before the gate opened plus the two gated ones.
  EXPECT_EQ(Services(), 4u);
  EXPECT_EQ(logs_.Count("dlopen load lib[" + Resolved(kSlowEngine) + "] success."), 2u);  // Gated, Quick
  EXPECT_EQ(slow.LiveAdapters(), 3);                                                      // Quick and the two Gated
}

// A service whose creation was under way when its client's death notice ran
// never enters the registry; a creation that starts after the notice does.
TEST_F(RegistryTest, ServiceCreatedWhileItsClientDiesIsDropped) {
  SlowEngine slow;
  CreationThread doomed(*server_, Request(7, "Gated", kSlowEngine));
  ASSERT_TRUE(slow.Waiting(1));
  // Runs while the creator waits, so there is no entry to delete yet; the server has to remember
  // that this creation lost its client.
  server_->DeleteAllServiceInPid(7);
  // Same pid, but started after the notice: the notice affects creations under way and does not
  // block the pid for good.
  EXPECT_EQ(Create(7, "Quick", kSlowEngine), 100u);
  // Also drops the start line of the doomed creation, so the comparison below sees just what
  // happens after the gate opens.
  logs_.Clear();
  slow.OpenGate();
  EXPECT_EQ(doomed.Join(), 1);
  EXPECT_EQ(doomed.info().id, 0u);
  EXPECT_EQ(doomed.info().impl, nullptr);
  ExpectLines({{kError, "ENGINE", "PullEngineService",
                "pid[7] died while service type[Gated] was created; the service is dropped"}},
              "ENGINE");
  EXPECT_EQ(slow.LiveAdapters(), 1);  // only the Quick one
  EXPECT_EQ(Services(), 1u);
  // The dropped service took no id, so 101 follows directly on the Quick service's 100.
  EXPECT_EQ(Create(7), 101u);
  server_.reset();
  // Can still be asked after the server is gone, because slow holds its own handle on the library.
  EXPECT_EQ(slow.LiveAdapters(), 0);
}

// Inits of one type and library at once load it once.
TEST_F(RegistryTest, ConcurrentInitsOfOneLibraryLoadItOnce) {
  constexpr int kThreads = 8;
  std::vector<std::unique_ptr<CreationThread>> threads;
  for (int t = 0; t < kThreads; ++t) {
    // Held by pointer because the running thread uses the object's address, so the object must
    // stay where it is. Each thread has a pid of its own, 7 to 14.
    threads.push_back(std::make_unique<CreationThread>(*server_, Request(7 + t, "Probe", kEngineB)));
  }
  std::set<unsigned long> ids;
  for (auto& thread : threads) {
    EXPECT_EQ(thread->Join(), 0);
    ids.insert(thread->info().id);
  }
  // Eight distinct ids show that each racing creation got a service of its own, although they
  // share one loader.
  EXPECT_EQ(ids.size(), static_cast<size_t>(kThreads));
  EXPECT_EQ(*ids.begin(), 100u);
  EXPECT_EQ(logs_.Count("Start to dlopen Load lib[" + Resolved(kEngineB) + "]."), 1u) << logs_.Dump();
  // One creation adds the loader and the other seven must find it, even those that arrive while
  // the library is still being opened.
  EXPECT_EQ(logs_.Count("libLoaderInfo add Probe"), 1u);
  EXPECT_EQ(EngineServerTestPeer::LoaderCount(*server_), 1u);
}

// Registered services and creations under way are reported separately, but it is their sum that is
// held against the bound.
ExpectedLine BoundLine(int pid, size_t services, size_t creating, size_t bound, const std::string& type) {
  return {kError, "ENGINE", "PullEngineService",
          "pid[" + std::to_string(pid) + "] holds " + std::to_string(services) + " services and creates " +
              std::to_string(creating) + ", at most " + std::to_string(bound) + ": service type[" + type +
              "] not created"};
}

// KREL_MAX_SERVICES_PER_CLIENT bounds the services of each client process,
// creations under way included.
TEST_F(RegistryTest, ServicesPerClientAreBounded) {
  // Set before the new server is built below; the one from the fixture was constructed without
  // this value.
  ScopedEnv env(kMaxServicesVariable, "3");
  logs_.Clear();
  server_ = std::make_unique<EngineServer>();
  EXPECT_TRUE(logs_.Has("KREL_MAX_SERVICES_PER_CLIENT: at most 3 services per client", kInfo)) << logs_.Dump();
  for (unsigned long id = 100; id < 103; ++id) EXPECT_EQ(Create(7), id);
  logs_.Clear();
  EngineServiceInfo refused = Request(7, "Probe", kEngineA);
  EXPECT_EQ(server_->PullEngineService(true, refused), 1);
  EXPECT_EQ(refused.id, 0u);
  // Three services and no creation under way already reach the bound of 3. The exact list shows
  // that neither a loader nor a cache line was written.
  ExpectLines({PullStart(0), BoundLine(7, 3, 0, 3, "Probe")});  // refused before any loading
  EXPECT_EQ(Create(8), 103u);                                   // other clients are not affected
  ASSERT_EQ(server_->DeleteEngineService(Request(7, "", "", 101)), 0);
  // One delete frees one place. The id is 104 because pid 8 took 103 and the refused request took
  // none.
  EXPECT_EQ(Create(7), 104u);
  server_->DeleteAllServiceInPid(7);
  // The death notice frees all places of the pid at once, so three more creations fit, with ids
  // 105 to 107.
  for (unsigned long id = 105; id < 108; ++id) EXPECT_EQ(Create(7), id);

  // A creation under way counts.
  SlowEngine slow;
  CreationThread gated(*server_, Request(8, "Gated", kSlowEngine));
  ASSERT_TRUE(slow.Waiting(1));
  // Pid 8 now has 103 and 108 registered and one creation at the gate, which makes 3.
  EXPECT_EQ(Create(8), 108u);
  logs_.Clear();
  EngineServiceInfo fourth = Request(8, "Probe", kEngineA);
  // Refused although just two services are registered. If waiting creations did not count, a
  // client could pass the bound by starting many at once.
  EXPECT_EQ(server_->PullEngineService(true, fourth), 1);
  EXPECT_TRUE(logs_.Has(BoundLine(8, 2, 1, 3, "Probe").text, kError)) << logs_.Dump();
  slow.OpenGate();
  EXPECT_EQ(gated.Join(), 0);
  // Three of pid 7 and three of pid 8, the gated one now included: reaching the bound did not harm
  // a creation already admitted.
  EXPECT_EQ(Services(), 6u);
  server_.reset();
}

// What a client asks for that no engine needs leaves nothing behind: a type
// over 255 bytes is refused before any loader exists, and inits of types the
// library has no creator for keep no loader, however many there are.
TEST_F(RegistryTest, RefusedAndFailedCreationsKeepNoLoader) {
  const std::string longest(EngineServer::kMaxServiceTypeBytes, 'T');
  const std::string tooLong(EngineServer::kMaxServiceTypeBytes + 1, 'T');
  const ExpectedLine refused = {kError, "ENGINE", "PullEngineService",
                                "pid[7] service type of 256 bytes refused, at most 255: type[" +
                                    std::string(64, 'T') + "...] not created"};
  struct Case {
    const char* name;
    std::string type;
    bool refusedAtOnce;  // else the library loads and has no creator
  };
  const Case cases[] = {
      {"255 bytes go on to the look-up", longest, false},
      {"256 bytes are refused", tooLong, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    logs_.Clear();
    EngineServiceInfo info = Request(7, c.type, kEngineA);
    EXPECT_EQ(server_->PullEngineService(true, info), 1);
    if (c.refusedAtOnce) {
      ExpectLines({PullStart(0), refused});
    } else {
      EXPECT_TRUE(logs_.Has(kNoCreator.text, kError)) << logs_.Dump();
    }
    EXPECT_EQ(EngineServerTestPeer::LoaderCount(*server_), 0u);
  }
  // Many distinct types without a creator, as a hostile client sends them.
  for (int i = 0; i < 300; ++i) {
    EngineServiceInfo info = Request(7, "Missing" + std::to_string(i) + std::string(200, 'x'), kEngineA);
    EXPECT_EQ(server_->PullEngineService(true, info), 1);
  }
  EXPECT_EQ(EngineServerTestPeer::LoaderCount(*server_), 0u);
  EXPECT_EQ(EngineServerTestPeer::ClientsCountingLoaders(*server_), 0u);
  EXPECT_EQ(Create(7), 100u);
}

// KREL_MAX_LOADERS_PER_CLIENT bounds the loaders (type and library) one
// client uses; a type it already uses costs nothing more, other clients are
// not affected, and its death notice drops the loaders that only it used.
TEST_F(RegistryTest, LoadersPerClientAreBoundedAndGoWithTheClient) {
  ScopedEnv env("KREL_MAX_LOADERS_PER_CLIENT", "2");
  server_ = std::make_unique<EngineServer>();
  EXPECT_TRUE(logs_.Has("KREL_MAX_LOADERS_PER_CLIENT: at most 2 engine loaders per client", kInfo)) << logs_.Dump();
  EXPECT_EQ(Create(7, "Probe", kEngineA), 100u);
  EXPECT_EQ(Create(7, "Probe", kEngineB), 101u);
  EXPECT_EQ(Create(7, "Probe", kEngineA), 102u);  // a loader it uses already
  logs_.Clear();
  EngineServiceInfo third = Request(7, "", kEngineA);
  EXPECT_EQ(server_->PullEngineService(true, third), 1);
  EXPECT_TRUE(logs_.Has("pid[7] uses 2 engine loaders, at most 2: service type[] of lib[" + Resolved(kEngineA) +
                            "] not created",
                        kError))
      << logs_.Dump();
  EXPECT_EQ(Create(8, "", kEngineA), 103u);  // another client
  EXPECT_EQ(Create(8, "Probe", kEngineA), 104u);
  EXPECT_EQ(EngineServerTestPeer::LoaderCount(*server_), 3u);

  server_->DeleteAllServiceInPid(7);
  // Probe of library b was only client 7's; Probe of library a is 8's too.
  EXPECT_EQ(EngineServerTestPeer::LoaderCount(*server_), 2u);
  EXPECT_EQ(EngineServerTestPeer::ClientsCountingLoaders(*server_), 1u);
  // A new process with the number starts with no loaders counted.
  EXPECT_EQ(Create(7, "", kEngineA), 105u);
  EXPECT_EQ(Create(7, "Probe", kEngineB), 106u);
  server_->DeleteAllServiceInPid(7);
  server_->DeleteAllServiceInPid(8);
  EXPECT_EQ(EngineServerTestPeer::LoaderCount(*server_), 0u);
  EXPECT_EQ(EngineServerTestPeer::ClientsCountingLoaders(*server_), 0u);
}

// Without the variable, or with a value that is not a number from 1 to
// 4294967295, a client may hold 4096 services; the 4097th init fails.
TEST_F(RegistryTest, DefaultBoundIs4096AndInvalidValuesAreIgnored) {
  const std::string ignoredSuffix = "] ignored: not a number from 1 to 4294967295; at most 4096 services per client";
  const char* const invalid[] = {"", "0", "-1", "12x", " 5", "abc", "4294967296", "99999999999999999999999"};
  for (const char* value : invalid) {
    SCOPED_TRACE(value);
    ScopedEnv env(kMaxServicesVariable, value);
    server_.reset();
    logs_.Clear();
    server_ = std::make_unique<EngineServer>();
    ExpectLines({{kWarning, "ENGINE", "MaxServicesPerClientFromEnvironment",
                  std::string(kMaxServicesVariable) + "[" + value + ignoredSuffix}});
    for (int i = 0; i < 5; ++i) EXPECT_NE(Create(7), 0u);
  }
  {
    ScopedEnv env(kMaxServicesVariable, "4294967295");
    logs_.Clear();
    server_ = std::make_unique<EngineServer>();
    EXPECT_TRUE(logs_.Has("KREL_MAX_SERVICES_PER_CLIENT: at most 4294967295 services per client", kInfo));
  }

  ScopedEnv env(kMaxServicesVariable, nullptr);
  server_.reset();
  logs_.Clear();
  server_ = std::make_unique<EngineServer>();
  ExpectLines({});  // nothing to say about an unset variable
  for (int i = 0; i < 4096; ++i) {
    EngineServiceInfo info = Request(7, "Probe", kEngineA);
    ASSERT_EQ(server_->PullEngineService(true, info), 0) << i;
  }
  logs_.Clear();
  EngineServiceInfo refused = Request(7, "Probe", kEngineA);
  EXPECT_EQ(server_->PullEngineService(true, refused), 1);
  ExpectLines({PullStart(0), BoundLine(7, 4096, 0, 4096, "Probe")});
  EXPECT_NE(Create(8), 0u);
}

// The loader and call-bytes bounds are read like the services bound: a
// value from 1 to the largest is taken with an info line, anything else is
// ignored with a warning naming the default, and an unset variable says
// nothing.
TEST_F(RegistryTest, LoaderAndCallBytesBoundsComeFromTheEnvironment) {
  const std::string loaders = "KREL_MAX_LOADERS_PER_CLIENT";
  const std::string callBytes = "KREL_MAX_CALL_BYTES";
  const std::string loadersIgnored = "] ignored: not a number from 1 to 65536; at most 64 engine loaders per client";
  const std::string callBytesIgnored =
      "] ignored: not a number from 1 to 1099511627776; the tensors of a call may claim at most 4294967296 bytes";
  struct Case {
    const std::string& variable;
    const char* value;
    std::vector<ExpectedLine> lines;
  };
  const Case cases[] = {
      {loaders, nullptr, {}},
      {loaders, "65536",
       {{kInfo, "ENGINE", "MaxLoadersPerClientFromEnvironment",
         "KREL_MAX_LOADERS_PER_CLIENT: at most 65536 engine loaders per client"}}},
      {loaders, "0", {{kWarning, "ENGINE", "MaxLoadersPerClientFromEnvironment", loaders + "[0" + loadersIgnored}}},
      {loaders, "65537",
       {{kWarning, "ENGINE", "MaxLoadersPerClientFromEnvironment", loaders + "[65537" + loadersIgnored}}},
      {loaders, "2x", {{kWarning, "ENGINE", "MaxLoadersPerClientFromEnvironment", loaders + "[2x" + loadersIgnored}}},
      {callBytes, nullptr, {}},
      {callBytes, "1099511627776",
       {{kInfo, "ENGINE", "MaxCallBytesFromEnvironment",
         "KREL_MAX_CALL_BYTES: the tensors of a call may claim at most 1099511627776 bytes"}}},
      {callBytes, "0", {{kWarning, "ENGINE", "MaxCallBytesFromEnvironment", callBytes + "[0" + callBytesIgnored}}},
      {callBytes, "1099511627777",
       {{kWarning, "ENGINE", "MaxCallBytesFromEnvironment", callBytes + "[1099511627777" + callBytesIgnored}}},
      {callBytes, "4G", {{kWarning, "ENGINE", "MaxCallBytesFromEnvironment", callBytes + "[4G" + callBytesIgnored}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.variable + "=" + (c.value != nullptr ? c.value : "(unset)"));
    ScopedEnv env(c.variable.c_str(), c.value);
    server_.reset();
    logs_.Clear();
    server_ = std::make_unique<EngineServer>();
    ExpectLines(c.lines);
  }
}

// A measurement, not a check: how long process calls on one service take
// while another client's creator sleeps 200 ms. Printed for the report.
TEST_F(RegistryTest, MeasureProcessCallsWhileA200msCreatorRuns) {
  const unsigned long id = Create(8);
  std::vector<double> micros;
  // Atomic because the creating thread sets it while this thread polls it.
  std::atomic<bool> done{false};
  std::thread creating([this, &done] {
    EngineServiceInfo info = Request(7, "Sleep200", kSlowEngine);
    EXPECT_EQ(server_->PullEngineService(true, info), 0);
    done.store(true);
  });
  Context in, out;
  std::vector<std::shared_ptr<SharedMemoryTensor>> inputs, outputs;
  while (!done.load()) {
    // The measured time covers the look-up as well as the Process call, since a command needs both
    // and the look-up is where it could be held up by the creation.
    const auto start = std::chrono::steady_clock::now();
    EngineServiceInfo found = Request(8, "", "", id);
    ASSERT_EQ(server_->PullEngineService(false, found), 0);
    ASSERT_EQ(found.impl->Process(in, inputs, outputs, out), 0);
    micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    // Each look-up adds log lines, so the capture is emptied to keep it from growing; this is done
    // after the time was taken.
    logs_.Clear();
  }
  creating.join();
  // The list is empty if the creator finished before the first round, and the median and maximum
  // below need at least one value.
  ASSERT_FALSE(micros.empty());
  std::sort(micros.begin(), micros.end());
  // Valid on the sorted values; with an even number it takes the upper of the middle two, for
  // example index 2 of 4.
  const double median = micros[micros.size() / 2];
  const double worst = micros.back();
  std::cout << "process calls while a 200 ms creator ran: " << micros.size() << " calls, median " << median
            << " us, max " << worst << " us\n";
  // RecordProperty stores the figures with the test's result, so they also appear in gtest's XML
  // output.
  RecordProperty("calls", static_cast<int>(micros.size()));
  RecordProperty("median_us", std::to_string(median));
  RecordProperty("max_us", std::to_string(worst));
}

TEST(EngineServerInstance, OneInstanceForEveryThread) {
  EngineServer* seen[4] = {};
  std::vector<std::thread> threads;
  // The threads ask at about the same time, so they may race for the first construction. Each
  // writes to its own array slot, and the array is read after the join.
  for (auto& slot : seen) threads.emplace_back([&slot] { slot = &EngineServer::GetInstance(); });
  for (std::thread& thread : threads) thread.join();
  // Compared with the address this thread gets, so all five callers must see the same object.
  for (EngineServer* server : seen) EXPECT_EQ(server, &EngineServer::GetInstance());
}

}  // namespace
}  // namespace krel
