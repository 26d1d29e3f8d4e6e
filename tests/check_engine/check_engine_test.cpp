// krel check-engine as an engine author runs it: the real tool, a private
// krel-host of its own, real engine libraries. The engines of this tree pass
// every check; each faulty engine fails on the line of the rule it breaks,
// and only there, saying what it broke; a reply without an --expect key
// fails.
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "krel/test/child_process.h"

namespace krel {
namespace {

// Runs the tool as a child process and judges it only by its exit code and printed text. ReadLines
// turns the PASS and FAIL lines into an ordered list of check names and a set of failed ones. The
// tests compare the list with kChecks, so a missing, extra or reordered check fails a test just as
// a wrong verdict does. Dump puts the whole output into the failure messages, since the child
// leaves nothing else to look at.
test::ProgramResult CheckEngine(const std::string& lib, const std::string& type, std::vector<std::string> extra = {}) {
  std::vector<std::string> argv = {KREL_TOOL_PATH, "check-engine", "--lib", lib, "--type", type};
  argv.insert(argv.end(), extra.begin(), extra.end());
  return test::RunProgram(argv);
}

std::string Dump(const test::ProgramResult& result) {
  return "exit " + std::to_string(result.exitCode) + "\nstdout:\n" + result.out + "\nstderr:\n" + result.err;
}

// Compared as a vector, so order counts: a check added to the tool or moved there must be added or
// moved here too, and the literal 12 in the summary line expected below changes with it.
const std::vector<std::string> kChecks = {"creator",      "init",   "init-empty", "process",   "no-description",
                                          "short-tensor", "zero-tensors", "deinit", "threads", "resources",
                                          "exports",      "events"};

// The names of the checks in the output, in order, and those that failed.
void ReadLines(const std::string& out, std::vector<std::string>& names, std::set<std::string>& failed) {
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    // rfind from position 0 is a plain "starts with" test. Lines with neither prefix, such as the
    // summary, are skipped.
    const bool pass = line.rfind("PASS ", 0) == 0;
    if (!pass && line.rfind("FAIL ", 0) != 0) continue;
    // Both prefixes are five characters long. In "FAIL exports: ..." the colon is at 12, so the
    // name is the 7 characters from 5 on, "exports".
    const std::string name = line.substr(5, line.find(':') - 5);
    names.push_back(name);
    if (!pass) failed.insert(name);
  }
}

TEST(CheckEngineTest, TheEnginesOfThisTreeKeepTheContract) {
  struct Case {
    const char* lib;
    const char* type;
    std::vector<std::string> extra;
  };
  const Case cases[] = {
      {FACE_ENGINE_PATH, "FaceDetect", {"--config", "minNeighbors=3"}},
      {TEMPLATE_ENGINE_PATH, "Template", {"--input", KREL_SAMPLES_DIR "/coffee.png"}},
  };
  for (const Case& c : cases) {
    test::ProgramResult result = CheckEngine(c.lib, c.type, c.extra);
    EXPECT_EQ(result.exitCode, 0) << Dump(result);
    std::vector<std::string> names;
    std::set<std::string> failed;
    ReadLines(result.out, names, failed);
    EXPECT_EQ(names, kChecks) << Dump(result);
    EXPECT_TRUE(failed.empty()) << Dump(result);
    EXPECT_NE(result.out.find("krel check-engine: 12 of 12 checks passed\n"), std::string::npos) << Dump(result);
  }
  // The template's events arrive.
  test::ProgramResult events = CheckEngine(TEMPLATE_ENGINE_PATH, "Template");
  EXPECT_NE(events.out.find("PASS events: 1 event reached the client (codes 1)"), std::string::npos) << Dump(events);
}

TEST(CheckEngineTest, EachFaultyEngineFailsOnTheLineOfItsFault) {
  struct Case {
    const char* lib;
    std::vector<std::string> extra;
    std::string failedCheck;
    std::vector<std::string> why;  // each in the line of the failed check
  };
  // A leak never comes back to the baseline: the leaky engines wait 1 s for it, not 5.
  const std::vector<std::string> settle = {"--settle", "1"};
  const Case cases[] = {
      // The descriptors, what they are and how many per call.
      {LEAKY_ENGINE_PATH,
       settle,
       "resources",
       {"after every service was destroyed the host holds",
        " Process calls (about 1 per call), all are memfd regions: ", " memfd:krel-image"}},
      {PIPE_LEAKING_ENGINE_PATH,
       settle,
       "resources",
       {" descriptors more over ", " Process calls (about 2 per call), none is a memfd: ", " pipe"}},
      // A mapping kept without its descriptor.
      {MAP_LEAKING_ENGINE_PATH,
       settle,
       "resources",
       {" memfd mappings more over ", " Process calls (about 1 per call): ", " of memfd:krel-image",
        "no descriptor is left open with them"}},
      {CRASHING_ENGINE_PATH, {}, "no-description", {"the call ended the host"}},
      {SHARED_SCRATCH_ENGINE_PATH, {}, "threads", {"answered otherwise than one call"}},
      {EXPORTING_ENGINE_PATH, {}, "exports", {"faulty_engine_extra"}},
  };
  for (const Case& c : cases) {
    test::ProgramResult result = CheckEngine(c.lib, "Faulty", c.extra);
    EXPECT_EQ(result.exitCode, 1) << Dump(result);
    std::vector<std::string> names;
    std::set<std::string> failed;
    ReadLines(result.out, names, failed);
    EXPECT_EQ(names, kChecks) << Dump(result);
    EXPECT_EQ(failed, std::set<std::string>{c.failedCheck}) << Dump(result);
    const size_t line = result.out.find("FAIL " + c.failedCheck + ": ");
    ASSERT_NE(line, std::string::npos) << Dump(result);
    const std::string text = result.out.substr(line, result.out.find('\n', line) - line);
    for (const std::string& why : c.why) EXPECT_NE(text.find(why), std::string::npos) << why << "\n" << Dump(result);
  }
}

// --expect: a reply without a key the author names fails process and
// threads, naming the key and the keys the reply had.
TEST(CheckEngineTest, ExpectedKeysMustBeInEveryReply) {
  test::ProgramResult held = CheckEngine(TEMPLATE_ENGINE_PATH, "Template", {"--expect", "brightPixels"});
  EXPECT_EQ(held.exitCode, 0) << Dump(held);
  test::ProgramResult lacking =
      CheckEngine(TEMPLATE_ENGINE_PATH, "Template", {"--expect", "brightPixels", "--expect", "faces"});
  EXPECT_EQ(lacking.exitCode, 1) << Dump(lacking);
  std::vector<std::string> names;
  std::set<std::string> failed;
  ReadLines(lacking.out, names, failed);
  EXPECT_EQ(names, kChecks) << Dump(lacking);
  EXPECT_EQ(failed, (std::set<std::string>{"process", "threads"})) << Dump(lacking);
  EXPECT_NE(lacking.out.find("FAIL process: the reply lacks the expected key faces; its keys: brightPixels\n"),
            std::string::npos)
      << Dump(lacking);
  EXPECT_NE(lacking.out.find("FAIL threads: one call's reply lacks the expected key faces; its keys: brightPixels\n"),
            std::string::npos)
      << Dump(lacking);
}

TEST(CheckEngineTest, JsonForCiAndUsageErrors) {
  test::ProgramResult json = CheckEngine(EXPORTING_ENGINE_PATH, "Faulty", {"--json"});
  EXPECT_EQ(json.exitCode, 1) << Dump(json);
  EXPECT_EQ(json.out.rfind("{\"library\": \"" + std::string(EXPORTING_ENGINE_PATH) +
                               "\", \"type\": \"Faulty\", \"passed\": false, \"checks\": [{\"name\": \"creator\", "
                               "\"passed\": true, ",
                           0),
            0u)
      << json.out;
  EXPECT_TRUE(std::regex_search(json.out, std::regex("\\{\"name\": \"exports\", \"passed\": false, \"detail\": "
                                                    "\"[0-9]+ symbols besides Create_Faulty \\(faulty_engine_extra[,)]")))
      << json.out;

  struct Case {
    std::vector<std::string> argv;
    int exitCode;
  };
  const Case cases[] = {
      {{KREL_TOOL_PATH, "check-engine", "--type", "T"}, 2},
      {{KREL_TOOL_PATH, "check-engine", "--lib", TEMPLATE_ENGINE_PATH}, 2},
      {{KREL_TOOL_PATH, "check-engine", "--lib", "/nowhere.so", "--type", "T"}, 1},
      {{KREL_TOOL_PATH, "check-engine", "--lib", TEMPLATE_ENGINE_PATH, "--type", "T", "--expect="}, 2},
      {{KREL_TOOL_PATH, "check-engine", "--lib", TEMPLATE_ENGINE_PATH, "--type", "T", "--settle", "0"}, 2},
      {{KREL_TOOL_PATH, "check-engine", "--help"}, 0},
  };
  for (const Case& c : cases) {
    test::ProgramResult result = test::RunProgram(c.argv);
    EXPECT_EQ(result.exitCode, c.exitCode) << Dump(result);
  }
  // A type the library does not define fails from the creator on, host
  // alive, and the line says why in the server's words.
  test::ProgramResult wrong = CheckEngine(TEMPLATE_ENGINE_PATH, "NoSuchType");
  EXPECT_EQ(wrong.exitCode, 1) << Dump(wrong);
  const std::string creatorLine = "FAIL creator: command failed: register listener refused by the engine server: "
                                  "engine library [" + std::string(TEMPLATE_ENGINE_PATH) +
                                  "] has no Create_NoSuchType: the service type [NoSuchType] is not one of its "
                                  "engines (result 1)\n";
  EXPECT_EQ(wrong.out.rfind(creatorLine, 0), 0u) << Dump(wrong);
}

// What an engine throws reaches the author's line with its type and what(),
// not as a bare failure: the failure's reason, without the host's log.
TEST(CheckEngineTest, AnEnginesExceptionIsNamedOnItsLine) {
  test::ProgramResult result = CheckEngine(SCRIPTED_ENGINE_PATH, "Echo", {"--param", "throw=lens cap on"});
  EXPECT_EQ(result.exitCode, 1) << Dump(result);
  const size_t line = result.out.find("FAIL process: ");
  ASSERT_NE(line, std::string::npos) << Dump(result);
  EXPECT_EQ(result.out.substr(line, result.out.find('\n', line) - line),
            "FAIL process: a valid input failed: command failed: process refused by the engine server: Process threw "
            "scripted_engine::LensError: lens cap on (result 1)")
      << Dump(result);
}

}  // namespace
}  // namespace krel
