// krel run, batch and bench through each way of reaching the engine server:
// a running krel-host (--socket), a host of the tool's own (--private-host)
// and none (--in-process). The same engine and images must give the same
// answers and the same output pixels every way.
#include <dirent.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <opencv2/imgcodecs.hpp>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include "krel/test/child_process.h"
#include "krel/test/host_process.h"
#include "krel_cli_test_support.h"
#include "krel/test/temp_dir.h"

namespace krel {
namespace {

using cli_test::Dump;
using cli_test::kAstronaut;
using cli_test::kCoffee;
using cli_test::Krel;

// Everything of a batch's stdout but its timing summary.
std::string WithoutSummary(const std::string& out) {
  const size_t summary = out.find("summary: ");
  return out.substr(0, summary);
}

std::vector<std::string> Entries(const std::string& directory) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(directory)) names.push_back(entry.path().string());
  return names;
}

class KrelTransportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string failure;
    // The running host logs the engines' warnings too, whatever level the
    // test runs at; krel's own runs keep the test's.
    const char* level = getenv("KREL_LOG_LEVEL");
    const std::string testLevel = level != nullptr ? level : "";
    ASSERT_EQ(setenv("KREL_LOG_LEVEL", "warning", 1), 0);
    host_ = test::HostProcess::Start({}, failure);
    if (level != nullptr) {
      setenv("KREL_LOG_LEVEL", testLevel.c_str(), 1);
    } else {
      unsetenv("KREL_LOG_LEVEL");
    }
    ASSERT_NE(host_, nullptr) << failure;
    // Private hosts make their directory here: the test sees that it goes.
    ASSERT_EQ(setenv("TMPDIR", scratch_.path().c_str(), 1), 0);
  }
  void TearDown() override { unsetenv("TMPDIR"); }

  // The words that choose each transport.
  std::vector<std::vector<std::string>> Transports() const {
    return {{"--socket", host_->SocketPath()}, {"--private-host"}, {"--in-process"}};
  }

  std::unique_ptr<test::HostProcess> host_;
  test::TempDir scratch_;
};

TEST_F(KrelTransportTest, RunGivesTheSameAnswerAndPixelsEveryWay) {
  test::TempDir dir;
  for (const std::string& image : {kAstronaut, kCoffee}) {
    std::vector<std::string> outs;
    std::vector<cv::Mat> pixels;
    for (const std::vector<std::string>& transport : Transports()) {
      const std::string output = dir.File("out-" + std::to_string(outs.size()) + ".png");
      std::vector<std::string> args = {"run", "--lib", FACE_ENGINE_PATH, "--type", "FaceDetect", "--input", image,
                                       "--output", output, "--json"};
      args.insert(args.end(), transport.begin(), transport.end());
      test::ProgramResult result = Krel(args);
      ASSERT_EQ(result.exitCode, 0) << transport[0] << "\n" << Dump(result) << host_->Log();
      // The samples decode without a word from libpng.
      EXPECT_EQ(result.err.find("libpng"), std::string::npos) << Dump(result);
      outs.push_back(result.out);
      pixels.push_back(cv::imread(output, cv::IMREAD_UNCHANGED));
      ASSERT_FALSE(pixels.back().empty());
    }
    EXPECT_NE(outs[0].find("\"faces\": \"" + std::string(image == kAstronaut ? "1" : "0") + "\""), std::string::npos)
        << outs[0];
    for (size_t i = 1; i < outs.size(); ++i) {
      EXPECT_EQ(outs[i], outs[0]) << Transports()[i][0];
      EXPECT_EQ(cv::norm(pixels[i], pixels[0], cv::NORM_INF), 0) << Transports()[i][0];
    }
  }
  EXPECT_TRUE(Entries(scratch_.path()).empty()) << "a private host left its directory behind";
}

