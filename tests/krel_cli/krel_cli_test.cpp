// The krel tool as a user runs it: a real krel binary, a real krel-host on a
// private socket, the FaceDetect engine and the sample images.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <opencv2/imgcodecs.hpp>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "krel/client/request_builder.h"
#include "krel/client/tensor_description.h"
#include "krel/test/child_process.h"
#include "krel/test/host_process.h"
#include "krel/test/os_probe.h"
#include "krel_cli_test_support.h"

namespace krel {
namespace {

using cli_test::Dump;
using cli_test::kAstronaut;
using cli_test::kCoffee;
using cli_test::Krel;

// Splits at each newline. The newline that ends the text adds no empty last element, so "a\nb\n"
// gives two lines and an empty text gives none. The batch and bench tests rely on this when they
// ask for exactly three lines.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream stream(text);
  for (std::string line; std::getline(stream, line);) lines.push_back(line);
  return lines;
}

// Goes through a byte vector and the iterator-range constructor, so zero bytes inside the region
// are kept. A region is full of them, and a C-string copy would stop at the first.
std::string RegionBytes(const client::Region& region) {
  std::vector<uint8_t> bytes = test::ReadWholeFd(region.fd());
  return std::string(bytes.begin(), bytes.end());
}

// The worked example of the item buffer format: serviceId 101, then "abc".
std::string ExampleBuffer() {
  // Offsets: a 4-byte length 8 at 0, the value 101 (0x65) at 4, a length 3 at 12, "abc" at 16,
  // four tail bytes at 19, together 23. The explicit 23 is needed because the second byte is
  // already zero. The literal is cut around "abc" because a, b and c are hex digits, which the
  // preceding \x00 would otherwise swallow.
  return std::string(
      "\x08\x00\x00\x00\x65\x00\x00\x00\x00\x00\x00\x00\x03\x00\x00\x00"
      "abc"
      "\x40\xE2\x01\x00",
      23);
}

// Exit code 2 means the command line is wrong, 1 that a well-formed command failed, 0 that help
// was asked for. The library path does not exist, which on its own gives 1 (see the next test), so
// a 2 in those rows also shows that the words are judged before the file is looked at.
TEST(KrelCliUsageTest, ExitCodesTellUsageErrorsFromFailures) {
  const std::string lib = "/nowhere/libengine.so";
  struct Case {
    std::vector<std::string> args;
    int exitCode;
  };
  // The rows with a missing socket use the real engine library, so that the library check passes
  // and the run gets further. A repeated option counts as a usage error, and so does naming two
  // transports at once.
  const Case cases[] = {
      {{}, 2},
      {{"frobnicate"}, 2},
      {{"--help"}, 0},
      {{"run"}, 2},
      {{"run", "--lib", lib}, 2},
      {{"run", "--lib", lib, "--type", "T", "--repeat", "0"}, 2},
      {{"run", "--lib", lib, "--type", "T", "--config", "novalue"}, 2},
      {{"run", "--lib", lib, "--type", "T", "--param", "=x"}, 2},
      {{"run", "--lib", lib, "--type", "T", "--bogus"}, 2},
      {{"run", "--lib", lib, "--type", "T", "--output", "out.png"}, 2},
      {{"run", "--lib", lib, "--type", "T", "--type", "U"}, 2},
      {{"run", "--lib", lib, "--type", "T", "stray"}, 2},
      {{"batch", "--lib", lib, "--type", "T"}, 2},
      {{"bench", "--lib", lib, "--type", "T", "--concurrency", "0"}, 2},
      {{"bench", "--lib", lib, "--type", "T", "--concurrency", "1,,2"}, 2},
      {{"bench", "--lib", lib, "--type", "T", "--duration", "abc"}, 2},
      {{"bench", "--lib", lib, "--type", "T", "--with-output"}, 2},
      {{"inspect"}, 2},
      {{"inspect", "a", "b"}, 2},
      {{"inspect", "a", "--as", "nope"}, 2},
      {{"inspect", "/nonexistent/file"}, 1},
      {{"run", "--socket", "/nonexistent/engine.sock", "--lib", FACE_ENGINE_PATH, "--type", "T"}, 1},
      {{"run", "--socket", "/nonexistent/engine.sock", "--lib", FACE_ENGINE_PATH, "--type", "T", "--input",
        "/no/image.png"},
       1},
      {{"run", "--lib", lib, "--type", "T", "--socket", "/s", "--in-process"}, 2},
      {{"run", "--lib", lib, "--type", "T", "--private-host", "--in-process"}, 2},
  };
  for (const Case& c : cases) {
    test::ProgramResult result = Krel(c.args);
    std::string joined;
    for (const std::string& arg : c.args) joined += arg + " ";
    EXPECT_EQ(result.exitCode, c.exitCode) << joined << "\n" << Dump(result);
    // Only the presence of a message is required here. Its wording is free to change.
    if (c.exitCode == 2) {
      EXPECT_FALSE(result.err.empty()) << joined;
    }
  }
  // Repeats one of the rows above for its message, since exit code 1 alone does not tell a
  // connection failure from others.
  test::ProgramResult unreachable =
      Krel({"run", "--socket", "/nonexistent/engine.sock", "--lib", FACE_ENGINE_PATH, "--type", "T"});
  EXPECT_NE(unreachable.err.find("host unreachable"), std::string::npos) << unreachable.err;
}

// --lib and --output are checked before anything connects: the socket named
// here does not exist, so only these checks can speak.
TEST(KrelCliUsageTest, ABadLibraryOrOutputIsRefusedBeforeConnecting) {
  test::TempDir dir;
  const std::string unreadable = dir.File("unreadable.so");
  // The file exists and is a regular file, so once its mode is 0 the missing read permission is
  // the only thing left to refuse.
  ASSERT_TRUE(test::WriteFile(unreadable, "x"));
  ASSERT_EQ(chmod(unreadable.c_str(), 0), 0);
  const bool root = geteuid() == 0;  // root reads a file of mode 0
  // An empty output means the run gets no --output at all.
  struct Case {
    std::string lib;
    std::string output;
    std::string err;
  };
  // Each row has one fault. The output rows name a real library, and the row with a missing
  // directory has a known extension, so no earlier check can answer for the one meant. A path that
  // ends in a slash has no file name and therefore no extension.
  const std::vector<Case> cases = {
      {"/nowhere/libengine.so", "", "--lib /nowhere/libengine.so: No such file or directory"},
      {dir.path(), "", "--lib " + dir.path() + ": not a regular file"},
      {FACE_ENGINE_PATH, dir.File("out.nothing"), "no image format is known for the extension .nothing"},
      {FACE_ENGINE_PATH, dir.File("out"), "no file extension"},
      {FACE_ENGINE_PATH, "/nonexistent/dir/out.png", "/nonexistent/dir: No such file or directory"},
      {FACE_ENGINE_PATH, dir.path() + "/", "no file extension"},
  };
  std::vector<Case> all = cases;
  if (!root) all.push_back({unreadable, "", "--lib " + unreadable + ": Permission denied"});
  for (const Case& c : all) {
    std::vector<std::string> args = {"run", "--socket", "/nonexistent/engine.sock", "--lib", c.lib, "--type", "T",
                                     "--input", kAstronaut};
    if (!c.output.empty()) args.insert(args.end(), {"--output", c.output});
    test::ProgramResult result = Krel(args);
    EXPECT_EQ(result.exitCode, 1) << Dump(result);
    EXPECT_NE(result.err.find(c.err), std::string::npos) << c.err << "\n" << Dump(result);
    // This proves the order: had the tool tried the socket first, the missing socket would have
    // been reported instead.
    EXPECT_EQ(result.err.find("host unreachable"), std::string::npos) << Dump(result);
  }
}

// rfind with position 0 matches only at the start, so the usage line must be the first thing on
// stdout, and must name the subcommand asked about.
TEST(KrelCliUsageTest, EverySubcommandHasItsHelp) {
  for (const char* command : {"run", "batch", "bench", "inspect"}) {
    test::ProgramResult result = Krel({command, "--help"});
    EXPECT_EQ(result.exitCode, 0) << command;
    EXPECT_EQ(result.out.rfind(std::string("Usage: krel ") + command, 0), 0u) << result.out;
    EXPECT_NE(result.out.find("--socket PATH"), std::string::npos) << command;
  }
}

// The buffers come from the client's own request builders, so inspect is checked against what a
// client really sends. If the request layout changes on one side only, this test fails.
TEST(KrelInspectTest, DecodesItemsAndTheContextsAndDescriptionsInsideThem) {
  test::TempDir dir;
  Context configuration;
  configuration.paramMap["mode"] = "1";
  const std::string init = dir.File("init.bin");
  // The four arguments become the four items expected below, in the same order: the number, the
  // type, the library path and the encoded Context. Without --as the tool has to work out what
  // each item holds. With init-request it can print field names such as serviceType.
  ASSERT_TRUE(
      test::WriteFile(init, RegionBytes(client::BuildInitRequest(0, "FaceDetect", "/x/lib.so", configuration))));
  test::ProgramResult guessed = Krel({"inspect", init});
  EXPECT_EQ(guessed.exitCode, 0) << Dump(guessed);
  for (const char* expected : {"4 items", "uint64 0", "text \"FaceDetect\"", "text \"/x/lib.so\"", "Context, 1 entry",
                               "\"mode\" = \"1\"", "tail 40 E2 01 00"}) {
    EXPECT_NE(guessed.out.find(expected), std::string::npos) << expected << "\n" << guessed.out;
  }
  test::ProgramResult named = Krel({"inspect", init, "--as", "init-request"});
  EXPECT_EQ(named.exitCode, 0) << Dump(named);
  EXPECT_NE(named.out.find("serviceType: \"FaceDetect\""), std::string::npos) << named.out;

  std::string description;
  // The stride of 1536 expected below is 512 pixels times 3 bytes for BGR888.
  ASSERT_EQ(client::BuildImageTensorDescription({client::MakeImageRecord(512, 512, PixelFormat::BGR888)}, description),
            0);
  Context parameters;
  // The encoded description is stored as a plain Context value, and the Context is itself an item
  // of the request. Inspect must therefore decode three levels to print the image record.
  parameters.paramMap["inputDescription"] = description;
  const std::string process = dir.File("process.bin");
  ASSERT_TRUE(test::WriteFile(process, RegionBytes(client::BuildProcessRequest(100, 1, 0, parameters))));
  test::ProgramResult nested = Krel({"inspect", process});
  EXPECT_EQ(nested.exitCode, 0) << Dump(nested);
  for (const char* expected : {"serviceId 100, inputCount 1, outputCount 0", "image tensor description, 1 record",
                               "[0] 512x512 BGR888 (3), stride 1536, offset 0"}) {
    EXPECT_NE(nested.out.find(expected), std::string::npos) << expected << "\n" << nested.out;
  }
}

TEST(KrelInspectTest, ReportsTheReadersErrorTextForBrokenBuffers) {
  test::TempDir dir;
  std::string badTail = ExampleBuffer();
  // Index 22 is the last tail byte. The length stays right, so only the comparison of the tail's
  // value can fail.
  badTail[22] = 0x7F;
  struct Case {
    std::string bytes;
    std::string layout;
    std::string error;
  };
  // Cut to 18 bytes, the buffer holds two of the three bytes of "abc", which end at offset 19. The
  // guessing reader calls that item item1, while listener-request calls it serviceType. Cut to 22,
  // both items are whole and the tail is one byte short. The last two rows use an intact buffer
  // with the wrong layout: its first item has 8 bytes, not the size of the fixed part, and
  // init-request wants a third item at offset 19, where only the tail is left.
  const Case cases[] = {
      {"", "auto", "invalid bufferSize, too small to hold overhead"},
      {ExampleBuffer().substr(0, 18), "auto", "item1:sizeSum is larger than bufferSize line72"},
      {ExampleBuffer().substr(0, 18), "listener-request", "serviceType:sizeSum is larger than bufferSize line72"},
      {ExampleBuffer().substr(0, 22), "auto", "tail check:sizeSum is larger than bufferSize line90"},
      {badTail, "auto", "tail magic number error"},
      {ExampleBuffer(), "process-request", "fixedSizeInfo:item size not match"},
      {ExampleBuffer(), "init-request", "dllPath:sizeSum is larger than bufferSize line72"},
  };
  for (const Case& c : cases) {
    const std::string path = dir.File("broken.bin");
    ASSERT_TRUE(test::WriteFile(path, c.bytes));
    test::ProgramResult result = Krel({"inspect", path, "--as", c.layout});
    EXPECT_EQ(result.exitCode, 1) << c.error << "\n" << Dump(result);
    // The newline after the text pins the end of the message, so the reader's wording must match
    // to the last character, the line number inside it included. The error is expected on stdout,
    // with the decoded output, not on stderr.
    EXPECT_NE(result.out.find("error: " + c.error + "\n"), std::string::npos) << c.error << "\n" << result.out;
  }
  // The same bytes read whole decode, and the example's items show.
  const std::string path = dir.File("example.bin");
  // The control for the rows above: uncut and unchanged, the same bytes must give exit code 0.
  ASSERT_TRUE(test::WriteFile(path, ExampleBuffer()));
  test::ProgramResult whole = Krel({"inspect", path});
  EXPECT_EQ(whole.exitCode, 0) << Dump(whole);
  EXPECT_NE(whole.out.find("uint64 101"), std::string::npos) << whole.out;
  EXPECT_NE(whole.out.find("text \"abc\""), std::string::npos) << whole.out;
}

// Each test gets a fixture of its own, and with it a fresh host, so engines loaded by one test are
// not there in the next. When SetUp's assertion fails, gtest skips the test body, so the tests may
// use host_ without checking it.
class KrelCliHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string failure;
    host_ = test::HostProcess::Start({}, failure);
    ASSERT_NE(host_, nullptr) << failure;
  }

  // krel COMMAND with the host's socket and the FaceDetect engine.
  test::ProgramResult Face(const std::string& command, std::vector<std::string> args) {
    // The subcommand must come first, and Krel puts the tool's path in front of it. The type is
    // already given here, so callers must not pass --type again: a repeated option is a usage
    // error.
    std::vector<std::string> all = {command,          "--socket", host_->SocketPath(), "--lib",
                                    FACE_ENGINE_PATH, "--type",   "FaceDetect"};
    all.insert(all.end(), args.begin(), args.end());
    return Krel(all);
  }

  std::unique_ptr<test::HostProcess> host_;
};

