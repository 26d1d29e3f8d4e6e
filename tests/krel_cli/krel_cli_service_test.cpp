// What an operator meets first with krel and krel-host: -h and --version
// everywhere, and a connection failure that says what the kernel said and
// where (a missing socket, a plain file, a socket the user may not reach,
// KREL_SOCKET), through `krel status` (the transport) and `krel run` (the
// SDK). Real programs, a real krel-host, setpriv for another user.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "krel/test/child_process.h"
#include "krel/test/host_process.h"
#include "krel/test/other_user.h"
#include "krel_cli_test_support.h"
#include "krel/test/temp_dir.h"

namespace krel {
namespace {

test::ProgramResult Program(std::vector<std::string> argv) { return test::RunProgram(argv); }

using cli_test::Dump;

TEST(KrelCliServiceTest, DashHAndVersionWorkEverywhere) {
  struct Case {
    std::vector<std::string> argv;
    std::string outStart;
  };
  const Case cases[] = {
      {{KREL_TOOL_PATH, "--version"}, std::string("krel ") + KREL_VERSION + "\n"},
      {{KREL_HOST_PATH, "--version"}, std::string("krel-host ") + KREL_VERSION + "\n"},
      {{KREL_HOST_PATH, "-h"}, "Usage: krel-host"},
      {{KREL_TOOL_PATH, "-h"}, "Usage: krel COMMAND"},
      {{KREL_TOOL_PATH, "run", "-h"}, "Usage: krel run"},
      {{KREL_TOOL_PATH, "batch", "-h"}, "Usage: krel batch"},
      {{KREL_TOOL_PATH, "bench", "-h"}, "Usage: krel bench"},
      {{KREL_TOOL_PATH, "inspect", "-h"}, "Usage: krel inspect"},
      {{KREL_TOOL_PATH, "status", "-h"}, "Usage: krel status"},
      {{KREL_TOOL_PATH, "status", "--help"}, "Usage: krel status"},
  };
  for (const Case& c : cases) {
    const test::ProgramResult result = Program(c.argv);
    EXPECT_EQ(result.exitCode, 0) << c.argv[1] << "\n" << Dump(result);
    if (c.outStart.back() == '\n') {
      EXPECT_EQ(result.out, c.outStart) << Dump(result);
    } else {
      EXPECT_EQ(result.out.rfind(c.outStart, 0), 0u) << Dump(result);
    }
  }
  // -h after a word that takes a value is that value, not help.
  const test::ProgramResult value = Program({KREL_TOOL_PATH, "status", "--socket", "-h"});
  EXPECT_EQ(value.exitCode, 1) << Dump(value);
  EXPECT_EQ(Program({KREL_TOOL_PATH, "status", "stray"}).exitCode, 2);
  EXPECT_EQ(Program({KREL_TOOL_PATH, "status", "--bogus"}).exitCode, 2);
}

TEST(KrelCliServiceTest, ConnectFailuresNameTheCauseAndThePath) {
  test::TempDir dir;
  const std::string missing = dir.File("missing.sock");
  const std::string plain = dir.File("plain");
  ASSERT_TRUE(test::WriteFile(plain, "x"));
  struct Case {
    std::vector<std::string> argv;
    std::string err;
  };
  const std::string run = "krel run: host unreachable: connect: could not connect to the host: ";
  const Case cases[] = {
      {{KREL_TOOL_PATH, "status", "--socket", missing},
       "krel status: host unreachable: could not connect to the host: No such file or directory; is krel-host "
       "running? (socket " + missing + ")\n"},
      {{KREL_TOOL_PATH, "status", "--socket", plain},
       "krel status: host unreachable: could not connect to the host: Connection refused: " + plain +
           " is not a socket\n"},
      {{KREL_TOOL_PATH, "run", "--socket", missing, "--lib", plain, "--type", "T"},
       run + "No such file or directory; is krel-host running? (socket " + missing + ")"},
  };
  for (const Case& c : cases) {
    const test::ProgramResult result = Program(c.argv);
    EXPECT_EQ(result.exitCode, 1) << Dump(result);
    EXPECT_NE(result.err.find(c.err), std::string::npos) << c.err << "\n" << Dump(result);
  }
  // KREL_SOCKET names the socket when no --socket does.
  setenv("KREL_SOCKET", missing.c_str(), 1);
  const test::ProgramResult named = Program({KREL_TOOL_PATH, "status"});
  unsetenv("KREL_SOCKET");
  EXPECT_NE(named.err.find("(socket " + missing + ")"), std::string::npos) << Dump(named);
}

TEST(KrelCliServiceTest, ASocketTheUserMayNotReachSaysPermissionDenied) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run a client as another user";
  std::string failure;
  std::unique_ptr<test::HostProcess> host = test::HostProcess::Start({}, failure);
  ASSERT_NE(host, nullptr) << failure;
  // The host's directory is 0700 root: nobody may not enter it.
  test::OtherUser nobody;
  const test::ProgramResult denied =
      Program(nobody.Command(KREL_TOOL_PATH, {"status", "--socket", host->SocketPath()}));
  EXPECT_EQ(denied.exitCode, 1) << Dump(denied);
  // The directory grants its group nothing either: no group would help.
  EXPECT_EQ(denied.err, "krel status: host unreachable: could not connect to the host: permission denied on " +
                            host->SocketPath() + "\n")
      << Dump(denied);
  // Root reaches it.
  const test::ProgramResult allowed = Program({KREL_TOOL_PATH, "status", "--socket", host->SocketPath()});
  EXPECT_EQ(allowed.exitCode, 0) << Dump(allowed);
  EXPECT_EQ(allowed.out.rfind(std::string("krel-host ") + KREL_VERSION + ", pid " + std::to_string(host->pid()), 0),
            0u)
      << allowed.out;
}

}  // namespace
}  // namespace krel
