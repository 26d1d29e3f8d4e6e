// What an operator meets first with krel and krel-host: -h and --version
// everywhere, and a connection failure that says what the kernel said and
// where (a missing socket, a plain file, a socket the user may not reach,
// KREL_SOCKET), through `krel status` (the transport) and `krel run` (the
// SDK), and the commands that read no image loading no OpenCV. Real
// programs, a real krel-host, setpriv for another user.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <set>
#include <sstream>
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

// The objects the dynamic loader initialised in a run of `argv` under
// LD_DEBUG=libs, at start and through dlopen alike, by file name.
std::set<std::string> LoadedObjects(const std::vector<std::string>& argv, test::ProgramResult& result) {
  std::vector<std::string> command = {"/usr/bin/env", "LD_DEBUG=libs"};
  command.insert(command.end(), argv.begin(), argv.end());
  result = Program(command);
  std::set<std::string> names;
  std::istringstream lines(result.err);
  const std::string mark = "calling init: ";
  for (std::string line; std::getline(lines, line);) {
    const size_t at = line.find(mark);
    if (at != std::string::npos) names.insert(line.substr(line.find_last_of('/') + 1));
  }
  return names;
}

// OpenCV (and FFmpeg behind it) is some 240 libraries: krel loads its media
// module, and with it OpenCV, only for a command that reads or writes an
// image or a video.
TEST(KrelCliServiceTest, OnlyCommandsWithImagesLoadOpenCv) {
  std::string failure;
  std::unique_ptr<test::HostProcess> host = test::HostProcess::Start({}, failure);
  ASSERT_NE(host, nullptr) << failure;
  test::TempDir dir;
  const std::string context = dir.File("context.bin");
  ASSERT_TRUE(test::WriteFile(context, std::string(4, '\0')));  // an empty Context
  struct Case {
    std::vector<std::string> argv;
    int exitCode;
    bool media;
  };
  const std::vector<std::string> runTemplate = {KREL_TOOL_PATH,       "run",    "--in-process", "--lib",
                                                TEMPLATE_ENGINE_PATH, "--type", "Template"};
  std::vector<std::string> withImage = runTemplate;
  withImage.insert(withImage.end(), {"--input", cli_test::kCoffee});
  const Case cases[] = {
      {{KREL_TOOL_PATH, "--version"}, 0, false},
      {{KREL_TOOL_PATH, "status", "--socket", host->SocketPath()}, 0, false},
      {{KREL_TOOL_PATH, "inspect", context, "--as", "context"}, 0, false},
      {{KREL_TOOL_PATH, "check-engine", "--help"}, 0, false},
      // The engine runs, and refuses a call without an image.
      {runTemplate, 1, false},
      {withImage, 0, true},
  };
  for (const Case& c : cases) {
    test::ProgramResult result;
    const std::set<std::string> loaded = LoadedObjects(c.argv, result);
    const std::string what = c.argv[1] + " " + (c.argv.size() > 2 ? c.argv.back() : "");
    EXPECT_EQ(result.exitCode, c.exitCode) << what << "\n" << Dump(result);
    ASSERT_TRUE(loaded.count("libkrel_client.so.3")) << what << "\n" << Dump(result);
    std::string opencv;
    for (const std::string& name : loaded) {
      if (name.rfind("libopencv_", 0) == 0) opencv += " " + name;
    }
    EXPECT_EQ(loaded.count("libkrel_tool_media.so") == 1, c.media) << what << "\n" << Dump(result);
    EXPECT_EQ(opencv.find("libopencv_imgcodecs") != std::string::npos, c.media) << what << ":" << opencv;
    if (!c.media) {
      EXPECT_EQ(opencv, "") << what;
    }
  }
}

// A krel whose media module cannot be loaded (a copy of the build tree's krel
// in a prefix of its own, where the module's place holds no library) fails
// only the commands that read an image, and says why.
TEST(KrelCliServiceTest, WithoutItsMediaModuleOnlyImageCommandsFail) {
  test::TempDir dir;
  const std::string bin = dir.File("bin");
  const std::string module = bin + "/" + KREL_MEDIA_MODULE_FROM_BINDIR;
  std::error_code error;
  std::filesystem::create_directories(bin, error);
  std::filesystem::create_directories(std::filesystem::path(module).parent_path(), error);
  ASSERT_FALSE(error) << error.message();
  ASSERT_TRUE(test::WriteFile(module, std::string(4096, 'x')));  // not a library
  const std::string krel = bin + "/krel";
  ASSERT_TRUE(test::WriteFile(krel, test::ReadFile(KREL_TOOL_PATH)));
  ASSERT_EQ(::chmod(krel.c_str(), 0700), 0);
  const test::ProgramResult version = Program({krel, "--version"});
  EXPECT_EQ(version.exitCode, 0) << Dump(version);
  EXPECT_EQ(version.out, std::string("krel ") + KREL_VERSION + "\n") << Dump(version);
  const test::ProgramResult image =
      Program({krel, "check-engine", "--lib", TEMPLATE_ENGINE_PATH, "--type", "Template", "--input", cli_test::kCoffee});
  EXPECT_EQ(image.exitCode, 1) << Dump(image);
  // "...: PATH: invalid ELF header", PATH the module's place seen from krel's own folder.
  const std::string head = "krel check-engine: failed precondition: image and video support: ";
  const std::string tail = ": invalid ELF header\n";
  ASSERT_EQ(image.err.rfind(head, 0), 0u) << Dump(image);
  ASSERT_GT(image.err.size(), head.size() + tail.size()) << Dump(image);
  ASSERT_EQ(image.err.compare(image.err.size() - tail.size(), tail.size(), tail), 0) << Dump(image);
  const std::string named = image.err.substr(head.size(), image.err.size() - head.size() - tail.size());
  EXPECT_EQ(std::filesystem::canonical(named, error), std::filesystem::canonical(module)) << Dump(image);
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