TEST_F(KrelCliHostTest, RunFindsTheOneFaceOfThePortraitAndWritesTheAnnotatedImage) {
  test::TempDir dir;
  const std::string output = dir.File("faces.png");
  test::ProgramResult result = Face("run", {"--input", kAstronaut, "--output", output});
  ASSERT_EQ(result.exitCode, 0) << Dump(result) << host_->Log();
  EXPECT_NE(result.out.find("faces: 1\n"), std::string::npos) << result.out;
  // The match must begin a line and end it after the fourth number, so a second box would fail it.
  EXPECT_TRUE(std::regex_search(result.out, std::regex("(^|\n)boxes: [0-9]+,[0-9]+,[0-9]+,[0-9]+\n"))) << result.out;
  cv::Mat written = cv::imread(output, cv::IMREAD_COLOR);
  ASSERT_FALSE(written.empty());
  EXPECT_EQ(written.cols, 512);
  EXPECT_EQ(written.rows, 512);
  // The frame changed the picture.
  cv::Mat original = cv::imread(kAstronaut, cv::IMREAD_COLOR);
  // The sum of absolute differences is zero only for identical pictures. Both are read as colour,
  // which gives them the same channels, and cv::norm also needs equal sizes.
  EXPECT_GT(cv::norm(written, original, cv::NORM_L1), 0);

  // The pattern must match all of stdout, so two repeats still print a single object and the note
  // about them has to go to stderr.
  test::ProgramResult json = Face("run", {"--input", kAstronaut, "--json", "--repeat", "2"});
  ASSERT_EQ(json.exitCode, 0) << Dump(json);
  EXPECT_TRUE(
      std::regex_match(json.out, std::regex("\\{\"boxes\": \"[0-9]+,[0-9]+,[0-9]+,[0-9]+\", \"faces\": \"1\"\\}\n")))
      << json.out;
  EXPECT_NE(json.err.find("processed 2 times"), std::string::npos) << json.err;

  // Finding no face is an answer, not a failure, so the exit code stays 0.
  test::ProgramResult none = Face("run", {"--input", kCoffee});
  ASSERT_EQ(none.exitCode, 0) << Dump(none);
  EXPECT_NE(none.out.find("faces: 0\n"), std::string::npos) << none.out;
}

