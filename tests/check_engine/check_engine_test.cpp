// krel check-engine as an engine author runs it: the real tool, a private
// krel-host of its own, real engine libraries. The engines of this tree pass
// every check; each faulty engine fails on the line of the rule it breaks,
// and only there.
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "krel/test/child_process.h"

namespace krel {
namespace {

test::ProgramResult CheckEngine(const std::string& lib, const std::string& type, std::vector<std::string> extra = {}) {
  std::vector<std::string> argv = {KREL_TOOL_PATH, "check-engine", "--lib", lib, "--type", type};
  argv.insert(argv.end(), extra.begin(), extra.end());
  return test::RunProgram(argv);
}

std::string Dump(const test::ProgramResult& result) {
  return "exit " + std::to_string(result.exitCode) + "\nstdout:\n" + result.out + "\nstderr:\n" + result.err;
}

const std::vector<std::string> kChecks = {"creator",      "init",   "init-empty", "process",   "no-description",
                                          "short-tensor", "zero-tensors", "deinit", "threads", "resources",
                                          "exports",      "events"};

// The names of the checks in the output, in order, and those that failed.
void ReadLines(const std::string& out, std::vector<std::string>& names, std::set<std::string>& failed) {
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    const bool pass = line.rfind("PASS ", 0) == 0;
    if (!pass && line.rfind("FAIL ", 0) != 0) continue;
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
    std::string failedCheck;
    std::string why;
  };
  const Case cases[] = {
      {LEAKY_ENGINE_PATH, "resources", "after every service was destroyed the host holds"},
      {CRASHING_ENGINE_PATH, "no-description", "the call ended the host"},
      {SHARED_SCRATCH_ENGINE_PATH, "threads", "answered otherwise than one call"},
      {EXPORTING_ENGINE_PATH, "exports", "faulty_engine_extra"},
  };
  for (const Case& c : cases) {
    test::ProgramResult result = CheckEngine(c.lib, "Faulty");
    EXPECT_EQ(result.exitCode, 1) << Dump(result);
    std::vector<std::string> names;
    std::set<std::string> failed;
    ReadLines(result.out, names, failed);
    EXPECT_EQ(names, kChecks) << Dump(result);
    EXPECT_EQ(failed, std::set<std::string>{c.failedCheck}) << Dump(result);
    const size_t line = result.out.find("FAIL " + c.failedCheck + ": ");
    ASSERT_NE(line, std::string::npos) << Dump(result);
    EXPECT_NE(result.out.substr(line, result.out.find('\n', line) - line).find(c.why), std::string::npos)
        << Dump(result);
  }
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
