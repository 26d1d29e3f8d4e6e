// The request handler as the host sees it: found by name, stateless, with the
// module id, DestroyFd and the destructor's log line.
#include "engine_host.h"

namespace krel {
namespace test {
namespace {

using HandlerTest = CommandTest;

TEST_F(HandlerTest, RegisteredUnderItsName) {
  rpc::RpcHandlerCreator creator = rpc::RpcHandlerRegistry::Find("engine_rpc_handle");
  ASSERT_TRUE(creator);
  std::unique_ptr<rpc::IRpcRequestHandler> a = creator();
  std::unique_ptr<rpc::IRpcRequestHandler> b = creator();
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  // Both instances are alive here, so equal addresses could only mean that the creator hands out
  // one shared object.
  EXPECT_NE(a.get(), b.get());
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(a->GetModuleID(), 123);
    EXPECT_EQ(b->GetModuleID(), 123);
  }
}

// Services are kept behind the handlers, not inside them: an id created through host_ can be
// processed and destroyed through a second host, after which host_ gets 1 for the same id.
TEST_F(HandlerTest, HandlersShareTheServer) {
  EngineHost other;
  const uint64_t id = host_.Create(pid_);
  ASSERT_NE(id, 0u);
  EXPECT_EQ(other.Process(pid_, id).result(), 0);
  EXPECT_EQ(other.Destroy(pid_, id).result(), 0);
  EXPECT_EQ(host_.Process(pid_, id).result(), 1);
}

TEST_F(HandlerTest, DestructorLogs) {
  {
    // The inner scope ends this host before the log is read. The fixture's host_ is still alive at
    // that point, so exactly one destructor line is expected.
    EngineHost doomed;
    ASSERT_NE(doomed.handler(), nullptr);
  }
  ASSERT_EQ(logs_.Count("EngineRpcHandler  ~EngineRpcHandler", 1), 1u) << logs_.Dump();
  const LogLine line = logs_.Find("EngineRpcHandler  ~EngineRpcHandler");
  EXPECT_EQ(line.function, "~EngineRpcHandler");
  EXPECT_EQ(line.file, "engine_rpc_handler.cpp");
  EXPECT_EQ(line.tag, "ENGINE");
}

TEST_F(HandlerTest, DestroyFdClosesEveryHandle) {
  std::vector<MemfdRegion> regions;
  for (int i = 0; i < 3; ++i) regions.emplace_back(16);
  std::vector<RpcHandle> handles;
  std::vector<int> fds;
  for (MemfdRegion& region : regions) {
    // The descriptor leaves the region here, so that DestroyFd is the one to close it. Its number
    // is also kept in fds, because DestroyFd empties the handle list.
    fds.push_back(region.Release());
    handles.push_back({fds.back(), 16});
  }
  EXPECT_EQ(host_.handler()->DestroyFd(handles), 0);
  EXPECT_TRUE(handles.empty());
  // Checked straight after the call, since a descriptor opened in between could reuse one of these
  // numbers.
  for (int fd : fds) EXPECT_FALSE(IsFdOpen(fd)) << fd;

  std::vector<RpcHandle> none;
  EXPECT_EQ(host_.handler()->DestroyFd(none), 0);
  EXPECT_TRUE(none.empty());

  // Handles already closed are passed over.
  std::vector<RpcHandle> closed{{-1, 0}, {-1, 0}};
  EXPECT_EQ(host_.handler()->DestroyFd(closed), 0);
  EXPECT_TRUE(closed.empty());
}

TEST_F(HandlerTest, LogLinesCarryTheirSourceAndFunction) {
  const uint64_t id = host_.Create(pid_);
  ASSERT_NE(id, 0u);
  const LogLine init = logs_.Find(Fmt("Init success, pid[%d], serviceId[%lu]", pid_, id));
  EXPECT_EQ(init.file, "engine_server.cpp");
  EXPECT_EQ(init.function, "InitCmdServer");
  EXPECT_EQ(init.tag, "ENGINE");
  EXPECT_EQ(init.level, 1);
  // Processing must succeed first, so that the line looked up next comes from a complete run.
  ASSERT_EQ(host_.Process(pid_, id).result(), 0);
  EXPECT_EQ(logs_.Find(Fmt("current pid[%d], serviceId[%lu]", pid_, id)).function, "ProcessCmdServer");
}

}  // namespace
}  // namespace test
}  // namespace krel
