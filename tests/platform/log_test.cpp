// The log library against real processes: the stderr line format, the
// KREL_LOG_LEVEL filter, and the sink.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "krel/platform/ai_log.h"
#include "krel/test/log_capture.h"

namespace {

// Runs `body` in a child process with KREL_LOG_LEVEL set to `level` (unset if
// null) and returns what the child wrote to stderr.
template <typename Body>
std::string StderrOfChild(const char* level, Body body) {
  // pipeFds[0] is the end the parent reads and pipeFds[1] the end the child writes. The pipe is
  // made before fork so that both processes inherit both ends.
  int pipeFds[2];
  EXPECT_EQ(pipe(pipeFds), 0);
  pid_t pid = fork();
  if (pid == 0) {
    // From here on descriptor 2 is the pipe, so whatever the body writes to stderr reaches the
    // parent.
    dup2(pipeFds[1], STDERR_FILENO);
    close(pipeFds[0]);
    close(pipeFds[1]);
    // The variable is changed after fork, in the child's own copy of the environment, so one case
    // cannot leak its level into the next.
    if (level) setenv("KREL_LOG_LEVEL", level, 1); else unsetenv("KREL_LOG_LEVEL");
    body();
    // _exit skips the exit handlers and stdio buffers copied from the parent, so the child does
    // not run gtest's cleanup or print its pending output again.
    _exit(0);
  }
  // read() reports end of file only once no write end is open. If the parent kept its own, the
  // loop below would never finish.
  close(pipeFds[1]);
  std::string out;
  char buffer[4096];
  ssize_t n;
  while ((n = read(pipeFds[0], buffer, sizeof(buffer))) > 0) out.append(buffer, static_cast<size_t>(n));
  close(pipeFds[0]);
  int status = 0;
  // Waiting comes after draining: a child that fills the pipe blocks in write, and a parent
  // already in waitpid would then wait for it forever.
  waitpid(pid, &status, 0);
  // False when a signal ended the child, so a crash inside the body fails the test even if the
  // output looks right.
  EXPECT_TRUE(WIFEXITED(status));
  return out;
}

void LogBoth() {
  AI_Log_Print(1, "ENGINE", "%s %s(%d)::\"[CV]::\" \"info %d\"", "a.cpp", "Fn", 7, 42);
  AI_Log_Print(3, "ENGINE", "%s %s(%d)::\"[CV]::\" \"error %s\"", "a.cpp", "Fn", 8, "x");
}

TEST(LogTest, LineFormatOnStderr) {
  std::string out = StderrOfChild(nullptr, LogBoth);
  // regex_match must cover the whole output, so an extra, missing or reordered line fails as well
  // as a malformed one.
  std::regex line(
      R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z \d+ \d+ I ENGINE a\.cpp Fn\(7\)::"\[CV\]::" "info 42"\n)"
      R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z \d+ \d+ E ENGINE a\.cpp Fn\(8\)::"\[CV\]::" "error x"\n)");
  EXPECT_TRUE(std::regex_match(out, line)) << out;
}

// The error level drops the info line and none drops both. An unknown word such as bogus filters
// nothing here, just as info does.
TEST(LogTest, LevelFilter) {
  struct Case {
    const char* level;
    bool info;
    bool error;
  } cases[] = {{"info", true, true}, {"error", false, true}, {"none", false, false}, {"bogus", true, true}};
  for (const Case& c : cases) {
    std::string out = StderrOfChild(c.level, LogBoth);
    EXPECT_EQ(out.find("info 42") != std::string::npos, c.info) << c.level;
    EXPECT_EQ(out.find("error x") != std::string::npos, c.error) << c.level;
  }
}

// A bare word sets the default and TAG=word overrides it for one tag. With "error,HOST=info" the
// default drops "engine info", while the override lets "host info" through.
TEST(LogTest, PerTagLevels) {
  auto logTags = [] {
    AI_Log_Print(1, "ENGINE", "engine info");
    AI_Log_Print(3, "ENGINE", "engine error");
    AI_Log_Print(1, "HOST", "host info");
    AI_Log_Print(3, "HOST", "host error");
  };
  struct Case {
    const char* level;
    bool engineInfo, engineError, hostInfo, hostError;
  } cases[] = {
      {"info,ENGINE=error", false, true, true, true},   // what the service unit ships
      {"ENGINE=error", false, true, true, true},        // the default stays info
      {"error,HOST=info", false, true, true, true},
      {"none,HOST=error", false, false, false, true},
      {"info,ENGINE=none,HOST=error", false, false, false, true},
      {"info,ENGINE=bogus,=error,x", true, true, true, true},  // words it does not understand are ignored
      {"error,ENGINE=none,ENGINE=info", true, true, false, true},  // a later setting of a tag wins
  };
  for (const Case& c : cases) {
    const std::string out = StderrOfChild(c.level, logTags);
    EXPECT_EQ(out.find("engine info") != std::string::npos, c.engineInfo) << c.level << "\n" << out;
    EXPECT_EQ(out.find("engine error") != std::string::npos, c.engineError) << c.level << "\n" << out;
    EXPECT_EQ(out.find("host info") != std::string::npos, c.hostInfo) << c.level << "\n" << out;
    EXPECT_EQ(out.find("host error") != std::string::npos, c.hostError) << c.level << "\n" << out;
  }
}

