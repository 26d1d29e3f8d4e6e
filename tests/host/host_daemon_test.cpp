// krel-host as a program: its flags, where its socket goes and with what
// permissions, what it refuses at start, and running out of descriptors.
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <regex>
#include <thread>

#include "host_fixture.h"
#include "krel/rpc/rpc_socket.h"

namespace krel {
namespace test {
namespace {

using rpc::RpcClient;

// Starts krel-host as a process of its own and judges it from outside, by exit status, log text,
// file modes and answers on the socket. Launches expected to end do not wait for listening: the
// test waits for the exit and only then reads the log. Launches expected to serve are left running
// while clients connect and call. Several tests launch host_ more than once with the same log
// path, so one run has to end before the next begins. The statuses told apart are 0 for help and
// for SIGINT, 2 for a refused flag or log level, and 1 for a socket path or library the host
// cannot use.
class HostDaemonTest : public HostTest {
 protected:
  // Runs krel-host to its end; returns the exit status.
  int RunToExit(const std::vector<std::string>& args, const std::vector<std::string>& env = {}) {
    HostLaunch launch;
    launch.args = args;
    launch.env = env;
    // These runs end before any socket is opened, so waiting for the listening state would wait
    // for something that does not come.
    launch.waitForListening = false;
    // -1 cannot be mistaken for the 0, 1 or 2 the tests expect, so a failed launch fails the
    // comparison.
    if (!host_.Start(launch, LogPath())) return -1;
    return host_.WaitExit();
  }
};

TEST_F(HostDaemonTest, HelpDocumentsEveryFlag) {
  EXPECT_EQ(RunToExit({"--help"}), 0);
  const std::string help = host_.Log();
  // Flags are searched together with their argument names, so renaming a placeholder in the help
  // text fails here too.
  for (const char* flag : {"--load PATH",
                           "--socket PATH",
                           "--socket-mode MODE",
                           "--workers N",
                           "--io-threads N",
                           "--max-calls N",
                           "--reply-timeout MS",
                           "--spin-us US",
                           "--max-fds N",
                           "--max-backlog N",
                           "--max-request-bytes N",
                           "--max-services N",
                           "--max-loaders N",
                           "--max-call-bytes N",
                           "KREL_MAX_REQUEST_BYTES",
                           "KREL_MAX_SERVICES_PER_CLIENT",
                           "KREL_MAX_LOADERS_PER_CLIENT",
                           "KREL_MAX_CALL_BYTES",
                           "--help",
                           "XDG_RUNTIME_DIR",
                           "SIGTERM",
                           "--socket-group NAME",
                           "--metrics-address ADDR",
                           "--max-client-calls N",
                           "--stop-timeout SECONDS",
                           "--call-timeout MS",
                           "--version",
                           "-h",
                           "KREL_SOCKET",
                           "/run/krel/engine.sock",
                           "SIGHUP",
                           "LISTEN_FDS",
                           "NOTIFY_SOCKET",
                           "KREL_LOG_LEVEL=debug|info|warning|error|none"}) {
    EXPECT_NE(help.find(flag), std::string::npos) << flag;
  }
}

TEST_F(HostDaemonTest, BadArgumentsExitTwoWithOneLine) {
  // The values probe different ways to be wrong: "2x" begins as a valid number, 0999 has digits
  // that are not octal, and 1777 is octal but sets a bit above the nine permission bits.
  // 4294967296 is 2^32, one more than an unsigned 32-bit integer holds, and 1099511627777 is 2^40
  // + 1. "--socket=" gives the flag an empty value, while "--workers" alone gives it none.
  const std::vector<std::vector<std::string>> cases = {
      {"--nope"},
      {"stray"},
      {"--workers"},
      {"--workers", "0"},
      {"--workers", "2x"},
      {"--io-threads", "0"},
      {"--io-threads", "65"},
      {"--max-calls", "-1"},
      {"--socket-mode", "0999"},
      {"--socket-mode", "1777"},
      {"--reply-timeout", "0"},
      {"--spin-us", "1001"},
      {"--spin-us", "-1"},
      {"--max-fds", "0"},
      {"--max-backlog", "65537"},
      {"--max-request-bytes", "0"},
      {"--max-request-bytes", "4294967296"},
      {"--max-services", "x"},
      {"--max-loaders", "0"},
      {"--max-loaders", "65537"},
      {"--max-call-bytes", "0"},
      {"--max-call-bytes", "1099511627777"},
      {"--load", ""},
      {"--socket="},
      {"--max-client-calls", "0"},
      {"--stop-timeout", "0"},
      {"--call-timeout", "-1"},
      // A call in the host process cannot be ended: a deadline there is refused.
      {"--call-timeout", "100", "--isolate=none"},
  };
  for (const auto& args : cases) {
    EXPECT_EQ(RunToExit(args), 2) << args[0];
    const std::string log = host_.Log();
    // Exactly one newline means the error is not followed by a usage text. It also relies on the
    // log holding the current run alone, since the loop reuses one log path.
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
    // rfind with position 0 can match only at the start of the log, so this is a prefix test.
    EXPECT_EQ(log.rfind("krel-host: ", 0), 0u) << log;
  }
}

// A KREL_LOG_LEVEL the log library does not understand stops the start: one
// error line in the log's shape says which item and why, status 2.
TEST_F(HostDaemonTest, AnUnknownLogLevelIsRefusedWithOneLine) {
  struct Case {
    const char* level;
    const char* why;
  } cases[] = {{"loud", "\"loud\" is not a level (debug, info, warning, error, none)"},
               {"info,ENGINE=loud", "\"ENGINE=loud\": \"loud\" is not a level (debug, info, warning, error, none)"}};
  for (const Case& c : cases) {
    HostLaunch launch;
    launch.args = {"--socket", SocketPath()};
    launch.logLevel = c.level;
    launch.waitForListening = false;
    ASSERT_TRUE(host_.Start(launch, LogPath()));
    EXPECT_EQ(host_.WaitExit(), 2) << c.level;
    const std::string log = host_.Log();
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
    // The brackets hold the whole setting, while the reason names the single bad item:
    // "info,ENGINE=loud" appears complete in the brackets and the reason then quotes only
    // "ENGINE=loud".
    const std::string expected = std::string("not started: KREL_LOG_LEVEL [") + c.level + "] refused: " + c.why;
    // regex_match has to cover the whole log, and "." does not match a newline, so extra output
    // before or after the line fails. The source line number in main(...) is left open so that
    // edits to main.cpp do not break the test.
    EXPECT_TRUE(std::regex_match(log, std::regex(R"re(\S+Z \d+ \d+ E HOST main\.cpp main\(\d+\)::".*"\n)re"))) << log;
    // The message is compared as plain text because its brackets and parentheses would have a
    // special meaning in a regex. The closing quote and newline pin its end.
    EXPECT_NE(log.find("::\"" + expected + "\"\n"), std::string::npos) << log;
    EXPECT_FALSE(SocketAccepts(SocketPath()));
  }
}

TEST_F(HostDaemonTest, DefaultSocketLivesInAPrivateDirectoryUnderXdgRuntimeDir) {
  // Root's default is the system socket: the per-user one is a non-root
  // user's, so as root the host runs as nobody.
  const bool root = geteuid() == 0;
  const uid_t user = root ? OtherUser::kNobody : geteuid();
  TempDir runtime;
  // The host creates "krel" inside this directory, so the user it runs as must own it. When not
  // root, the condition is already true and chown is not called.
  ASSERT_TRUE(!root || chown(runtime.path().c_str(), user, OtherUser::kNogroup) == 0);
  HostLaunch launch;
  launch.args = {"--load", TEST_HANDLER_PATH};
  if (root) {
    launch.user = std::make_shared<OtherUser>();
    launch.args[1] = launch.user->Copy(TEST_HANDLER_PATH);
    ASSERT_FALSE(launch.args[1].empty());
  }
  // No --socket flag is passed, so the path has to be derived from XDG_RUNTIME_DIR.
  launch.env = {"XDG_RUNTIME_DIR=" + runtime.path(), "KREL_SOCKET"};
  const std::string path = runtime.File("krel/engine.sock");
  launch.probeSocket = true;
  launch.waitForListening = false;
  ASSERT_TRUE(host_.Start(launch, LogPath())) << host_.Log();
  // The wait also ends when the host exits, so an early failure does not use up the whole timeout.
  ASSERT_TRUE(WaitUntil([&] { return host_.LogHas("listening on " + path) || !host_.Running(); })) << host_.Log();
  struct stat info {};
  ASSERT_EQ(lstat(runtime.File("krel").c_str(), &info), 0);
  // The mask 07777 includes the setuid, setgid and sticky bits, so the mode must be exactly 0700
  // with none of them set.
  EXPECT_EQ(info.st_mode & 07777, 0700u);
  EXPECT_EQ(info.st_uid, user);
  ASSERT_EQ(lstat(path.c_str(), &info), 0);
  EXPECT_TRUE(S_ISSOCK(info.st_mode));
  EXPECT_EQ(info.st_mode & 0777, 0660u);
  if (!root) {
    // A client without a path finds the same socket.
    setenv("XDG_RUNTIME_DIR", runtime.path().c_str(), 1);
    RpcClient client;
    EXPECT_TRUE(client.Connect().ok());
    // The variable matters only while Connect looks up the path; Echo uses the connection that is
    // already open.
    unsetenv("XDG_RUNTIME_DIR");
    EXPECT_EQ(Echo(client, "default"), "default");
  } else {
    RpcClient client;
    ASSERT_TRUE(client.Connect(path).ok());
    EXPECT_EQ(Echo(client, "default"), "default");
  }
}

TEST_F(HostDaemonTest, RefusesADirectoryOthersControl) {
  // Needs root to give a directory to another user. Root's own default is
  // the system socket, so the host runs as nobody (65534) and the other
  // user is 65533.
  ASSERT_EQ(geteuid(), 0u) << "needs root";
  auto nobody = std::make_shared<OtherUser>();
  const std::string handler = nobody->Copy(TEST_HANDLER_PATH);
  ASSERT_FALSE(handler.empty());
  struct Case {
    const char* what;
    // Puts something at the path of the "krel" directory before the host starts. Each case spoils
    // one property, so the expected message can come from that property alone.
    std::function<void(const std::string&)> prepare;
    const char* message;
  };
  const Case cases[] = {
      {"owned by another user",
       [](const std::string& d) {
         mkdir(d.c_str(), 0700);
         ASSERT_EQ(chown(d.c_str(), 65533, 65533), 0);
       },
       "belongs to uid 65533"},
      {"writable by everybody",
       [](const std::string& d) {
         mkdir(d.c_str(), 0700);
         ASSERT_EQ(chown(d.c_str(), 65534, 65534), 0);
         // A separate chmod is needed because the mode given to mkdir is reduced by the umask,
         // which would usually remove the write bits this case depends on.
         chmod(d.c_str(), 0777);
       },
       "writable by other users"},
      {"a symbolic link", [](const std::string& d) { ASSERT_EQ(symlink("/tmp", d.c_str()), 0); }, "is not a directory"},
  };
  for (const Case& c : cases) {
    TempDir runtime;
    // The parent belongs to the host's user, which leaves the "krel" entry as the only reason to
    // refuse.
    ASSERT_EQ(chown(runtime.path().c_str(), 65534, 65534), 0);
    c.prepare(runtime.File("krel"));
    HostLaunch launch;
    launch.user = nobody;
    launch.args = {"--load", handler};
    launch.env = {"XDG_RUNTIME_DIR=" + runtime.path(), "KREL_SOCKET"};
    launch.waitForListening = false;
    ASSERT_TRUE(host_.Start(launch, LogPath()));
    EXPECT_EQ(host_.WaitExit(), 1) << c.what << ": " << host_.Log();
    EXPECT_NE(host_.Log().find(c.message), std::string::npos) << c.what << ": " << host_.Log();
    // lchown acts on the link itself, so the symbolic link case does not change the owner of /tmp.
    lchown(runtime.File("krel").c_str(), 0, 0);
  }
}

TEST_F(HostDaemonTest, SocketModeFlag) {
  StartHost({"--socket-mode", "0600"});
  struct stat info {};
  ASSERT_EQ(lstat(SocketPath().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST_F(HostDaemonTest, StaleSocketIsReplacedLiveOneIsNot) {
  {
    // A socket file nobody listens on, as a crashed host leaves it.
    UniqueFd stale(socket(AF_UNIX, SOCK_SEQPACKET, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, SocketPath().c_str());
    // bind creates the socket file, and closing the descriptor at the end of the block does not
    // remove it. With no listen call, a connection attempt to it is refused.
    ASSERT_EQ(bind(stale.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  }
  StartHost();
  EXPECT_TRUE(host_.LogHas("replaced stale socket " + SocketPath()));
  RpcClient client;
  Connect(client);

  HostProcess second;
  HostLaunch launch;
  launch.args = {"--load", TEST_HANDLER_PATH, "--socket", SocketPath()};
  launch.waitForListening = false;
  // The second host writes to its own log, which keeps its messages apart from those of the first.
  ASSERT_TRUE(second.Start(launch, dir_.File("second.log")));
  EXPECT_EQ(second.WaitExit(), 1);
  EXPECT_NE(second.Log().find("another host is serving " + SocketPath()), std::string::npos) << second.Log();
  // The client connected before the second host started, so this shows that the failed start left
  // the existing connection working.
  EXPECT_EQ(Echo(client, "first host unharmed"), "first host unharmed");
}

TEST_F(HostDaemonTest, FileThatIsNotASocketIsLeftAlone) {
  const std::string path = dir_.File("plain");
  std::ofstream(path) << "keep me";
  EXPECT_EQ(RunToExit({"--load", TEST_HANDLER_PATH, "--socket", path}), 1);
  EXPECT_NE(host_.Log().find("exists and is not a socket"), std::string::npos) << host_.Log();
  std::ifstream in(path);
  std::string content;
  std::getline(in, content);
  EXPECT_EQ(content, "keep me");
}

TEST_F(HostDaemonTest, LibrariesThatCannotServe) {
  EXPECT_EQ(RunToExit({"--load", dir_.File("missing.so"), "--socket", SocketPath()}), 1);
  EXPECT_NE(host_.Log().find("cannot load"), std::string::npos) << host_.Log();
  // This library exists, unlike the one above, so the start gets past loading and fails because no
  // handler was registered.
  EXPECT_EQ(RunToExit({"--load", RPC_CLIENT_LIBRARY, "--socket", SocketPath()}), 1);
  EXPECT_NE(host_.Log().find("no handler was registered"), std::string::npos) << host_.Log();
}

TEST_F(HostDaemonTest, WithoutLoadItServesTheEngineServer) {
  HostLaunch launch;
  launch.args = {"--socket", SocketPath()};
  ASSERT_TRUE(host_.Start(launch, LogPath())) << host_.Log();
  EXPECT_TRUE(host_.LogHas("handler [engine_rpc_handle] created, module id 123"));
  RpcClient client;
  Connect(client);
  StatusOr<rpc::RpcReply> result = client.Call("engine_rpc_handle", 999, {});
  // ok() covers only the transport: the call was delivered and answered. The handler's own verdict
  // is in code.
  ASSERT_TRUE(result.ok()) << result.status().ToString();
  EXPECT_EQ(result->code, 1);  // an illegal command, refused by the engine server itself
}

TEST_F(HostDaemonTest, ExitsZeroOnSigintAndRemovesItsSocket) {
  StartHost();
  host_.Signal(SIGINT);
  EXPECT_EQ(host_.WaitExit(), 0);
  struct stat info {};
  EXPECT_NE(lstat(SocketPath().c_str(), &info), 0);
  EXPECT_TRUE(host_.LogHas("signal 2 received"));
}

TEST_F(HostDaemonTest, RunningOutOfDescriptorsInAcceptDoesNotSpin) {
  StartHost({}, 40);
  // Fill the host's descriptor table with connections until it turns one
  // away: that one is accepted and closed at once, not left in the queue.
  // The host may close it before the call is even sent (EPIPE) or after
  // (end of stream): either way it is refused.
  std::vector<std::unique_ptr<RawConnection>> held;
  // At most 64 connections are tried. Answered ones stay in held, because closing them would give
  // the host its descriptors back and the limit might not be reached.
  bool refused = false;
  for (int i = 0; i < 64 && !refused; ++i) {
    auto raw = std::make_unique<RawConnection>();
    ASSERT_TRUE(raw->Connect(SocketPath()));
    const int sent = raw->SendCall(1, kFail, kTestHandlerName);
    if (sent == -EPIPE) {
      refused = true;
      continue;
    }
    ASSERT_EQ(sent, 0);
    RawConnection::Answer answer = raw->Receive();
    if (answer.eof) {
      refused = true;
    } else {
      ASSERT_TRUE(answer.readable);
      held.push_back(std::move(raw));
    }
  }
  ASSERT_TRUE(refused) << host_.Log();
  // The refused connection is closed before the line is written.
  EXPECT_TRUE(host_.LogHas("out of descriptors", std::chrono::seconds(10)));
  // More clients keep knocking, and are turned away, while the host idles.
  std::vector<std::unique_ptr<RawConnection>> knocking;
  // The result of Connect is ignored since being turned away is expected. Keeping the clients in
  // knocking leaves their ends open during the measurement.
  for (int i = 0; i < 3; ++i) {
    knocking.push_back(std::make_unique<RawConnection>());
    knocking.back()->Connect(SocketPath());
  }
  const long before = CpuTicksOf(host_.pid());
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const long used = CpuTicksOf(host_.pid()) - before;
  // At the usual 100 clock ticks per second, a thread spinning for 0.5 s uses about 50 ticks, well
  // over 20, while an idle host stays near 0.
  EXPECT_LT(used, 20) << "clock ticks in 0.5 s: the host spins";
  // Descriptors freed, clients served again.
  held.clear();
  knocking.clear();
  // The host may need a moment to notice the closed connections, so a refused attempt returns
  // false and is retried. Each try makes a new RawConnection because a refused one cannot be used
  // again.
  EXPECT_TRUE(WaitUntil([&] {
    RawConnection raw;
    if (!raw.Connect(SocketPath()) || raw.SendCall(2, kFail, kTestHandlerName) != 0) return false;
    RawConnection::Answer answer = raw.Receive();
    return answer.readable && answer.record.code == 7;
  }));
}

}  // namespace
}  // namespace test
}  // namespace krel