TEST_F(KrelCliHostTest, RunExitsWithOneWhenTheEngineOrTheServerSaysNo) {
  struct Case {
    const char* what;
    std::vector<std::string> args;
  };
  // The host is running and the library is good, so none of these failures can come from the
  // connection.
  const Case cases[] = {
      {"no input description", {}},
      {"bad configuration", {"--config", "scaleFactor=9", "--input", kAstronaut}},
      {"unreadable image", {"--input", std::string(KREL_SAMPLES_DIR) + "/README.md"}},
  };
  for (const Case& c : cases) {
    test::ProgramResult result = Face("run", c.args);
    EXPECT_EQ(result.exitCode, 1) << c.what << "\n" << Dump(result);
  }
  // Spelled out instead of using Face, which already passes --type. A second one would end in exit
  // code 2 before the host was asked.
  test::ProgramResult wrongType =
      Krel({"run", "--socket", host_->SocketPath(), "--lib", FACE_ENGINE_PATH, "--type", "NoSuchType"});
  EXPECT_EQ(wrongType.exitCode, 1) << Dump(wrongType);
  EXPECT_NE(wrongType.err.find("command failed"), std::string::npos) << wrongType.err;
}

TEST_F(KrelCliHostTest, BatchProcessesAFolderAndSummarises) {
  test::TempDir input;
  test::TempDir output;
  // The a- and b- prefixes fix the order of the names, and the checks below read the output lines
  // by index.
  std::filesystem::copy_file(kAstronaut, input.File("a-astronaut.png"));
  std::filesystem::copy_file(kCoffee, input.File("b-coffee.png"));
  ASSERT_TRUE(test::WriteFile(input.File("notes.txt"), "not an image, not even by name"));
  // The test does not create this directory. The batch has to make it before it writes the
  // annotated images.
  const std::string outDir = output.File("annotated");

  test::ProgramResult result = Face("batch", {"--input-dir", input.path(), "--output-dir", outDir});
  ASSERT_EQ(result.exitCode, 0) << Dump(result) << host_->Log();
  std::vector<std::string> lines = Lines(result.out);
  // Two images and the summary. A line for notes.txt, or progress printed to stdout, would break
  // the count.
  ASSERT_EQ(lines.size(), 3u) << result.out;
  EXPECT_TRUE(std::regex_match(lines[0], std::regex("a-astronaut\\.png: boxes=[0-9,]+; faces=1"))) << lines[0];
  // With no face the boxes value is empty, but its key is still printed.
  EXPECT_EQ(lines[1], "b-coffee.png: boxes=; faces=0");
  EXPECT_TRUE(std::regex_match(lines[2], std::regex("summary: 2 images, 0 failures, per image p50 [0-9.]+ ms, p95 "
                                                    "[0-9.]+ ms")))
      << lines[2];
  EXPECT_TRUE(std::filesystem::exists(outDir + "/a-astronaut.png"));
  EXPECT_TRUE(std::filesystem::exists(outDir + "/b-coffee.png"));
  // Not a terminal: progress comes as plain lines.
  EXPECT_NE(result.err.find("[2/2] b-coffee.png: ok"), std::string::npos) << result.err;

  // The name passes as an image but the content cannot be decoded. The file therefore counts in
  // the summary as a third image and one failure, unlike notes.txt, which is left out altogether.
  // One failure is enough for exit code 1, though the good images are still processed.
  ASSERT_TRUE(test::WriteFile(input.File("c-broken.png"), "\x89PNG but nothing after"));
  test::ProgramResult broken = Face("batch", {"--input-dir", input.path()});
  EXPECT_EQ(broken.exitCode, 1) << Dump(broken);
  EXPECT_NE(broken.out.find("c-broken.png: FAILED"), std::string::npos) << broken.out;
  EXPECT_NE(broken.out.find("summary: 3 images, 1 failure, per image"), std::string::npos) << broken.out;
}