TEST(LogTest, JournalStreamGetsPriorityPrefixes) {
  // JOURNAL_STREAM names the device and inode of the child's stderr (the
  // pipe), as systemd sets it; another value, or a stderr that is not that
  // stream, keeps the plain format.
  struct Case {
    const char* what;
    bool matching;
    const char* value;  // when not matching
  } cases[] = {{"the stream itself", true, nullptr}, {"another stream", false, "1:2"}, {"garbage", false, "x"}};
  for (const Case& c : cases) {
    std::string out = StderrOfChild(nullptr, [&c] {
      if (c.matching) {
        struct stat info {};
        // This runs in the child after dup2, so the device and inode are those of the pipe, which
        // the parent could not name through its own stderr.
        fstat(STDERR_FILENO, &info);
        const std::string value = std::to_string(info.st_dev) + ":" + std::to_string(info.st_ino);
        setenv("JOURNAL_STREAM", value.c_str(), 1);
      } else {
        setenv("JOURNAL_STREAM", c.value, 1);
      }
      LogBoth();
    });
    if (c.matching) {
      // In journal form the timestamp and one of the two numbers are gone, and the line starts
      // with <6> for level 1 or <3> for level 3.
      std::regex line(R"(<6>\d+ I ENGINE a\.cpp Fn\(7\)::"\[CV\]::" "info 42"\n)"
                      R"(<3>\d+ E ENGINE a\.cpp Fn\(8\)::"\[CV\]::" "error x"\n)");
      EXPECT_TRUE(std::regex_match(out, line)) << c.what << "\n" << out;
    } else {
      // The logged messages contain no '<' themselves, so a single one anywhere would be a
      // priority prefix.
      EXPECT_EQ(out.find('<'), std::string::npos) << c.what << "\n" << out;
      EXPECT_TRUE(std::regex_search(out, std::regex(R"(^\d{4}-\d\d-\d\dT\S+Z \d+ \d+ I ENGINE)"))) << c.what << "\n" << out;
    }
  }
}

TEST(LogTest, LongMessagesAreNotCut) {
  std::string big(5000, 'z');
  std::string out = StderrOfChild(nullptr, [&] { AI_Log_Print(3, "T", "%s", big.c_str()); });
  // The newline belongs to the searched text, so a line that loses its tail or gains something
  // after the 5000 characters is not found.
  EXPECT_NE(out.find(big + "\n"), std::string::npos);
}

TEST(LogTest, SinkSeesEveryLineParsed) {
  krel::test::LogCapture capture;
  LogBoth();
  auto lines = capture.Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].level, 1);
  EXPECT_EQ(lines[0].tag, "ENGINE");
  EXPECT_EQ(lines[0].file, "a.cpp");
  EXPECT_EQ(lines[0].function, "Fn");
  EXPECT_EQ(lines[0].line, 7);
  EXPECT_EQ(lines[0].text, "info 42");
  EXPECT_EQ(lines[1].text, "error x");

  // A lambda's function name carries parentheses of its own.
  AI_Log_Print(3, "ENGINE", "%s %s(%d)::\"[CV]::\" \"in lambda\"", "b.cpp", "operator()", 12);
  krel::test::LogLine lambdaLine = capture.Find("in lambda");
  EXPECT_EQ(lambdaLine.function, "operator()");
  EXPECT_EQ(lambdaLine.line, 12);
}

TEST(LogTest, ConcurrentLinesStayWhole) {
  std::string out = StderrOfChild(nullptr, [] {
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([t] {
        for (int i = 0; i < 200; ++i) AI_Log_Print(3, "T", "thread %d line %d end", t, i);
      });
    }
    for (auto& th : threads) th.join();
  });
  // Each line is matched in full, so two messages mixed into one line fail even if both texts are
  // present.
  std::regex line(R"(\S+ \d+ \d+ E T thread \d line \d+ end)");
  size_t count = 0, start = 0;
  while (start < out.size()) {
    size_t end = out.find('\n', start);
    // Has to stop the test: with npos, end + 1 would wrap to 0 and the loop would start over
    // without end.
    ASSERT_NE(end, std::string::npos);
    EXPECT_TRUE(std::regex_match(out.substr(start, end - start), line)) << out.substr(start, end - start);
    ++count;
    start = end + 1;
  }
  // 8 threads times 200 lines; a lost line shows up here, not in the pattern check.
  EXPECT_EQ(count, 1600u);
}

}  // namespace
