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
  // A child has its own environment and its own stderr, so no case changes the level or the
  // streams of the test process or of the next case.
  int pipeFds[2];
  EXPECT_EQ(pipe(pipeFds), 0);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(pipeFds[1], STDERR_FILENO);
    // After dup2 stderr is the child's one write end of the pipe. Both original descriptors are
    // closed, so the pipe ends when the child does.
    close(pipeFds[0]);
    close(pipeFds[1]);
    if (level) setenv("KREL_LOG_LEVEL", level, 1); else unsetenv("KREL_LOG_LEVEL");
    body();
    // Leaves without exit handlers or flushing of stdio buffers. A plain return would carry on
    // with the parent's remaining tests in the child.
    _exit(0);
  }
  // The parent must drop its own write end, or read would never report the end of the pipe and the
  // loop below would not finish.
  close(pipeFds[1]);
  // The pipe is emptied before waitpid. It holds a limited amount, so a child that writes more
  // would block for a reader while the parent waited for its exit.
  std::string out;
  char buffer[4096];
  ssize_t n;
  while ((n = read(pipeFds[0], buffer, sizeof(buffer))) > 0) out.append(buffer, static_cast<size_t>(n));
  close(pipeFds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  // A failed expectation in the child does not reach the parent's gtest. A body reports its own
  // checks through the exit status, and a crash shows up here too.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
  return out;
}

// One info line (level 1) and one error line (level 3). Both have the form FILE
// FUNCTION(LINE)::"[CV]::" "TEXT", which the sink test expects to be taken apart.
void LogBoth() {
  AI_Log_Print(1, "ENGINE", "%s %s(%d)::\"[CV]::\" \"info %d\"", "a.cpp", "Fn", 7, 42);
  AI_Log_Print(3, "ENGINE", "%s %s(%d)::\"[CV]::\" \"error %s\"", "a.cpp", "Fn", 8, "x");
}

TEST(LogTest, LineFormatOnStderr) {
  std::string out = StderrOfChild(nullptr, LogBoth);
  std::regex line(
      R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z \d+ \d+ I ENGINE a\.cpp Fn\(7\)::"\[CV\]::" "info 42"\n)"
      R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z \d+ \d+ E ENGINE a\.cpp Fn\(8\)::"\[CV\]::" "error x"\n)");
  // regex_match must cover the whole output, so a third line or any stray text fails as well.
  EXPECT_TRUE(std::regex_match(out, line)) << out;
}

TEST(LogTest, LevelFilter) {
  auto logEvery = [] {
    AI_Log_Print(AI_LOG_LEVEL_DEBUG, "T", "at debug");
    AI_Log_Print(AI_LOG_LEVEL_INFO, "T", "at info");
    AI_Log_Print(AI_LOG_LEVEL_WARNING, "T", "at warning");
    AI_Log_Print(AI_LOG_LEVEL_ERROR, "T", "at error");
  };
  struct Case {
    const char* level;  // null: unset
    bool debug, info, warning, error;
  } cases[] = {
      {nullptr, false, true, true, true},  // info is the default
      {"", false, true, true, true},       // empty counts as unset
      {"debug", true, true, true, true},    {"info", false, true, true, true},    {"warning", false, false, true, true},
      {"error", false, false, false, true}, {"none", false, false, false, false},
  };
  // The letters checked below are whole messages, so a line counts as let through wherever it
  // stands in the output.
  for (const Case& c : cases) {
    const std::string out = StderrOfChild(c.level, logEvery);
    const char* name = c.level != nullptr ? c.level : "(unset)";
    EXPECT_EQ(out.find("at debug") != std::string::npos, c.debug) << name << "\n" << out;
    EXPECT_EQ(out.find("at info") != std::string::npos, c.info) << name << "\n" << out;
    EXPECT_EQ(out.find("at warning") != std::string::npos, c.warning) << name << "\n" << out;
    EXPECT_EQ(out.find("at error") != std::string::npos, c.error) << name << "\n" << out;
  }
}

TEST(LogTest, LevelLettersAndJournalPriorities) {
  auto logEvery = [] {
    AI_Log_Print(AI_LOG_LEVEL_DEBUG, "T", "d");
    AI_Log_Print(AI_LOG_LEVEL_INFO, "T", "i");
    AI_Log_Print(AI_LOG_LEVEL_WARNING, "T", "w");
    AI_Log_Print(AI_LOG_LEVEL_ERROR, "T", "e");
  };
  const std::string plain = StderrOfChild("debug", logEvery);
  EXPECT_TRUE(std::regex_match(plain, std::regex(R"((\S+ \d+ \d+ D T d\n)(\S+ \d+ \d+ I T i\n)(\S+ \d+ \d+ W T w\n))"
                                                 R"((\S+ \d+ \d+ E T e\n))")))
      << plain;
  // The value is built inside the child, since it must name the stream that is stderr there, after
  // the pipe has taken its place.
  const std::string journal = StderrOfChild("debug", [&logEvery] {
    struct stat info {};
    fstat(STDERR_FILENO, &info);
    setenv("JOURNAL_STREAM", (std::to_string(info.st_dev) + ":" + std::to_string(info.st_ino)).c_str(), 1);
    logEvery();
  });
  // The prefixes are the syslog priorities: 7 debug, 6 info, 4 warning, 3 error. Journal lines
  // carry no time and one number where the plain format has two.
  EXPECT_TRUE(std::regex_match(journal, std::regex(R"(<7>\d+ D T d\n<6>\d+ I T i\n<4>\d+ W T w\n<3>\d+ E T e\n)")))
      << journal;
}

