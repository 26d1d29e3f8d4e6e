// krel-host as a service: a socket handed over by systemd-socket-activate,
// readiness and stopping notes on a real datagram socket standing in for
// NOTIFY_SOCKET, SIGHUP, KREL_SOCKET, --socket-group, a missing socket
// directory, and the texts a client gets when it cannot connect.
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <functional>

#include "host_fixture.h"
#include "krel/rpc/rpc_socket.h"

namespace krel {
namespace test {
namespace {

using rpc::RpcClient;

// A datagram socket bound in a test directory: what systemd's NOTIFY_SOCKET
// is. Receive returns one message, or "" after the limit.
class FakeNotifySocket {
 public:
  explicit FakeNotifySocket(const std::string& path) : path_(path) {
    fd_.reset(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    bound_ = bind(fd_.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
  }
  bool bound() const { return bound_; }
  const std::string& path() const { return path_; }

  // Polls without blocking until a datagram arrives or the limit runs out. Datagrams keep their
  // boundaries, so one call takes exactly one note and the next note stays queued. The tests
  // therefore have to call this in the order in which the host is expected to send its notes.
  std::string Receive(std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    std::string message;
    WaitUntil(
        [&] {
          char buffer[4096];
          const ssize_t n = recv(fd_.get(), buffer, sizeof(buffer), MSG_DONTWAIT);
          // With nothing queued, recv returns -1, so the message stays empty and the poll goes on.
          // After a timeout the caller gets that empty string, which fails its comparison.
          if (n > 0) message.assign(buffer, static_cast<size_t>(n));
          return n > 0;
        },
        limit);
    return message;
  }

 private:
  std::string path_;
  UniqueFd fd_;
  bool bound_ = false;
};

// systemd-socket-activate passes on only what -E names.
std::vector<std::string> ActivationWrapper(const std::string& socket, const std::vector<std::string>& env,
                                           bool seqpacket = true) {
  std::vector<std::string> wrapper{"/usr/bin/systemd-socket-activate"};
  if (seqpacket) wrapper.push_back("--seqpacket");
  wrapper.insert(wrapper.end(), {"-l", socket, "-E", "KREL_LOG_LEVEL=info"});
  for (const char* sanitizer : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS", "LSAN_OPTIONS"}) {
    // A sanitizer variable is passed on only when the test itself runs with it. The null check
    // matters because a std::string cannot be built from the null that getenv returns for an unset
    // name.
    if (const char* value = std::getenv(sanitizer)) wrapper.insert(wrapper.end(), {"-E", std::string(sanitizer) + "=" + value});
  }
  for (const std::string& variable : env) wrapper.insert(wrapper.end(), {"-E", variable});
  // Ends the activator's own options, so that what follows, such as the host's --load, is not
  // parsed as one of them.
  wrapper.push_back("--");
  return wrapper;
}

class HostServiceTest : public HostTest {};

TEST_F(HostServiceTest, SocketActivationServesTheHandedSocketAndReportsReadinessAndStopping) {
  FakeNotifySocket notify(dir_.File("notify"));
  ASSERT_TRUE(notify.bound());
  const std::string socketPath = dir_.File("activated.sock");
  HostLaunch launch;
  // NOTIFY_SOCKET has to go through the wrapper's -E list: set only in the launcher's environment,
  // it would not get past systemd-socket-activate.
  launch.wrapper = ActivationWrapper(socketPath, {"NOTIFY_SOCKET=" + notify.path()});
  launch.args = {"--load", TEST_HANDLER_PATH, "--workers", "4"};
  // The host does not run until somebody connects, so waiting here for it to listen would hold up
  // the very connection that starts it.
  launch.waitForListening = false;
  ASSERT_TRUE(host_.Start(launch, LogPath()));
  // systemd-socket-activate starts the host at the first connection.
  ASSERT_TRUE(WaitUntil([&] { return SocketAccepts(socketPath); })) << host_.Log();
  const std::string ready = notify.Receive();
  // The MAINPID comparison works because systemd-socket-activate replaces itself with the host by
  // exec: the pid that was launched is the pid of the serving process.
  EXPECT_EQ(ready, "READY=1\nSTATUS=serving on " + socketPath + "\nMAINPID=" + std::to_string(host_.pid())) << host_.Log();
  EXPECT_TRUE(host_.LogHas("listening on " + socketPath + " (handed over by the service manager)")) << host_.Log();
  EXPECT_FALSE(host_.LogHas(".lock"));
  RpcClient client;
  ASSERT_TRUE(client.Connect(socketPath).ok());
  EXPECT_EQ(Echo(client, "activated"), "activated");

  host_.Signal(SIGHUP);
  const std::string status = notify.Receive();
  // rfind with position 0 can only match at the start, so this is a prefix test; the rest of the
  // status text varies from run to run.
  EXPECT_EQ(status.rfind("STATUS=up ", 0), 0u) << status;
  // The earlier SocketAccepts probe must no longer be counted: only the connection of `client` is
  // left.
  EXPECT_NE(status.find("1 clients on 1 connections"), std::string::npos) << status;
  EXPECT_EQ(Echo(client, "after SIGHUP"), "after SIGHUP");

  client.Close();
  host_.Signal(SIGTERM);
  // This must be the very next datagram after the SIGHUP status, since Receive does not skip over
  // other notes.
  EXPECT_EQ(notify.Receive().rfind("STOPPING=1\n", 0), 0u);
  EXPECT_EQ(host_.WaitExit(), 0) << host_.Log();
  // The socket file is the service manager's: the host leaves it.
  struct stat info {};
  EXPECT_EQ(lstat(socketPath.c_str(), &info), 0);
}

TEST_F(HostServiceTest, HandedSocketsThatAreNotOneListeningSeqpacketSocketAreRefused) {
  // A stream socket.
  const std::string socketPath = dir_.File("stream.sock");
  HostLaunch launch;
  // The final false leaves out --seqpacket, so the activator creates its default, a stream socket.
  launch.wrapper = ActivationWrapper(socketPath, {}, false);
  launch.args = {"--load", TEST_HANDLER_PATH};
  launch.waitForListening = false;
  ASSERT_TRUE(host_.Start(launch, LogPath()));
  // The probe has to be a stream socket too, because a connect with another socket type is refused
  // by the kernel. Its success also triggers the start of the host, whose exit is checked next.
  ASSERT_TRUE(WaitUntil([&] {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, socketPath.c_str(), socketPath.size() + 1);
    UniqueFd probe(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    return connect(probe.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
  }));
  EXPECT_EQ(host_.WaitExit(), 1);
  EXPECT_TRUE(host_.LogHas("is not SOCK_SEQPACKET")) << host_.Log();

  // Variables meant for another process are not ours: the host binds its own.
  HostLaunch inherited;
  inherited.args = {"--load", TEST_HANDLER_PATH, "--socket", SocketPath()};
  // LISTEN_PID=1 names a process other than the host, so LISTEN_FDS=1 must be ignored even though
  // it is well formed.
  inherited.env = {"LISTEN_FDS=1", "LISTEN_PID=1"};
  ASSERT_TRUE(host_.Start(inherited, LogPath())) << host_.Log();
  EXPECT_TRUE(host_.LogHas("listening on " + SocketPath() + " (mode 0660)")) << host_.Log();
  host_.Stop();

  // Malformed ones, or more than one socket, stop the start.
  const std::vector<std::vector<std::string>> broken = {
      {"LISTEN_FDS=2", "LISTEN_PID=$$"}, {"LISTEN_FDS=x", "LISTEN_PID=$$"}, {"LISTEN_FDS=1", "LISTEN_PID=abc"}};
  for (const auto& env : broken) {
    HostLaunch bad;
    // The host's own pid is only known once it runs: a shell puts it in.
    bad.wrapper = {"/bin/sh", "-c", "export " + env[0] + " " + env[1] + "; exec \"$@\"", "sh"};
    // A usable --socket is given as well, so exit code 1 shows that the host does not fall back to
    // binding its own socket.
    bad.args = {"--load", TEST_HANDLER_PATH, "--socket", SocketPath()};
    bad.waitForListening = false;
    ASSERT_TRUE(host_.Start(bad, LogPath()));
    EXPECT_EQ(host_.WaitExit(), 1) << env[0];
    EXPECT_TRUE(host_.LogHas("not started: ")) << host_.Log();
  }
}

TEST_F(HostServiceTest, SighupLogsTheStateAndTheHostServesOn) {
  StartHost();
  RpcClient client;
  Connect(client);
  EXPECT_EQ(Echo(client, "one"), "one");
  for (int round = 1; round <= 3; ++round) {
    host_.Signal(SIGHUP);
    // Each SIGHUP must be logged before the next is sent: a standard signal that is already
    // pending is not queued a second time, and a round would be lost.
    ASSERT_TRUE(WaitUntil([&] {
      const std::string log = host_.Log();
      size_t count = 0;
      for (size_t at = log.find("SIGHUP from pid"); at != std::string::npos; at = log.find("SIGHUP from pid", at + 1)) {
        ++count;
      }
      // The whole log is recounted on every poll, so round 2 needs two lines in total. A host that
      // logged twice per signal would overshoot and time out.
      return count == static_cast<size_t>(round);
    })) << host_.Log();
    EXPECT_TRUE(host_.Running());
    EXPECT_EQ(Echo(client, "round " + std::to_string(round)), "round " + std::to_string(round));
  }
  EXPECT_TRUE(host_.LogHas("1 clients on 1 connections, 0 calls in flight, ")) << host_.Log();
  EXPECT_TRUE(host_.LogHas(" calls served, 0 failed, 0 refused, ")) << host_.Log();
  client.Close();
  EXPECT_EQ(host_.Stop(), 0);
  struct stat info {};
  EXPECT_NE(lstat(SocketPath().c_str(), &info), 0);  // no stale socket left
}

TEST_F(HostServiceTest, KrelSocketNamesTheSocketForHostAndClient) {
  const std::string named = dir_.File("from-env.sock");
  HostLaunch launch;
  launch.args = {"--load", TEST_HANDLER_PATH};
  launch.env = {"KREL_SOCKET=" + named};
  ASSERT_TRUE(host_.Start(launch, LogPath())) << host_.Log();
  EXPECT_TRUE(host_.LogHas("listening on " + named)) << host_.Log();
  // launch.env reaches only the host; the client runs in this process and needs the variable here.
  setenv("KREL_SOCKET", named.c_str(), 1);
  RpcClient client;
  const Status connected = client.Connect();
  // Unset before the assertion, because a failing ASSERT returns at once and would leave the
  // variable set for later tests in this process.
  unsetenv("KREL_SOCKET");
  ASSERT_TRUE(connected.ok()) << connected.ToString();
  EXPECT_EQ(Echo(client, "via KREL_SOCKET"), "via KREL_SOCKET");
  // --socket wins over the variable.
  client.Close();
  host_.Stop();
  // launch.env still carries KREL_SOCKET from the first start, so the host now gets both names.
  launch.args = {"--load", TEST_HANDLER_PATH, "--socket", SocketPath()};
  ASSERT_TRUE(host_.Start(launch, LogPath())) << host_.Log();
  EXPECT_TRUE(host_.LogHas("listening on " + SocketPath())) << host_.Log();
}

TEST_F(HostServiceTest, SocketGroupAndAMissingDirectory) {
  StartHost({"--socket-group", "nogroup"});
  struct stat info {};
  ASSERT_EQ(lstat(SocketPath().c_str(), &info), 0);
  EXPECT_EQ(info.st_gid, 65534u);
  // The mask drops the file type bits that st_mode also holds.
  EXPECT_EQ(info.st_mode & 0777, 0660u);
  host_.Stop();

  // The same group given by number, together with an explicit mode in place of 0660.
  StartHost({"--socket-group", "65534", "--socket-mode", "0600"});
  ASSERT_EQ(lstat(SocketPath().c_str(), &info), 0);
  EXPECT_EQ(info.st_gid, 65534u);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  host_.Stop();

  struct Case {
    std::vector<std::string> args;
    // The cases expect 2 when an option's value is rejected and 1 when the options are accepted
    // but the socket cannot be set up.
    int status;
    std::string text;
  };
  const Case cases[] = {
      {{"--socket-group", "no-such-group-here"}, 2, "krel-host: unknown group 'no-such-group-here' for --socket-group"},
      {{"--socket-group", ""}, 2, "krel-host: invalid value '' for --socket-group"},
      {{"--socket", dir_.File("missing/engine.sock")}, 1, "socket directory " + dir_.File("missing") + " does not exist"},
      {{"--metrics-address", "127.0.0.1:99999"}, 2, "krel-host: invalid value '127.0.0.1:99999' for --metrics-address"},
      {{"--metrics-address", "::1:80"}, 2, "krel-host: invalid value '::1:80' for --metrics-address"},
  };
  for (const Case& c : cases) {
    HostLaunch launch;
    launch.args = {"--load", TEST_HANDLER_PATH, "--socket", SocketPath()};
    // The case's arguments come last, so the missing directory case passes --socket twice and
    // relies on the later one winning.
    launch.args.insert(launch.args.end(), c.args.begin(), c.args.end());
    launch.waitForListening = false;
    ASSERT_TRUE(host_.Start(launch, LogPath()));
    EXPECT_EQ(host_.WaitExit(), c.status) << c.text;
    EXPECT_TRUE(host_.LogHas(c.text)) << host_.Log();
  }
}

TEST_F(HostServiceTest, ClientErrorsSayWhatTheKernelSaid) {
  const std::string plain = dir_.File("plain-file");
  ASSERT_TRUE(WriteFile(plain, "not a socket"));
  // A socket file nobody listens on: what a host that was killed leaves.
  const std::string stale = dir_.File("stale.sock");
  {
    // Bound but never listening. Closing the descriptor at the end of the block does not remove
    // the file, so the path stays behind and a connect to it is refused.
    UniqueFd bound(socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, stale.c_str(), stale.size() + 1);
    ASSERT_EQ(bind(bound.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
  }
  const std::string missing = dir_.File("missing.sock");
  struct Case {
    std::string path;
    int error;
    std::string text;
  };
  // The kernel answers ECONNREFUSED for both the plain file and the stale socket, so the text has
  // to tell them apart: only the plain file is reported as not being a socket.
  const Case cases[] = {
      {missing, ENOENT,
       "host unreachable: could not connect to the host: No such file or directory; is krel-host running? (socket " +
           missing + ")"},
      {plain, ECONNREFUSED,
       "host unreachable: could not connect to the host: Connection refused: " + plain + " is not a socket"},
      {stale, ECONNREFUSED,
       "host unreachable: could not connect to the host: Connection refused; is krel-host running? (socket " + stale +
           ")"},
  };
  for (const Case& c : cases) {
    RpcClient client;
    const Status status = client.Connect(c.path);
    EXPECT_EQ(status.ToString(), c.text);
    // The detail carries the raw errno, so a caller can tell ENOENT from ECONNREFUSED without
    // parsing the text.
    EXPECT_EQ(status.detail(), c.error) << c.text;
  }
}

}  // namespace
}  // namespace test
}  // namespace krel