TEST_F(KrelTransportTest, BatchAndBenchWorkEveryWay) {
  test::TempDir input;
  std::filesystem::copy_file(kAstronaut, input.File("a.png"));
  std::filesystem::copy_file(kCoffee, input.File("b.png"));
  std::vector<std::string> lines;
  for (const std::vector<std::string>& transport : Transports()) {
    std::vector<std::string> batch = {"batch", "--lib", FACE_ENGINE_PATH, "--type", "FaceDetect", "--input-dir",
                                      input.path(), "--jobs", "2"};
    batch.insert(batch.end(), transport.begin(), transport.end());
    test::ProgramResult result = Krel(batch);
    ASSERT_EQ(result.exitCode, 0) << transport[0] << "\n" << Dump(result) << host_->Log();
    lines.push_back(WithoutSummary(result.out));

    std::vector<std::string> bench = {"bench", "--lib", FACE_ENGINE_PATH, "--type", "FaceDetect", "--input",
                                      kCoffee, "--concurrency", "1,2", "--duration", "0.2"};
    bench.insert(bench.end(), transport.begin(), transport.end());
    test::ProgramResult measured = Krel(bench);
    EXPECT_EQ(measured.exitCode, 0) << transport[0] << "\n" << Dump(measured);
  }
  EXPECT_NE(lines[0].find("a.png: boxes="), std::string::npos) << lines[0];
  EXPECT_EQ(lines[1], lines[0]);
  EXPECT_EQ(lines[2], lines[0]);
}

// What an engine says goes to the author every way: the reason of a failed
// Process reaches krel's message; with a host of krel's own, or none, the
// engine's warnings come out on krel's stderr too (at krel's own level: the
// test's KREL_LOG_LEVEL is taken away).
TEST_F(KrelTransportTest, TheEnginesReasonAndWarningsReachTheAuthor) {
  const std::vector<std::vector<std::string>> transports = Transports();
  for (size_t i = 0; i < transports.size(); ++i) {
    std::vector<std::string> args = {"run", "--lib", TEMPLATE_ENGINE_PATH, "--type", "Template", "--config",
                                     "treshold=3"};
    args.insert(args.end(), transports[i].begin(), transports[i].end());
    test::ProgramResult result = Krel(args, {"KREL_LOG_LEVEL"});
    EXPECT_EQ(result.exitCode, 1) << Dump(result);
    EXPECT_NE(result.err.find("krel run: command failed: process refused by the engine server: expected one input "
                              "tensor and an inputDescription (result 1)"),
              std::string::npos)
        << transports[i][0] << "\n"
        << Dump(result);
    if (i > 0) {
      EXPECT_NE(result.err.find("warning: unknown key [treshold] ignored; known keys: threshold"), std::string::npos)
          << transports[i][0] << "\n" << Dump(result);
    }
  }
  EXPECT_TRUE(host_->LogHas("warning: unknown key [treshold] ignored; known keys: threshold"));
}

// Why the engine server or the engine refused reaches krel's one line without
// a host too (through a host: TheEnginesReasonAndWarningsReachTheAuthor, and
// the SDK's own tests): a bad value, an unknown type, a library that is no
// engine, an engine that throws in Init or in Process.
TEST_F(KrelTransportTest, EveryRefusalSaysWhyInProcess) {
  const std::string scripted = SCRIPTED_ENGINE_PATH;
  const std::string logLibrary = LOG_LIBRARY_PATH;
  struct Case {
    std::vector<std::string> args;
    std::string said;
  };
  const Case cases[] = {
      {{"--lib", FACE_ENGINE_PATH, "--type", "FaceDetect", "--config", "minNeighbors=abc"},
       "init refused by the engine server: invalid minNeighbors [abc], expected an integer from 0 to 100"},
      {{"--lib", FACE_ENGINE_PATH, "--type", "Bogus"},
       "init refused by the engine server: engine library [" + std::string(FACE_ENGINE_PATH) +
           "] has no Create_Bogus: the service type [Bogus] is not one of its engines"},
      {{"--lib", logLibrary, "--type", "FaceDetect"},
       "init refused by the engine server: engine library [" + logLibrary +
           "] has no Create_FaceDetect: the service type [FaceDetect] is not one of its engines"},
      {{"--lib", scripted, "--type", "Echo", "--config", "throw=no lens"},
       "init refused by the engine server: Init threw std::runtime_error: no lens"},
      {{"--lib", scripted, "--type", "Echo", "--param", "throw=lens cap on"},
       "process refused by the engine server: Process threw scripted_engine::LensError: lens cap on"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"run", "--in-process"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    test::ProgramResult result = Krel(args);
    EXPECT_EQ(result.exitCode, 1) << Dump(result);
    EXPECT_NE(result.err.find("krel run: command failed: " + c.said + " (result 1)\n"), std::string::npos)
        << Dump(result);
  }
}

// A private host loads the library as it is now: replacing the file between
// two runs is seen by the second (a long-running host keeps the first).
TEST_F(KrelTransportTest, APrivateHostAlwaysLoadsTheLibraryAfresh) {
  test::TempDir dir;
  const std::string lib = dir.File("libmine.so");
  std::filesystem::copy_file(FACE_ENGINE_PATH, lib);
  test::ProgramResult first =
      Krel({"run", "--private-host", "--lib", lib, "--type", "FaceDetect", "--input", kCoffee});
  ASSERT_EQ(first.exitCode, 0) << Dump(first);
  // The rebuild: another engine at the same path.
  std::filesystem::remove(lib);
  std::filesystem::copy_file(TEMPLATE_ENGINE_PATH, lib);
  test::ProgramResult second = Krel({"run", "--private-host", "--lib", lib, "--type", "Template"});
  // The template refuses a call without an image, but only a library loaded
  // afresh knows the type at all: the failure is the engine's, not the init's.
  EXPECT_EQ(second.exitCode, 1) << Dump(second);
  EXPECT_EQ(second.err.find("init"), std::string::npos) << Dump(second);
  EXPECT_NE(second.err.find("process"), std::string::npos) << Dump(second);
}

// Run by gdb at the engine's breakpoint: where the stop's code lies (its ELF
// symbol and object, whatever the line tables say was inlined there) and the
// object of the code that called it, past the stop's inlined frames.
constexpr char kWhereGdbStopped[] = R"(import gdb
frame = gdb.newest_frame()
while frame.type() == gdb.INLINE_FRAME:
    frame = frame.older()
print("stop: " + gdb.execute("info symbol $pc", to_string=True).strip())
print("caller in: " + str(gdb.solib_name(frame.older().pc())))
)";