TEST(LogTest, ALevelItNeverHeardOfIsRefusedWithOneLine) {
  // Refused whole: the default level holds for every tag (info and up, so
  // the per-tag item that came first does not count either), and one error
  // line says why, once, however many lines follow.
  struct Case {
    const char* level;
    const char* why;
  } cases[] = {
      {"loud", "\"loud\" is not a level (debug, info, warning, error, none)"},
      {"ENGINE=error,HOST=loud", "\"HOST=loud\": \"loud\" is not a level (debug, info, warning, error, none)"},
      {"info,=error", "\"=error\" names no tag"},
      {"info,,error", "an empty item"},
  };
  for (const Case& c : cases) {
    const std::string out = StderrOfChild(c.level, [] {
      for (int i = 0; i < 3; ++i) {
        AI_Log_Print(AI_LOG_LEVEL_DEBUG, "ENGINE", "engine debug");
        AI_Log_Print(AI_LOG_LEVEL_INFO, "ENGINE", "engine info");
      }
    });
    const std::string line = std::string("KREL_LOG_LEVEL [") + c.level + "] refused: " + c.why +
                             "; every tag logs at the default level info";
    const std::string first = out.substr(0, out.find('\n'));
    EXPECT_TRUE(std::regex_search(first, std::regex(R"(^\S+ \d+ \d+ E LOG )"))) << c.level << "\n" << out;
    // Five is the length of " LOG ", so the comparison starts at the message and covers it to the
    // end of the line.
    EXPECT_EQ(first.substr(first.find(" LOG ") + 5), line) << c.level << "\n" << out;
    // The first and the last match are the same, so the word occurs once although the child logs
    // six times.
    EXPECT_EQ(out.find("refused"), out.rfind("refused")) << c.level << "\n" << out;
    EXPECT_EQ(out.find("engine debug"), std::string::npos) << c.level << "\n" << out;
    EXPECT_NE(out.find("engine info"), std::string::npos) << c.level << "\n" << out;
  }
}

TEST(LogTest, AProgramCanTakeTheRefusalOver) {
  // AI_Log_LevelError gives the text and the library stays silent about it.
  const std::string out = StderrOfChild("loud", [] {
    // The text is fetched before the first log line, so that the library has not yet printed its
    // own. The child then logs it under a tag of its own choice.
    const char* why = AI_Log_LevelError();
    AI_Log_Print(AI_LOG_LEVEL_ERROR, "HOST", "own: %s", why != nullptr ? why : "(none)");
  });
  EXPECT_NE(out.find("E HOST own: KREL_LOG_LEVEL [loud] refused: \"loud\" is not a level"), std::string::npos) << out;
  // LOG is the tag under which the library reports a refusal itself; its absence shows the
  // silence.
  EXPECT_EQ(out.find(" LOG "), std::string::npos) << out;
  const std::string fine = StderrOfChild("warning,HOST=info", [] {
    AI_Log_Print(AI_LOG_LEVEL_ERROR, "HOST", "own: %s", AI_Log_LevelError() == nullptr ? "(none)" : "refused");
  });
  EXPECT_NE(fine.find("own: (none)"), std::string::npos) << fine;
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
      // The right value is known only in the child, where fstat can look at the pipe. The other
      // cases use fixed text that does not name this pipe.
      if (c.matching) {
        struct stat info {};
        fstat(STDERR_FILENO, &info);
        const std::string value = std::to_string(info.st_dev) + ":" + std::to_string(info.st_ino);
        setenv("JOURNAL_STREAM", value.c_str(), 1);
      } else {
        setenv("JOURNAL_STREAM", c.value, 1);
      }
      LogBoth();
    });
    if (c.matching) {
      std::regex line(R"(<6>\d+ I ENGINE a\.cpp Fn\(7\)::"\[CV\]::" "info 42"\n)"
                      R"(<3>\d+ E ENGINE a\.cpp Fn\(8\)::"\[CV\]::" "error x"\n)");
      EXPECT_TRUE(std::regex_match(out, line)) << c.what << "\n" << out;
    } else {
      EXPECT_EQ(out.find('<'), std::string::npos) << c.what << "\n" << out;
      EXPECT_TRUE(std::regex_search(out, std::regex(R"(^\d{4}-\d\d-\d\dT\S+Z \d+ \d+ I ENGINE)"))) << c.what << "\n" << out;
    }
  }
}

