// Listeners: the host's SetListener, register-listener handing the client's
// entry to its engine, engines firing events from Process, and a client's
// death dropping its services together with its listener.
#include "engine_host.h"

namespace krel {
namespace test {
namespace {

using ListenerTest = CommandTest;

bool HasPrefix(const LogCapture& logs, const std::string& prefix, int level) {
  for (const LogLine& line : logs.Lines()) {
    if (line.level == level && line.text.compare(0, prefix.size(), prefix) == 0) return true;
  }
  return false;
}

TEST_F(ListenerTest, SetListenerThenRegisterHandsItToTheEngine) {
  auto listener = std::make_shared<RecordingListener>();
  EXPECT_EQ(host_.handler()->SetListener(pid_, {}, listener), 0);
  EXPECT_TRUE(logs_.Has("EngineRpcHandler SetListener start", 1));
  EXPECT_TRUE(logs_.Has(Fmt("engine_service SetListener start pid=%d", pid_), 1));
  EXPECT_TRUE(HasPrefix(logs_, "engine_service SetListener SUCCESS iRPCListenerMap_.size=", 1)) << logs_.Dump();
  EXPECT_TRUE(logs_.Has("EngineRpcHandler SetListener SUCCESS", 1));
  EXPECT_EQ(logs_.Find("EngineRpcHandler SetListener SUCCESS").function, "SetListener");

  Reply created = host_.RegisterListener(pid_, 0);
  const uint64_t id = created.ServiceId();
  ASSERT_NE(id, 0u) << logs_.Dump();

  Reply fired = host_.Process(pid_, id, Ctx({{"event", "42"}}));
  ASSERT_EQ(fired.result(), 0);
  EXPECT_EQ(fired.Out("eventResult"), "0");
  EXPECT_EQ(listener->Codes(), std::vector<int>{42});

  // A second service of the same client gets the same listener.
  const uint64_t second = host_.Create(pid_);
  ASSERT_NE(second, 0u);
  ASSERT_EQ(host_.RegisterListener(pid_, second).result(), 0);
  EXPECT_EQ(host_.Process(pid_, second, Ctx({{"event", "7"}})).Out("eventResult"), "0");
  EXPECT_EQ(listener->Codes(), (std::vector<int>{42, 7}));
}

TEST_F(ListenerTest, FirstListenerOfAClientStays) {
  auto first = std::make_shared<RecordingListener>();
  auto second = std::make_shared<RecordingListener>();
  EXPECT_EQ(host_.handler()->SetListener(pid_, {}, first), 0);
  logs_.Clear();
  EXPECT_EQ(host_.handler()->SetListener(pid_, {}, second), 0);
  EXPECT_TRUE(logs_.Has("engine_service SetListener rpcListener had exist", 1)) << logs_.Dump();

  const uint64_t id = host_.RegisterListener(pid_, 0).ServiceId();
  ASSERT_NE(id, 0u);
  EXPECT_EQ(host_.Process(pid_, id, Ctx({{"event", "1"}})).Out("eventResult"), "0");
  EXPECT_EQ(first->Codes(), std::vector<int>{1});
  EXPECT_TRUE(second->Codes().empty());
}

TEST_F(ListenerTest, EmptyListenerIsRefused) {
  EXPECT_EQ(host_.handler()->SetListener(pid_, {}, nullptr), 1);
  EXPECT_TRUE(logs_.Has("engine_service SetListener rpcListener is nullptr.", 3)) << logs_.Dump();
  EXPECT_TRUE(logs_.Has("EngineRpcHandler SetListener FAILURE", 3));
  EXPECT_FALSE(logs_.Has("EngineRpcHandler SetListener SUCCESS"));

  // Nothing was stored: a real listener afterwards is the client's first.
  logs_.Clear();
  EXPECT_EQ(host_.handler()->SetListener(pid_, {}, std::make_shared<RecordingListener>()), 0);
  EXPECT_FALSE(logs_.Has("engine_service SetListener rpcListener had exist"));
}

// A register-listener that comes before the host's SetListener hands the
// engine an empty listener; SetListener then fills that entry, and the next
// register-listener hands the engine the real one.
TEST_F(ListenerTest, SetListenerAfterAnEarlyRegisterFillsTheEntry) {
  const uint64_t id = host_.RegisterListener(pid_, 0).ServiceId();
  ASSERT_NE(id, 0u) << logs_.Dump();
  EXPECT_EQ(host_.Process(pid_, id, Ctx({{"event", "3"}})).Out("eventResult"), "nolistener");

  auto late = std::make_shared<RecordingListener>();
  logs_.Clear();
  EXPECT_EQ(host_.handler()->SetListener(pid_, {}, late), 0);
  EXPECT_FALSE(logs_.Has("engine_service SetListener rpcListener had exist")) << logs_.Dump();
  EXPECT_TRUE(logs_.Has("EngineRpcHandler SetListener SUCCESS", 1));
  // The engine still holds the empty copy it was given ...
  EXPECT_EQ(host_.Process(pid_, id, Ctx({{"event", "4"}})).Out("eventResult"), "nolistener");
  // ... until it is registered again.
  ASSERT_EQ(host_.RegisterListener(pid_, id).result(), 0);
  EXPECT_EQ(host_.Process(pid_, id, Ctx({{"event", "5"}})).Out("eventResult"), "0");
  EXPECT_EQ(late->Codes(), std::vector<int>{5});

  // The filled entry is the client's first real listener: it stays.
  auto third = std::make_shared<RecordingListener>();
  logs_.Clear();
  EXPECT_EQ(host_.handler()->SetListener(pid_, {}, third), 0);
  EXPECT_TRUE(logs_.Has("engine_service SetListener rpcListener had exist", 1)) << logs_.Dump();
  ASSERT_EQ(host_.RegisterListener(pid_, id).result(), 0);
  EXPECT_EQ(host_.Process(pid_, id, Ctx({{"event", "6"}})).Out("eventResult"), "0");
  EXPECT_EQ(late->Codes(), (std::vector<int>{5, 6}));
  EXPECT_TRUE(third->Codes().empty());
}

TEST_F(ListenerTest, ClientDeathDropsServicesAndListener) {
  const int live = LiveAdapters();
  auto listener = std::make_shared<RecordingListener>();
  std::weak_ptr<RecordingListener> watch = listener;
  ASSERT_EQ(host_.handler()->SetListener(pid_, {}, listener), 0);
  listener.reset();

  const uint64_t a = host_.RegisterListener(pid_, 0).ServiceId();
  const uint64_t b = host_.Create(pid_);
  const uint64_t c = host_.Create(pid_);
  ASSERT_TRUE(a != 0 && b != 0 && c != 0) << logs_.Dump();
  const int bystander = NewPid();
  const uint64_t other = host_.Create(bystander);
  ASSERT_NE(other, 0u);
  EXPECT_EQ(LiveAdapters(), live + 4);
  ASSERT_FALSE(watch.expired());

  logs_.Clear();
  host_.handler()->OnClientDie(pid_);
  for (uint64_t id : {a, b, c}) {
    EXPECT_TRUE(HasPrefix(logs_, Fmt("delete service with id[%lu] in pid[%d], servicesInfo_.size=", id, pid_), 1))
        << logs_.Dump();
  }
  EXPECT_TRUE(HasPrefix(logs_, Fmt("engine_service DeleteAllServiceInPid erase pid = %d", pid_), 1));
  // The engine kept the only other reference; its adapter is gone, and with
  // it the listener.
  EXPECT_TRUE(watch.expired());
  EXPECT_EQ(LiveAdapters(), live + 1);
  for (uint64_t id : {a, b, c}) EXPECT_EQ(host_.Process(pid_, id).result(), 1);
  EXPECT_EQ(host_.Process(bystander, other).result(), 0);

  // A second notice finds nothing and says nothing.
  logs_.Clear();
  host_.handler()->OnClientDie(pid_);
  EXPECT_TRUE(logs_.Lines().empty()) << logs_.Dump();

  // A pid that comes back starts afresh.
  logs_.Clear();
  EXPECT_EQ(host_.handler()->SetListener(pid_, {}, std::make_shared<RecordingListener>()), 0);
  EXPECT_FALSE(logs_.Has("engine_service SetListener rpcListener had exist"));
  host_.handler()->OnClientDie(bystander);
  EXPECT_EQ(LiveAdapters(), live);
}

}  // namespace
}  // namespace test
}  // namespace krel