// The text after `mark` on the first line of `gdbOut` that has it.
std::string AfterMark(const std::string& gdbOut, const std::string& mark) {
  std::istringstream lines(gdbOut);
  for (std::string line; std::getline(lines, line);) {
    const size_t at = line.find(mark);
    if (at != std::string::npos) return line.substr(at + mark.size());
  }
  return "";
}

std::string Canonical(const std::string& path) {
  std::error_code ignored;
  const std::filesystem::path canonical = std::filesystem::canonical(path, ignored);
  return canonical.empty() ? path : canonical.string();
}

// The point of --in-process: the engine runs on krel's own thread, so a
// debugger started on krel stops in the engine's Process, called from the
// engine server and krel's run. Which of the server's functions calls the
// engine, and which of the engine's inlined helpers the breakpoint's line
// falls in, depend on the optimiser and on how much debug information the
// build has, so both are checked by where their code lies.
TEST(KrelInProcessTest, ADebuggerOnKrelStopsInsideTheEngine) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "sanitizer runtimes and ptrace do not mix";
#endif
  if (::access("/usr/bin/gdb", X_OK) != 0) GTEST_SKIP() << "no /usr/bin/gdb";
  test::TempDir dir;
  const std::string script = dir.File("where.py");
  ASSERT_TRUE(test::WriteFile(script, kWhereGdbStopped));
  test::ProgramResult result = test::RunProgram(
      {"/usr/bin/gdb", "-nx", "-batch", "-ex", "set breakpoint pending on", "-ex",
       "break template_engine::TemplateAdapter::Process", "-ex", "run", "-ex", "bt", "-x", script, "-ex", "kill",
       "--args", KREL_TOOL_PATH, "run", "--in-process", "--lib", TEMPLATE_ENGINE_PATH, "--type", "Template", "--input",
       kCoffee});
  if ((result.out + result.err).find("ptrace: Operation not permitted") != std::string::npos) {
    GTEST_SKIP() << "this machine does not let gdb trace";
  }
  EXPECT_NE(result.out.find("hit Breakpoint 1, "), std::string::npos) << Dump(result);
  // The stop's code is the engine's Process, its caller's the engine server's.
  const std::string stop = AfterMark(result.out, "stop: ");
  EXPECT_EQ(stop.rfind("template_engine::TemplateAdapter::Process(", 0), 0u) << Dump(result);
  // The engine server loads the library through the descriptor it checked,
  // and the debugger reads the library under that name (/proc/<pid>/fd/<n>).
  const std::string section = AfterMark(stop, " in section .text of ");
  EXPECT_EQ(section.rfind("/proc/", 0), 0u) << Dump(result);
  EXPECT_NE(section.find("/fd/"), std::string::npos) << Dump(result);
  EXPECT_EQ(Canonical(AfterMark(result.out, "caller in: ")), Canonical(KREL_ENGINE_SERVER_PATH)) << Dump(result);
  EXPECT_NE(result.out.find("krel::cli::RunCommand"), std::string::npos) << Dump(result);
}

}  // namespace
}  // namespace krel