TEST(LogTest, AClientsProcessNamesTheClientInTheTag) {
  // Plain and journal lines carry "TAG@PID"; the per-tag level still names
  // the tag alone, and 0 takes the mark away.
  const std::string out = StderrOfChild("info,ENGINE=error", [] {
    AI_Log_SetClientPid(4242);
    // This line must not appear: ENGINE=error is matched against "ENGINE", not "ENGINE@4242". If
    // the marked tag were looked up, the general level info would let the line through and the
    // whole-output match below would fail.
    AI_Log_Print(AI_LOG_LEVEL_INFO, "ENGINE", "filtered");
    AI_Log_Print(AI_LOG_LEVEL_ERROR, "ENGINE", "%s %s(%d)::\"[CV]::\" \"marked\"", "a.cpp", "Fn", 3);
    AI_Log_SetClientPid(0);
    AI_Log_Print(AI_LOG_LEVEL_INFO, "HOST", "unmarked");
  });
  EXPECT_TRUE(std::regex_match(out, std::regex(R"(\S+Z \d+ \d+ E ENGINE@4242 a\.cpp Fn\(3\)::"\[CV\]::" "marked"\n)"
                                               R"(\S+Z \d+ \d+ I HOST unmarked\n)")))
      << out;
  const std::string journal = StderrOfChild(nullptr, [] {
    struct stat info {};
    fstat(STDERR_FILENO, &info);
    setenv("JOURNAL_STREAM", (std::to_string(info.st_dev) + ":" + std::to_string(info.st_ino)).c_str(), 1);
    AI_Log_SetClientPid(77);
    AI_Log_Print(AI_LOG_LEVEL_WARNING, "FaceDetect", "w");
  });
  EXPECT_TRUE(std::regex_match(journal, std::regex(R"(<4>\d+ W FaceDetect@77 w\n)"))) << journal;
}

TEST(LogTest, ErrorCaptureKeepsTheFirstErrorLineOfItsThread) {
  // Whatever the level lets through: a process at "none" captures too.
  const std::string out = StderrOfChild("none", [] {
    AI_Log_StartErrorCapture();
    AI_Log_Print(AI_LOG_LEVEL_WARNING, "T", "only a warning");
    // Joined before this thread logs its first error, so it is the earliest error of the process.
    // It would be the one kept if the capture were not bound to its thread.
    std::thread other([] { AI_Log_Print(AI_LOG_LEVEL_ERROR, "T", "another thread's"); });
    other.join();
    AI_Log_Print(AI_LOG_LEVEL_ERROR, "T", "first %d", 1);
    AI_Log_Print(AI_LOG_LEVEL_ERROR, "T", "second");
    // Room for "first" and the terminating null. The message "first 1" has 7 characters: the call
    // returns that full length, while the buffer gets the cut text.
    char kept[6];
    const size_t length = AI_Log_StopErrorCapture(kept, sizeof(kept));
    // A closed capture keeps nothing; a new one forgets the old.
    AI_Log_Print(AI_LOG_LEVEL_ERROR, "T", "after");
    AI_Log_StartErrorCapture();
    // A null buffer of size 0 asks for the length alone, here 0 because nothing was logged since
    // the start.
    const size_t empty = AI_Log_StopErrorCapture(nullptr, 0);
    std::string big(5000, 'x');
    AI_Log_StartErrorCapture();
    AI_Log_Print(AI_LOG_LEVEL_ERROR, "T", "%s", big.c_str());
    // The kept text is bounded: of 5000 characters 4096 count.
    const size_t bounded = AI_Log_StopErrorCapture(nullptr, 0);
    // All four checks go into the exit status, which StderrOfChild tests.
    _exit(length == 7 && std::string(kept) == "first" && empty == 0 && bounded == 4096 ? 0 : 1);
  });
  // At level "none" the errors were captured without one of them being written.
  EXPECT_EQ(out, "");
}

TEST(LogTest, LongMessagesAreNotCut) {
  std::string big(5000, 'z');
  std::string out = StderrOfChild(nullptr, [&] { AI_Log_Print(3, "T", "%s", big.c_str()); });
  // The newline right after the 5000 characters shows that the line ends with the message and was
  // not cut, unlike the text of an error capture.
  EXPECT_NE(out.find(big + "\n"), std::string::npos);
}

// Runs in the test process itself, as the capture hands over parsed fields rather than text from a
// pipe.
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
  // Two lines written into each other would break this pattern. The order among threads is free
  // and not checked.
  std::regex line(R"(\S+ \d+ \d+ E T thread \d line \d+ end)");
  size_t count = 0, start = 0;
  while (start < out.size()) {
    size_t end = out.find('\n', start);
    // The last line needs its newline too. Going on with npos would wrap end + 1 to 0 and start
    // the loop over without end.
    ASSERT_NE(end, std::string::npos);
    EXPECT_TRUE(std::regex_match(out.substr(start, end - start), line)) << out.substr(start, end - start);
    ++count;
    start = end + 1;
  }
  // 8 threads with 200 lines each: none lost and none doubled.
  EXPECT_EQ(count, 1600u);
}

}  // namespace
