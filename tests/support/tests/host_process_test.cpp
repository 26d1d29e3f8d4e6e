// The host harness against a real krel-host: what ends a run quietly and what
// fails the test that ran the host. Each failing case runs inside
// EXPECT_NONFATAL_FAILURE, which turns the harness's failure into a pass when
// it carries the expected text.
#include "krel/test/host_process.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace krel {
namespace test {
namespace {

// Opens in append mode, so the line lands behind what the host has written; the host's own
// O_APPEND keeps its next line from overwriting this one.
void AppendLine(const std::string& path, const std::string& line) {
  std::ofstream log(path, std::ios::app);
  log << line << '\n';
}

// Start picks the socket path out of these arguments, so SocketPath() follows from them.
HostLaunch EngineHost(const TempDir& dir) {
  HostLaunch launch;
  launch.args = {"--load", KREL_ENGINE_SERVER_FOR_TEST, "--socket", dir.File("host.sock"), "--workers", "2"};
  return launch;
}

TEST(FindSanitizerReportTest, FindsTheFirstReportLine) {
  EXPECT_EQ(FindSanitizerReport("a\nb\n"), "");
  EXPECT_EQ(FindSanitizerReport("x\n==1==ERROR: AddressSanitizer: heap-use-after-free\ny\n"),
            "==1==ERROR: AddressSanitizer: heap-use-after-free");
  // The last line needs no newline to be found.
  EXPECT_EQ(FindSanitizerReport("WARNING: ThreadSanitizer: data race (pid=7)"),
            "WARNING: ThreadSanitizer: data race (pid=7)");
  EXPECT_EQ(FindSanitizerReport("f.cpp:3:9: runtime error: signed integer overflow\n"),
            "f.cpp:3:9: runtime error: signed integer overflow");
  EXPECT_EQ(FindSanitizerReport("==2==ERROR: LeakSanitizer: detected memory leaks"),
            "==2==ERROR: LeakSanitizer: detected memory leaks");
}

TEST(HostProcessTest, ACleanRunPasses) {
  // dir is declared ahead of host, so it is destroyed after it: EndRun still finds the log when
  // the host goes.
  TempDir dir;
  HostProcess host;
  ASSERT_TRUE(host.Start(EngineHost(dir), dir.File("host.log"))) << host.Log();
  EXPECT_EQ(host.SocketPath(), dir.File("host.sock"));
  EXPECT_TRUE(SocketAccepts(host.SocketPath()));
}

TEST(HostProcessTest, ASanitizerReportInTheLogFailsTheTest) {
  TempDir dir;
  // The host lives inside the statement, so its destructor reports while the macro is listening.
  // The macro wants exactly one failure; if the host does not start, none is recorded and the test
  // fails.
  EXPECT_NONFATAL_FAILURE(
      {
        HostProcess host;
        if (host.Start(EngineHost(dir), dir.File("host.log"))) {
          AppendLine(dir.File("host.log"), "WARNING: ThreadSanitizer: data race (written by the test)");
        }
      },
      "logged a sanitizer report: WARNING: ThreadSanitizer: data race (written by the test)");
}

TEST(HostProcessTest, AReportFailsTheTestEvenAfterAnExpectedExit) {
  TempDir dir;
  EXPECT_NONFATAL_FAILURE(
      {
        HostProcess host;
        if (host.Start(EngineHost(dir), dir.File("host.log"))) {
          AppendLine(dir.File("host.log"), "x.cpp:1:1: runtime error: load of misaligned address");
          // Signal marks the exit as expected, which leaves the sanitizer report as the only
          // failure.
          host.Signal(SIGTERM);
          host.WaitExit();
        }
      },
      "runtime error: load of misaligned address");
}

// The host refuses the unknown option with exit status 2. Its end is awaited through Running(),
// because WaitExit would mark the exit as expected.
TEST(HostProcessTest, AnExitTheTestDidNotAskForFailsTheTest) {
  TempDir dir;
  EXPECT_NONFATAL_FAILURE(
      {
        HostProcess host;
        HostLaunch launch;
        launch.args = {"--nope"};
        launch.waitForListening = false;
        if (host.Start(launch, dir.File("host.log"))) WaitUntil([&host] { return !host.Running(); });
      },
      "ended with exit status 2, which the test did not ask for");
}

TEST(HostProcessTest, ADeathBySignalTheTestDidNotSendFailsTheTest) {
  TempDir dir;
  EXPECT_NONFATAL_FAILURE(
      {
        HostProcess host;
        if (host.Start(EngineHost(dir), dir.File("host.log"))) {
          // SIGUSR2: a signal no sanitizer runtime catches, so the death stays a
          // death by signal in every build.
          kill(host.pid(), SIGUSR2);
          // kill is called directly above, as Signal would mark the death as expected.
          // DecodeWaitStatus turns SIGUSR2 (12) into 140, which is reported as signal 12.
          WaitUntil([&host] { return !host.Running(); });
        }
      },
      "ended with signal 12, which the test did not ask for");
}

TEST(HostProcessTest, ExitsTheTestAskedForPass) {
  TempDir dir;
  HostProcess host;
  HostLaunch launch;
  launch.args = {"--nope"};
  launch.waitForListening = false;
  ASSERT_TRUE(host.Start(launch, dir.File("host.log")));
  EXPECT_EQ(host.WaitExit(), 2);
  // The same object starts a second run; Start first closes the old one, whose exit status 2
  // passes because WaitExit asked for it.
  ASSERT_TRUE(host.Start(EngineHost(dir), dir.File("host.log"))) << host.Log();
  host.Signal(SIGKILL);
  EXPECT_EQ(host.WaitExit(), 128 + SIGKILL);
}

// Uses the factory, whose host owns its directory and socket.
TEST(HostProcessTest, TheEngineServerHostStopsWithSigtermAndExitZero) {
  std::string failure;
  std::unique_ptr<HostProcess> host = HostProcess::Start({"--workers", "2"}, failure);
  ASSERT_NE(host, nullptr) << failure;
  EXPECT_TRUE(SocketAccepts(host->SocketPath()));
  EXPECT_EQ(host->Stop(), 0) << host->Log();
  // The second call finds the host already reaped and returns the stored status.
  EXPECT_EQ(host->Stop(), 0);
  EXPECT_FALSE(SocketAccepts(host->SocketPath()));
}

// As root, a host as nobody runs from copies in a directory everybody may
// enter, with the tree's libraries loaded from there too, so it starts from
// any checkout (one in /root, mode 0700, included); the copies go once the
// run and the test have let go of them.
TEST(OtherUserTest, AHostRunsAsNobodyFromCopiesEverybodyMayReach) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run a host as another user";
  TempDir dir;
  ASSERT_EQ(chown(dir.path().c_str(), OtherUser::kNobody, OtherUser::kNogroup), 0);
  std::string copies;
  {
    HostLaunch launch = EngineHost(dir);
    launch.user = std::make_shared<OtherUser>();
    copies = launch.user->directory();
    struct stat info {};
    ASSERT_EQ(stat(copies.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0755u);
    launch.args[1] = launch.user->Copy(KREL_ENGINE_SERVER_FOR_TEST);
    launch.args.push_back("--isolate=none");  // the engine server in the host itself, where maps shows it
    EXPECT_EQ(launch.args[1].rfind(copies + "/", 0), 0u) << launch.args[1];
    HostProcess host;
    ASSERT_TRUE(host.Start(launch, dir.File("host.log"))) << host.Log();
    launch = HostLaunch();  // the run alone holds the copies now
    const std::string proc = "/proc/" + std::to_string(host.pid());
    ASSERT_EQ(stat(proc.c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, OtherUser::kNobody);
    EXPECT_EQ(std::filesystem::read_symlink(proc + "/exe").string(), copies + "/krel-host");
    const std::string maps = ReadFile(proc + "/maps");
    EXPECT_NE(maps.find(copies + "/libkrel_rpc.so"), std::string::npos) << maps;
    EXPECT_NE(maps.find(copies + "/" + std::filesystem::path(KREL_ENGINE_SERVER_FOR_TEST).filename().string()),
              std::string::npos)
        << maps;
    EXPECT_TRUE(SocketAccepts(host.SocketPath()));
    EXPECT_TRUE(std::filesystem::exists(copies));
    EXPECT_EQ(host.Stop(), 0) << host.Log();
  }
  EXPECT_FALSE(std::filesystem::exists(copies));
}

}  // namespace
}  // namespace test
}  // namespace krel
