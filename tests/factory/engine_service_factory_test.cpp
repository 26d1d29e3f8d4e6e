// Registration and lookup rules of the service factory, and registration
// from many threads at once. The factory is one per process, so every test
// uses names of its own.
#include "krel/engine_service_factory.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "krel/test/log_capture.h"

namespace krel {
namespace {

using test::LogCapture;

// A service that says which creator made it.
class TaggedService : public IEngineService {
 public:
  explicit TaggedService(std::string tag) : tag_(std::move(tag)) {}
  int Call(const Context&, Context& reply) override {
    reply.paramMap["tag"] = tag_;
    return 0;
  }

 private:
  std::string tag_;
};

std::string TagOf(const std::shared_ptr<IEngineService>& service) {
  Context reply;
  if (!service || service->Call(Context(), reply) != 0) return "<none>";
  return reply.paramMap["tag"];
}

// Counts FirstCreator runs across the whole process, not per test, so a test has to compare
// differences. It is atomic because the concurrent test runs the creator on several threads at
// once.
std::atomic<int> g_firstCalls{0};
std::shared_ptr<IEngineService> FirstCreator() {
  ++g_firstCalls;
  return std::make_shared<TaggedService>("first");
}
std::shared_ptr<IEngineService> SecondCreator() { return std::make_shared<TaggedService>("second"); }
std::shared_ptr<IEngineService> EmptyCreator() { return nullptr; }

EngineServiceFactory& Factory() { return EngineServiceFactory::GetInstance(); }

TEST(EngineServiceFactoryTest, OneInstance) {
  EngineServiceFactory* first = &EngineServiceFactory::GetInstance();
  // The pointer is captured by value and compared on a second thread, which shows that the
  // instance is not one per thread.
  std::thread other([first] { EXPECT_EQ(&EngineServiceFactory::GetInstance(), first); });
  other.join();
}

TEST(EngineServiceFactoryTest, FirstRegistrationWinsAndIsLogged) {
  LogCapture logs;
  EXPECT_EQ(Factory().RegisterCreator("rules.first", &FirstCreator), 0);
  // The refusal is reported as 1, and the lookup below still gives "first", so the second attempt
  // did not replace the stored creator.
  EXPECT_EQ(Factory().RegisterCreator("rules.first", &SecondCreator), 1);
  EXPECT_EQ(TagOf(Factory().CreateService("rules.first")), "first");

  const std::vector<test::LogLine> lines = logs.Lines();
  // Three calls leave two lines, so a successful CreateService logs nothing. The size is asserted
  // because the lines are indexed below.
  ASSERT_EQ(lines.size(), 2u) << logs.Dump();
  EXPECT_EQ(lines[0].text, "register service[rules.first] creator");
  EXPECT_EQ(lines[0].level, 1);
  EXPECT_EQ(lines[0].function, "RegisterCreator");
  EXPECT_EQ(lines[1].text, "service[rules.first] creator registered already");
  EXPECT_EQ(lines[1].level, 3);
  EXPECT_EQ(lines[1].function, "RegisterCreator");
  for (const test::LogLine& line : lines) {
    EXPECT_EQ(line.tag, "ENGINE");
    EXPECT_EQ(line.file, "engine_service_factory.cpp");
  }
}

TEST(EngineServiceFactoryTest, UnknownNameGivesNothingAndIsLogged) {
  LogCapture logs;
  EXPECT_FALSE(Factory().CreateService("rules.never"));
  ASSERT_EQ(logs.Lines().size(), 1u) << logs.Dump();
  EXPECT_EQ(logs.Lines()[0].text, "service[rules.never] creator not registered yet");
  EXPECT_EQ(logs.Lines()[0].level, 3);
  EXPECT_EQ(logs.Lines()[0].function, "CreateService");
}

TEST(EngineServiceFactoryTest, NamesDifferingInCaseAreTwoNames) {
  EXPECT_EQ(Factory().RegisterCreator("rules.Case", &FirstCreator), 0);
  EXPECT_EQ(Factory().RegisterCreator("rules.case", &SecondCreator), 0);
  EXPECT_EQ(TagOf(Factory().CreateService("rules.Case")), "first");
  EXPECT_EQ(TagOf(Factory().CreateService("rules.case")), "second");
  EXPECT_FALSE(Factory().CreateService("RULES.CASE"));
}

TEST(EngineServiceFactoryTest, EveryCallCallsTheCreatorOnce) {
  ASSERT_EQ(Factory().RegisterCreator("rules.fresh", &FirstCreator), 0);
  // Taken as a baseline, since other tests may have run FirstCreator already. Two lookups must
  // raise it by exactly 2.
  const int before = g_firstCalls.load();
  std::shared_ptr<IEngineService> one = Factory().CreateService("rules.fresh");
  std::shared_ptr<IEngineService> two = Factory().CreateService("rules.fresh");
  EXPECT_EQ(g_firstCalls.load(), before + 2);
  ASSERT_TRUE(one);
  ASSERT_TRUE(two);
  EXPECT_NE(one, two);  // nothing is cached or shared
}

TEST(EngineServiceFactoryTest, EmptyNameIsANameLikeAnyOther) {
  // Only this test may use the empty name.
  EXPECT_EQ(Factory().RegisterCreator("", &SecondCreator), 0);
  // Offering a different creator lets the tag below show which of the two was kept.
  EXPECT_EQ(Factory().RegisterCreator("", &FirstCreator), 1);
  EXPECT_EQ(TagOf(Factory().CreateService("")), "second");
}

TEST(EngineServiceFactoryTest, EmptyResultIsPassedOnSilently) {
  // Registered before the capture starts, because a successful registration logs a line of its own
  // and would spoil the check for an empty log.
  ASSERT_EQ(Factory().RegisterCreator("rules.empty", &EmptyCreator), 0);
  LogCapture logs;
  EXPECT_FALSE(Factory().CreateService("rules.empty"));
  EXPECT_TRUE(logs.Lines().empty()) << logs.Dump();
}

TEST(EngineServiceFactoryTest, NullCreatorIsRefusedAndTheNameStaysFree) {
  LogCapture logs;
  // Gives the same 1 as a name already taken; only the log text tells the two refusals apart.
  EXPECT_EQ(Factory().RegisterCreator("rules.null", nullptr), 1);
  ASSERT_EQ(logs.Lines().size(), 1u) << logs.Dump();
  EXPECT_EQ(logs.Lines()[0].text, "service[rules.null] creator is null");
  EXPECT_EQ(logs.Lines()[0].level, 3);
  // Comes after the log checks because looking up an unknown name logs a line too.
  EXPECT_FALSE(Factory().CreateService("rules.null"));
  EXPECT_EQ(Factory().RegisterCreator("rules.null", &FirstCreator), 0);
  EXPECT_EQ(TagOf(Factory().CreateService("rules.null")), "first");
}

// A creator runs outside the factory's lock, so it may use the factory: this
// one registers another creator and makes a service through it.
std::shared_ptr<IEngineService> ReentrantCreator() {
  // The result is ignored: if the name is already taken, the lookup below still finds the creator
  // stored for it.
  EngineServiceFactory::GetInstance().RegisterCreator("rules.inner", &SecondCreator);
  return EngineServiceFactory::GetInstance().CreateService("rules.inner");
}

TEST(EngineServiceFactoryTest, CreatorMayUseTheFactory) {
  ASSERT_EQ(Factory().RegisterCreator("rules.outer", &ReentrantCreator), 0);
  // The tag "second" can only come from the inner service, so the nested registration and lookup
  // both worked.
  EXPECT_EQ(TagOf(Factory().CreateService("rules.outer")), "second");
}

TEST(EngineServiceFactoryTest, ConcurrentRegistrationKeepsExactlyOneCreatorPerName) {
  constexpr int kThreads = 16;
  constexpr int kNames = 64;
  std::atomic<int> wins[kNames] = {};
  std::atomic<int> created{0};
  std::atomic<bool> go{false};
  LogCapture logs;  // a thousand refusals are expected; keep them off stderr
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The thread number is copied because the loop goes on changing it; the rest is shared by
    // reference and outlives the threads, which are joined below.
    threads.emplace_back([&, t] {
      while (!go.load()) std::this_thread::yield();
      for (int n = 0; n < kNames; ++n) {
        // Half the threads offer the other creator: only the first one in counts.
        const std::string name = "race." + std::to_string(n);
        // Even threads offer FirstCreator and odd ones SecondCreator. Of the 16 attempts at a
        // name, one may return 0, so its counter must end at 1.
        if (Factory().RegisterCreator(name, t % 2 == 0 ? &FirstCreator : &SecondCreator) == 0) ++wins[n];
        if (Factory().CreateService(name)) ++created;
      }
    });
  }
  // Opens the gate once all threads have been started, so that their registrations overlap as much
  // as possible.
  go = true;
  for (std::thread& thread : threads) thread.join();
  for (int n = 0; n < kNames; ++n) EXPECT_EQ(wins[n].load(), 1) << "race." << n;
  // Every lookup came after that thread's own attempt, so every name was known.
  EXPECT_EQ(created.load(), kThreads * kNames);
  // One line per registration: 16 * 64 = 1024, made up of 64 successes and 960 refusals. The
  // successful lookups add none.
  EXPECT_EQ(logs.Lines().size(), static_cast<size_t>(kThreads * kNames));

  // Whichever creator won a name keeps serving it.
  for (int n = 0; n < kNames; ++n) {
    const std::string name = "race." + std::to_string(n);
    const std::string tag = TagOf(Factory().CreateService(name));
    EXPECT_TRUE(tag == "first" || tag == "second") << tag;
    EXPECT_EQ(TagOf(Factory().CreateService(name)), tag);
  }
}

}  // namespace
}  // namespace krel
