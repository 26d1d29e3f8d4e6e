// Many host threads at once: processing on shared services while other
// threads destroy services, create new ones, register listeners and deliver
// client-death notices. Nothing may crash or race (this runs under the tsan
// preset too), no service that nobody removed may be lost, and no
// descriptor may leak.
#include <atomic>
#include <thread>

#include "engine_host.h"

namespace krel {
namespace test {
namespace {

using ConcurrencyTest = CommandTest;

TEST_F(ConcurrencyTest, ProcessDestroyAndDeathNoticesAtOnce) {
  ASSERT_EQ(host_.Destroy(pid_, host_.Create(pid_)).result(), 0) << logs_.Dump();
  const int fds = CountOpenFds();
  const int live = LiveAdapters();

  // pid_ keeps its services throughout; `doomed` has them destroyed under
  // the workers' feet; `dying` gets death notices while it builds services.
  const int doomed = NewPid();
  const int dying = NewPid();
  constexpr int kStable = 4;
  constexpr int kRounds = 150;
  std::vector<uint64_t> stable;
  for (int i = 0; i < kStable; ++i) stable.push_back(host_.Create(pid_));
  for (uint64_t id : stable) ASSERT_NE(id, 0u);

  std::atomic<uint64_t> doomedId{host_.Create(doomed)};
  std::atomic<uint64_t> dyingId{0};
  std::atomic<bool> stop{false};
  std::atomic<int> stableFailures{0};
  // Every churning thread goes round at least this often, so that its work
  // overlaps the workers' however the threads are scheduled.
  constexpr int kMinChurn = 20;
  auto keepGoing = [&stop](int& rounds) { return ++rounds <= kMinChurn || !stop.load(); };
  auto listener = std::make_shared<RecordingListener>();
  ASSERT_EQ(host_.handler()->SetListener(pid_, {}, listener), 0);
  for (uint64_t id : stable) ASSERT_EQ(host_.RegisterListener(pid_, id).result(), 0);

  std::vector<std::thread> threads;
  // Workers on the stable services, two per service, each with its own
  // tensor regions.
  for (int t = 0; t < 2 * kStable; ++t) {
    threads.emplace_back([&, t] {
      EngineHost host;
      MemfdRegion in(32), out(32);
      in.Write(std::vector<uint8_t>(32, static_cast<uint8_t>(t)));
      const uint64_t id = stable[t % kStable];
      for (int i = 0; i < kRounds; ++i) {
        Reply reply = host.Process(pid_, id, Ctx({{"op", "increment"}, {"event", "1"}}), {&in}, {&out});
        if (reply.result() != 0 || reply.Out("eventResult") != "0") ++stableFailures;
      }
      if (out.ReadAll() != std::vector<uint8_t>(32, static_cast<uint8_t>(t + 1))) ++stableFailures;
    });
  }
  // Workers on services that vanish: either answer is fine, a crash is not.
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&] {
      EngineHost host;
      MemfdRegion in(16), out(16);
      for (int rounds = 0; keepGoing(rounds);) {
        host.Process(doomed, doomedId.load(), Ctx({{"op", "increment"}}), {&in}, {&out});
        host.Process(dying, dyingId.load(), Ctx({{"event", "2"}}));
        host.Deinit(doomed, doomedId.load());
      }
    });
  }
  // Destroys the doomed service and makes the next one, over and over.
  threads.emplace_back([&] {
    EngineHost host;
    for (int rounds = 0; keepGoing(rounds);) {
      const uint64_t old = doomedId.load();
      doomedId.store(host.Create(doomed));
      host.Destroy(doomed, old);
    }
  });
  // The dying client keeps building services with listeners...
  threads.emplace_back([&] {
    EngineHost host;
    for (int rounds = 0; keepGoing(rounds);) {
      host.handler()->SetListener(dying, {}, std::make_shared<RecordingListener>());
      dyingId.store(host.RegisterListener(dying, 0).ServiceId());
      host.Init(dying, dyingId.load());
    }
  });
  // ...while its death is announced again and again.
  threads.emplace_back([&] {
    EngineHost host;
    for (int rounds = 0; keepGoing(rounds);) {
      host.handler()->OnClientDie(dying);
      std::this_thread::yield();
    }
  });

  for (int t = 0; t < 2 * kStable; ++t) threads[t].join();
  stop.store(true);
  for (size_t t = 2 * kStable; t < threads.size(); ++t) threads[t].join();

  EXPECT_EQ(stableFailures.load(), 0) << logs_.Dump().substr(0, 4000);
  EXPECT_EQ(listener->Codes().size(), static_cast<size_t>(2 * kStable * kRounds));
  for (uint64_t id : stable) {
    Reply reply = host_.Process(pid_, id);
    EXPECT_EQ(reply.result(), 0);
    EXPECT_EQ(reply.Out("processCount"), std::to_string(2 * kRounds + 1));
  }

  host_.handler()->OnClientDie(dying);
  EXPECT_EQ(host_.Process(dying, dyingId.load()).result(), 1);
  EXPECT_EQ(host_.Destroy(doomed, doomedId.load()).result(), 0);
  for (uint64_t id : stable) EXPECT_EQ(host_.Destroy(pid_, id).result(), 0);
  EXPECT_EQ(LiveAdapters(), live);
  EXPECT_EQ(CountOpenFds(), fds);
}

}  // namespace
}  // namespace test
}  // namespace krel
