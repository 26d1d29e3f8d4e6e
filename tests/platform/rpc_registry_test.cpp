// The handler registry that hosts look handlers up in.
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "krel/rpc/rpc_handler_registrar.h"
#include "krel/test/log_capture.h"

namespace {

using krel::rpc::IRpcRequestHandler;
using krel::rpc::RpcHandle;
using krel::rpc::RpcHandlerRegistry;

// Returns its id from Execute and GetModuleID, so a test can tell which creator built the handler
// it got.
class FixedHandler : public IRpcRequestHandler {
 public:
  explicit FixedHandler(int id) : id_(id) {}
  int Execute(int, int, const std::vector<RpcHandle>&, std::vector<RpcHandle>&) override { return id_; }
  void OnClientDie(int) override {}
  int GetModuleID() const override { return id_; }
  int SetListener(int, const std::vector<RpcHandle>&, std::shared_ptr<krel::rpc::IRPCListener>) override {
    return 0;
  }
  int DestroyFd(std::vector<RpcHandle>& handles) override {
    handles.clear();
    return 0;
  }

 private:
  int id_;
};

TEST(RpcRegistryTest, RegistrarAddsFirstCreatorOnly) {
  krel::test::LogCapture capture;
  // The registry is reached through static calls and shared by the tests of this process, so each
  // test registers names of its own.
  krel::rpc::RpcHandlerRegistrar first("registry_test.first", [] { return std::make_unique<FixedHandler>(1); });
  krel::rpc::RpcHandlerRegistrar second("registry_test.first", [] { return std::make_unique<FixedHandler>(2); });
  auto creator = RpcHandlerRegistry::Find("registry_test.first");
  ASSERT_TRUE(creator);
  EXPECT_EQ(creator()->GetModuleID(), 1);
  // The refused second registration leaves exactly one log line, and the first one is silent.
  EXPECT_EQ(capture.Lines().size(), 1u);
  EXPECT_EQ(capture.Lines()[0].tag, "RPC");
}

TEST(RpcRegistryTest, UnknownAndEmpty) {
  EXPECT_FALSE(RpcHandlerRegistry::Find("registry_test.none"));
  // An empty creator is refused and its name is not kept, so a later Find cannot return something
  // that is not callable.
  EXPECT_FALSE(RpcHandlerRegistry::Add("registry_test.empty", nullptr));
  EXPECT_FALSE(RpcHandlerRegistry::Find("registry_test.empty"));
}

TEST(RpcRegistryTest, ConcurrentAddsKeepEveryName) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 50; ++i) {
        // All 8 threads add the same 50 names, so 400 calls must end as 50 entries, whichever
        // thread comes first.
        RpcHandlerRegistry::Add("registry_test.c" + std::to_string(i), [t] { return std::make_unique<FixedHandler>(t); });
      }
    });
  }
  for (auto& th : threads) th.join();
  int found = 0;
  // rfind with position 0 is a prefix test; it leaves out names other tests added, such as
  // registry_test.first.
  for (const auto& name : RpcHandlerRegistry::Names()) found += name.rfind("registry_test.c", 0) == 0;
  EXPECT_EQ(found, 50);
}

}  // namespace
