// The engine library loader against real files: a real engine library, a
// missing file, a file that is not a library, relative and over-long paths,
// a fifo, a device, a directory, a socket, and a library that needs a symbol
// nobody defines. Real realpath/dlopen/dlsym/dlclose calls are counted by
// link-time wrappers.
#include "common/utils/cv_engine_dll_parser.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "krel/platform/mutex.h"
#include "krel/platform/thread_annotations.h"
#include "krel/platform/unique_fd.h"
#include "krel/test/log_capture.h"
#include "krel/test/os_probe.h"
#include "os_call_counters.h"

// Read by LeakSanitizer (the asan build) at start; other builds never call
// it. By default it takes every block the dynamic loader allocated for
// reachable; counting them too, a name the loader gave a library and that the
// library's renaming lost is reported at exit as the leak it is.
extern "C" __attribute__((visibility("default"))) const char* __lsan_default_options();
extern "C" const char* __lsan_default_options() { return "use_ld_allocations=0"; }

namespace krel {
namespace {

using test::LogCapture;
using test::LogLine;
using test::OsCallCounts;

constexpr int kInfo = 1;
constexpr int kError = 3;
const char* const kProbeSymbol = "KrelLoaderProbe";
using ProbeFunction = int();

struct ExpectedLine {
  int level;
  std::string function;
  std::string text;
};

// The resolved form of `path`, computed without touching the counters.
std::string Resolved(const std::string& path) {
  char buffer[PATH_MAX + 1] = {};
  return __real_realpath(path.c_str(), buffer) != nullptr ? std::string(buffer) : std::string();
}

// `absolute` padded with "./" components (and one "/" for odd counts) to
// exactly `length` characters; it still names the same file.
std::string PaddedPath(const std::string& absolute, size_t length) {
  const size_t pad = length - absolute.size();
  std::string padded = "/";
  for (size_t i = 0; i < pad / 2; ++i) padded += "./";
  if (pad % 2 != 0) padded += "/";
  padded += absolute.substr(1);
  return padded;
}

// Whether `path` is /proc/<this process>/fd/<number>.
bool IsDescriptorName(const std::string& path) {
  const std::string prefix = "/proc/" + std::to_string(getpid()) + "/fd/";
  return path.size() > prefix.size() && path.compare(0, prefix.size(), prefix) == 0 &&
         path.find_first_not_of("0123456789", prefix.size()) == std::string::npos;
}

// A directory with a file that exists but is no library; removed at the end.
class NotALibrary {
 public:
  NotALibrary() {
    std::string pattern = std::filesystem::temp_directory_path().string() + "/krel-loader-XXXXXX";
    dir_ = mkdtemp(pattern.data()) != nullptr ? pattern : std::string();
    std::ofstream(dir_ + "/not_a_library.so") << "this is plain text, not an ELF object\n";
  }
  ~NotALibrary() {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  // Passed with a "./" so that the given and the resolved path differ.
  std::string GivenPath() const { return dir_ + "/./not_a_library.so"; }
  std::string ResolvedPath() const { return Resolved(dir_ + "/not_a_library.so"); }
  const std::string& dir() const { return dir_; }

 private:
  std::string dir_;
};

// The text dlopen gives for `resolved`, obtained without counting.
std::string DlopenErrorFor(const std::string& resolved) {
  void* handle = __real_dlopen(resolved.c_str(), RTLD_NOW);
  EXPECT_EQ(handle, nullptr);
  const char* error = dlerror();
  return error != nullptr ? error : "";
}

class LoaderTest : public ::testing::Test {
 protected:
  // The loader's lines, checked for tag and file, as (level, function, text).
  std::vector<ExpectedLine> LoaderLines() const {
    std::vector<ExpectedLine> result;
    for (const LogLine& line : logs_.Lines()) {
      EXPECT_EQ(line.tag, "CVEngineDllParser") << line.raw;
      EXPECT_EQ(line.file, line.function == "GetFunction" ? "cv_engine_dll_parser.h" : "cv_engine_dll_parser.cpp")
          << line.raw;
      result.push_back({line.level, line.function, line.text});
    }
    return result;
  }