TEST_F(KrelCliHostTest, BenchReportsOneLinePerConcurrencyLevel) {
  test::ProgramResult result =
      Face("bench", {"--input", kAstronaut, "--concurrency", "1,2", "--duration", "0.5", "--with-output"});
  ASSERT_EQ(result.exitCode, 0) << Dump(result) << host_->Log();
  std::vector<std::string> lines = Lines(result.out);
  // One heading line and one row for each of the levels 1 and 2.
  ASSERT_EQ(lines.size(), 3u) << result.out;
  EXPECT_NE(lines[0].find("throughput/s"), std::string::npos);
  // The leading spaces allow for right-aligned columns. The third column must be exactly 0, and
  // since the whole line has to match, an added or dropped column fails as well.
  const std::regex row(" *([0-9]+) +([0-9]+) +0 +[0-9.]+ +[0-9.]+ +[0-9.]+ +[0-9.]+ +[0-9.]+");
  for (size_t i = 1; i < 3; ++i) {
    std::smatch match;
    ASSERT_TRUE(std::regex_match(lines[i], match, row)) << lines[i];
    // The levels asked for are 1 and 2, so the row at index i must show concurrency i.
    EXPECT_EQ(match[1].str(), std::to_string(i));
    // The pattern alone would accept a count of 0, a level at which nothing was completed.
    EXPECT_GT(std::stoi(match[2].str()), 0) << lines[i];
  }
}

}  // namespace
}  // namespace krel