  void ExpectLines(const std::vector<ExpectedLine>& expected) const {
    std::vector<ExpectedLine> actual = LoaderLines();
    ASSERT_EQ(actual.size(), expected.size()) << logs_.Dump();
    for (size_t i = 0; i < expected.size(); ++i) {
      EXPECT_EQ(actual[i].level, expected[i].level) << "line " << i << "\n" << logs_.Dump();
      EXPECT_EQ(actual[i].function, expected[i].function) << "line " << i << "\n" << logs_.Dump();
      EXPECT_EQ(actual[i].text, expected[i].text) << "line " << i << "\n" << logs_.Dump();
    }
  }

  static void ExpectCalls(const OsCallCounts& calls, int realpath, int dlopen, int dlsym, int dlclose) {
    EXPECT_EQ(calls.realpath, realpath);
    EXPECT_EQ(calls.dlopen, dlopen);
    EXPECT_EQ(calls.dlsym, dlsym);
    EXPECT_EQ(calls.dlclose, dlclose);
  }

  const std::string probePath_ = LOADER_PROBE_ENGINE;
  const std::string probeResolved_ = Resolved(LOADER_PROBE_ENGINE);
  LogCapture logs_;
};

TEST_F(LoaderTest, LoadsALibraryAndCallsItsSymbol) {
  ASSERT_FALSE(probeResolved_.empty());
  test::ClearDlopenPaths();
  const OsCallCounts before = test::CurrentOsCallCounts();
  CVEngineDllParser loader(probePath_, false);
  ExpectCalls(test::OsCallsSince(before), 0, 0, 0, 0);  // construction opens nothing
  loader.Init();
  ProbeFunction* probe = loader.GetFunction<ProbeFunction>(kProbeSymbol);
  ASSERT_NE(probe, nullptr);
  EXPECT_EQ(probe(), 42);
  ExpectCalls(test::OsCallsSince(before), 1, 1, 1, 0);
  ASSERT_EQ(test::DlopenPaths().size(), 1u);
  EXPECT_TRUE(IsDescriptorName(test::DlopenPaths()[0])) << test::DlopenPaths()[0];
  // Once loaded, the object goes by the file's resolved path.
  Dl_info info = {};
  ASSERT_NE(dladdr(reinterpret_cast<void*>(probe), &info), 0);
  EXPECT_EQ(std::string(info.dli_fname), probeResolved_);
  ExpectLines({
      {kInfo, "CVEngineDllParser", "Create new CVEngineDllParser for lib[" + probePath_ + "]."},
      {kInfo, "Load", "Start to dlopen Load lib[" + probePath_ + "]."},
      {kInfo, "Load", "dlopen load lib[" + probeResolved_ + "] success."},
  });
}

// A Unix socket bound to `path` for the life of the object.
class BoundSocket {
 public:
  explicit BoundSocket(const std::string& path) : fd_(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    EXPECT_LT(path.size(), sizeof(address.sun_path));
    path.copy(address.sun_path, sizeof(address.sun_path) - 1);
    EXPECT_EQ(bind(fd_.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0) << path;
  }

 private:
  UniqueFd fd_;
};

// Every way a load can go, from the path given to the loader.
TEST_F(LoaderTest, LoadOutcomesByPath) {
  NotALibrary junk;
  const std::string socketPath = junk.dir() + "/engine.sock";
  BoundSocket boundSocket(socketPath);
  const std::string unbound = LOADER_UNBOUND_ENGINE;
  const std::string unboundError = DlopenErrorFor(Resolved(unbound));
  ASSERT_NE(unboundError.find("undefined symbol: KrelLoaderTestFunctionDefinedNowhere"), std::string::npos)
      << unboundError;
  auto notRegular = [](const std::string& resolved, const std::string& kind) {
    return ExpectedLine{kError, "IsRegularFile", "lib[" + resolved + "] is a " + kind + ", not a regular file."};
  };
  const std::string missing = "/nonexistent-krel-dir/libmissing.so";
  const std::string relative = std::filesystem::relative(probeResolved_, std::filesystem::current_path()).string();
  const std::string at4096 = PaddedPath(probeResolved_, 4096);
  const std::string at4097 = PaddedPath(probeResolved_, 4097);
  ASSERT_EQ(at4096.size(), 4096u);
  ASSERT_EQ(at4097.size(), 4097u);
  ASSERT_NE(relative.front(), '/');
  const std::string junkError = DlopenErrorFor(junk.ResolvedPath());
  ASSERT_FALSE(junkError.empty());

  struct Case {
    const char* name;
    std::string path;
    bool loads;
    int realpathCalls;
    int dlopenCalls;
    std::vector<ExpectedLine> afterStart;  // the lines after "Start to dlopen Load lib[...]."
  };
  const std::vector<Case> cases = {
      {"empty path", "", false, 0, 0, {{kError, "Load", "dllPath is empty."}}},
      {"missing file fails in realpath", missing, false, 1, 0, {{kError, "Load", "realpath failed!"}}},
      {"not a library fails in dlopen",
       junk.GivenPath(),
       false,
       1,
       1,
       {{kError, "Load", "dlopen load lib failed, lib [" + junk.GivenPath() + "], errmsg [" + junkError + "]."}}},
      {"relative path opens the resolved path",
       relative,
       true,
       1,
       1,
       {{kInfo, "Load", "dlopen load lib[" + probeResolved_ + "] success."}}},
      {"4096 characters go on to realpath",
       at4096,
       true,
       1,
       1,
       {{kInfo, "Load", "dlopen load lib[" + probeResolved_ + "] success."}}},
      {"4097 characters are refused before realpath", at4097, false, 0, 0, {{kError, "Load", "realpath failed!"}}},
      // Refused before dlopen, whose blocking open() could wait for ever.
      {"a device is refused", "/dev/null", false, 1, 0, {notRegular("/dev/null", "character device")}},
      {"a directory is refused", junk.dir() + "/.", false, 1, 0, {notRegular(Resolved(junk.dir()), "directory")}},
      {"a socket is refused", socketPath, false, 1, 0, {notRegular(Resolved(socketPath), "socket")}},
      // Bound at load time: the library never loads, and dlopen says why.
      {"a symbol nobody defines fails the load",
       unbound,
       false,
       1,
       1,
       {{kError, "Load", "dlopen load lib failed, lib [" + unbound + "], errmsg [" + unboundError + "]."}}},
  };

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::ClearDlopenPaths();
    {
      CVEngineDllParser loader(c.path, false);
      logs_.Clear();
      const OsCallCounts before = test::CurrentOsCallCounts();
      loader.Init();
      ExpectCalls(test::OsCallsSince(before), c.realpathCalls, c.dlopenCalls, 0, 0);
      std::vector<ExpectedLine> expected = {{kInfo, "Load", "Start to dlopen Load lib[" + c.path + "]."}};
      expected.insert(expected.end(), c.afterStart.begin(), c.afterStart.end());
      ExpectLines(expected);
      if (c.dlopenCalls > 0) {
        // Always the descriptor that was checked: never a path that could
        // have changed, nor one searched along the library path.
        ASSERT_EQ(test::DlopenPaths().size(), 1u);
        EXPECT_TRUE(IsDescriptorName(test::DlopenPaths()[0])) << test::DlopenPaths()[0];
      }

      // A loader that did not load answers null without a line or a dlsym.
      logs_.Clear();
      const OsCallCounts beforeLookup = test::CurrentOsCallCounts();
      ProbeFunction* probe = loader.GetFunction<ProbeFunction>(kProbeSymbol);
      EXPECT_EQ(probe != nullptr, c.loads);
      if (probe != nullptr) {
        EXPECT_EQ(probe(), 42);
      }
      ExpectCalls(test::OsCallsSince(beforeLookup), 0, 0, c.loads ? 1 : 0, 0);
      ExpectLines({});
    }
    logs_.Clear();
  }
}

// Opens `fifo` for writing, which lets a reader blocked in open() go on,
// unless Done() is called within the limit. A loader that waits on the fifo
// is thereby released instead of hanging the test, and the test sees Fired().
class FifoWatchdog {
 public:
  explicit FifoWatchdog(std::string fifo) : fifo_(std::move(fifo)), thread_([this] { Run(); }) {}
  ~FifoWatchdog() {
    Done();
    thread_.join();
  }
  void Done() {
    MutexLock lock(&mutex_);
    done_ = true;
    changed_.SignalAll();
  }
  bool Fired() {
    MutexLock lock(&mutex_);
    return fired_;
  }

 private:
  void Run() {
    MutexLock lock(&mutex_);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!done_) {
      if (!changed_.WaitUntil(&mutex_, deadline) && !done_) {
        fired_ = true;
        // Fails with ENXIO while nobody has the fifo open for reading.
        UniqueFd writer(open(fifo_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
        if (writer.valid()) return;
        changed_.WaitFor(&mutex_, std::chrono::milliseconds(10));
      }
    }
  }

  const std::string fifo_;
  Mutex mutex_;
  CondVar changed_;
  bool done_ KREL_GUARDED_BY(mutex_) = false;
  bool fired_ KREL_GUARDED_BY(mutex_) = false;
  std::thread thread_;
};

// A fifo without a writer: dlopen's own open() would block for ever. The
// loader refuses it without opening it for more than a non-blocking look.
TEST_F(LoaderTest, AFifoIsRefusedAtOnce) {
  NotALibrary dir;
  const std::string fifo = dir.dir() + "/engine.so";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  test::ClearDlopenPaths();
  CVEngineDllParser loader(fifo, false);
  logs_.Clear();
  const OsCallCounts before = test::CurrentOsCallCounts();
  {
    FifoWatchdog watchdog(fifo);
    loader.Init();
    watchdog.Done();
    EXPECT_FALSE(watchdog.Fired()) << "Init waited on the fifo until the watchdog opened it";
  }
  ExpectCalls(test::OsCallsSince(before), 1, 0, 0, 0);
  ExpectLines({{kInfo, "Load", "Start to dlopen Load lib[" + fifo + "]."},
               {kError, "IsRegularFile", "lib[" + Resolved(fifo) + "] is a fifo, not a regular file."}});
  EXPECT_FALSE(loader.IsLoaded());
  EXPECT_EQ(loader.GetFunction<ProbeFunction>(kProbeSymbol), nullptr);
}

// The path is exchanged with a fifo (renameat2 RENAME_EXCHANGE) over and over
// while loaders load it: each load either loads the library or refuses the
// fifo, at once, and nothing stays open or mapped for the loads after the
// first. The watchdog releases (and reports) a load that waits on the fifo.
TEST_F(LoaderTest, APathSwappedWithAFifoNeverHoldsUpALoad) {
  NotALibrary dir;
  const std::string library = dir.dir() + "/engine.so";
  const std::string fifo = dir.dir() + "/fifo";
  std::filesystem::copy_file(probeResolved_, library);
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // The first load, outside the race: what stays mapped for the library.
  {
    CVEngineDllParser first(library, false);
    first.Init();
    ASSERT_TRUE(first.IsLoaded());
  }
  const int fdsBefore = test::CountOpenFds();
  const int mappingsBefore = test::CountMappings(dir.dir());
  std::atomic<bool> stop{false};
  std::atomic<long> swaps{0};
  std::thread swapper([&] {
    while (!stop.load()) {
      if (syscall(SYS_renameat2, AT_FDCWD, library.c_str(), AT_FDCWD, fifo.c_str(), RENAME_EXCHANGE) == 0) ++swaps;
    }
  });
  int loaded = 0;
  int refused = 0;
  constexpr int kLoads = 400;
  for (int i = 0; i < kLoads; ++i) {
    // Whichever name holds the fifo now, the watchdog of either releases a waiting load.
    FifoWatchdog libraryWatchdog(library);
    FifoWatchdog fifoWatchdog(fifo);
    CVEngineDllParser loader(library, false);
    loader.Init();
    libraryWatchdog.Done();
    fifoWatchdog.Done();
    ASSERT_FALSE(libraryWatchdog.Fired() || fifoWatchdog.Fired()) << "load " << i << " waited on the fifo";
    if (loader.IsLoaded()) {
      ProbeFunction* probe = loader.GetFunction<ProbeFunction>(kProbeSymbol);
      ASSERT_NE(probe, nullptr);
      EXPECT_EQ(probe(), 42);
      ++loaded;
    } else {
      ++refused;
    }
  }
  stop = true;
  swapper.join();
  EXPECT_GT(swaps.load(), 0);
  EXPECT_EQ(loaded + refused, kLoads);
  EXPECT_EQ(test::CountOpenFds(), fdsBefore);
  EXPECT_EQ(test::CountMappings(dir.dir()), mappingsBefore);
  logs_.Clear();
}

// A descriptor number that one library was loaded through, and that the next
// library's descriptor gets again, must not make the dynamic loader take the
// second library for the first (it knows objects by the names they were
// opened with). Two loaders of one library share the object.
TEST_F(LoaderTest, DescriptorNumbersUsedBeforeReachTheRightLibrary) {
  CVEngineDllParser first(probePath_, false);
  test::ClearDlopenPaths();
  first.Init();
  CVEngineDllParser other(LOADER_OTHER_PROBE_ENGINE, false);
  other.Init();
  CVEngineDllParser again(probePath_, false);
  again.Init();
  ProbeFunction* firstProbe = first.GetFunction<ProbeFunction>(kProbeSymbol);
  ProbeFunction* otherProbe = other.GetFunction<ProbeFunction>(kProbeSymbol);
  ProbeFunction* againProbe = again.GetFunction<ProbeFunction>(kProbeSymbol);
  ASSERT_NE(firstProbe, nullptr);
  ASSERT_NE(otherProbe, nullptr);
  ASSERT_NE(againProbe, nullptr);
  EXPECT_EQ(firstProbe(), 42);
  EXPECT_EQ(otherProbe(), 7);
  EXPECT_EQ(againProbe, firstProbe);
  const std::vector<std::string> paths = test::DlopenPaths();
  ASSERT_EQ(paths.size(), 3u);
  EXPECT_NE(paths[1], paths[0]);
  // The object loaded through a descriptor is the one its path names.
  void* byPath = __real_dlopen(probeResolved_.c_str(), RTLD_LAZY | RTLD_NOLOAD);
  ASSERT_NE(byPath, nullptr);
  EXPECT_EQ(reinterpret_cast<ProbeFunction*>(__real_dlsym(byPath, kProbeSymbol)), firstProbe);
  dlclose(byPath);
}

TEST_F(LoaderTest, SecondInitOpensNothing) {
  CVEngineDllParser loader(probePath_, false);
  loader.Init();
  logs_.Clear();
  const OsCallCounts before = test::CurrentOsCallCounts();
  loader.Init();
  ExpectCalls(test::OsCallsSince(before), 0, 0, 0, 0);
  ExpectLines({{kInfo, "Init", "lib[" + probePath_ + "] is already open."}});
  EXPECT_NE(loader.GetFunction<ProbeFunction>(kProbeSymbol), nullptr);
}

TEST_F(LoaderTest, FailedLoadIsTriedAgainByALaterInit) {
  CVEngineDllParser loader("/nonexistent-krel-dir/libmissing.so", false);
  loader.Init();
  const OsCallCounts before = test::CurrentOsCallCounts();
  loader.Init();
  ExpectCalls(test::OsCallsSince(before), 1, 0, 0, 0);
  EXPECT_EQ(logs_.Count("realpath failed!", kError), 2u);
}

TEST_F(LoaderTest, DirectLoadWhileOpenKeepsTheHandle) {
  CVEngineDllParser loader(probePath_, false);
  loader.Init();
  ProbeFunction* probe = loader.GetFunction<ProbeFunction>(kProbeSymbol);
  logs_.Clear();
  const OsCallCounts before = test::CurrentOsCallCounts();
  loader.Load("/nonexistent-krel-dir/libother.so");
  ExpectCalls(test::OsCallsSince(before), 0, 0, 0, 0);
  ExpectLines({{kInfo, "Load", "Start to dlopen Load lib[/nonexistent-krel-dir/libother.so]."},
               {kInfo, "Load", "lib[" + probePath_ + "] is already open."}});
  EXPECT_EQ(loader.GetFunction<ProbeFunction>(kProbeSymbol), probe);
}

TEST_F(LoaderTest, FoundSymbolIsLookedUpOnce) {
  CVEngineDllParser loader(probePath_, false);
  loader.Init();
  // An error left behind by an earlier failed lookup must not be taken for this one's.
  EXPECT_EQ(__real_dlsym(RTLD_DEFAULT, "KrelNoSuchSymbolAnywhere"), nullptr);
  logs_.Clear();
  const OsCallCounts before = test::CurrentOsCallCounts();
  ProbeFunction* first = loader.GetFunction<ProbeFunction>(kProbeSymbol);
  ProbeFunction* second = loader.GetFunction<ProbeFunction>(kProbeSymbol);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first, second);
  ExpectCalls(test::OsCallsSince(before), 0, 0, 1, 0);
  ExpectLines({});
}

TEST_F(LoaderTest, MissingSymbolIsLookedUpAndLoggedEveryTime) {
  CVEngineDllParser loader(probePath_, false);
  loader.Init();
  logs_.Clear();
  const OsCallCounts before = test::CurrentOsCallCounts();
  EXPECT_EQ(loader.GetFunction<ProbeFunction>("KrelNoSuchSymbol"), nullptr);
  EXPECT_EQ(loader.GetFunction<ProbeFunction>("KrelNoSuchSymbol"), nullptr);
  ExpectCalls(test::OsCallsSince(before), 0, 0, 2, 0);
  std::vector<ExpectedLine> lines = LoaderLines();
  ASSERT_EQ(lines.size(), 2u) << logs_.Dump();
  const std::string prefix = "dlopen dlsym failed, errmsg [";
  for (const ExpectedLine& line : lines) {
    EXPECT_EQ(line.level, kError);
    EXPECT_EQ(line.function, "GetFunction");
    EXPECT_EQ(line.text.rfind(prefix, 0), 0u) << line.text;
    EXPECT_NE(line.text.find("undefined symbol: KrelNoSuchSymbol"), std::string::npos) << line.text;
    EXPECT_EQ(line.text.substr(line.text.size() - 2), "].");
  }
  // The same loader still resolves what exists.
  EXPECT_NE(loader.GetFunction<ProbeFunction>(kProbeSymbol), nullptr);
}

TEST_F(LoaderTest, UnloadOutcomes) {
  struct Case {
    const char* name;
    bool load;
    bool closeOnUnload;
    int dlcloseCalls;
    bool endLine;
  };
  const Case cases[] = {
      {"never loaded: start line alone", false, false, 0, false},
      {"closing disabled: the handle is forgotten, the library stays", true, false, 0, true},
      {"closing enabled: the library is closed", true, true, 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = c.load ? probePath_ : std::string("/nonexistent-krel-dir/lib.so");
    CVEngineDllParser loader(path, c.closeOnUnload);
    if (c.load) loader.Init();
    logs_.Clear();
    const OsCallCounts before = test::CurrentOsCallCounts();
    EXPECT_TRUE(loader.Unload());
    ExpectCalls(test::OsCallsSince(before), 0, 0, 0, c.dlcloseCalls);
    std::vector<ExpectedLine> expected = {{kInfo, "Unload", "dlopen Unload so [" + path + "] start."}};
    if (c.endLine) expected.push_back({kInfo, "Unload", "dlopen Unload so [" + path + "] end."});
    ExpectLines(expected);

    // Nothing is held any more: no lookups, and a second Unload has nothing to do.
    logs_.Clear();
    EXPECT_EQ(loader.GetFunction<ProbeFunction>(kProbeSymbol), nullptr);
    EXPECT_TRUE(loader.Unload());
    ExpectLines({{kInfo, "Unload", "dlopen Unload so [" + path + "] start."}});
  }
}

TEST_F(LoaderTest, DestructionUnloadsWithoutClosing) {
  const OsCallCounts before = test::CurrentOsCallCounts();
  {
    CVEngineDllParser loader(probePath_, false);
    loader.Init();
    ASSERT_NE(loader.GetFunction<ProbeFunction>(kProbeSymbol), nullptr);
    logs_.Clear();
  }
  ExpectCalls(test::OsCallsSince(before), 1, 1, 1, 0);
  ExpectLines({{kInfo, "Unload", "dlopen Unload so [" + probePath_ + "] start."},
               {kInfo, "Unload", "dlopen Unload so [" + probePath_ + "] end."}});
  // Still mapped: the library was never closed.
  void* again = __real_dlopen(probeResolved_.c_str(), RTLD_LAZY | RTLD_NOLOAD);
  EXPECT_NE(again, nullptr);
}

TEST_F(LoaderTest, ConcurrentInitAndLookupsOpenAndResolveOnce) {
  CVEngineDllParser loader(probePath_, false);
  constexpr int kThreads = 8;
  std::vector<ProbeFunction*> found(kThreads, nullptr);
  const OsCallCounts before = test::CurrentOsCallCounts();
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&loader, &found, t] {
      loader.Init();
      for (int i = 0; i < 100; ++i) found[t] = loader.GetFunction<ProbeFunction>(kProbeSymbol);
    });
  }
  for (std::thread& thread : threads) thread.join();
  ExpectCalls(test::OsCallsSince(before), 1, 1, 1, 0);
  for (ProbeFunction* probe : found) {
    ASSERT_NE(probe, nullptr);
    EXPECT_EQ(probe(), 42);
  }
  EXPECT_EQ(logs_.Count("lib[" + probePath_ + "] is already open.", kInfo), static_cast<size_t>(kThreads - 1));
}

}  // namespace
}  // namespace krel
