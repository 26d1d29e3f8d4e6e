// The guard around handler code and the run of one request that the host's
// dispatcher and its worker processes share: what a throw is logged as and
// answered with, at every entry point, and what a RequestRunner hands the
// handler and its Finish (real memfds as request and reply descriptors).
#include "handler_invocation.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "gtest/gtest.h"
#include "krel/platform/ai_log.h"
#include "krel/platform/unique_fd.h"
#include "krel/test/log_capture.h"

namespace krel {
namespace host {
namespace {

bool IsOpen(int fd) { return fcntl(fd, F_GETFD) != -1; }

UniqueFd Memfd(size_t size) {
  UniqueFd fd(memfd_create("handler_invocation_test", MFD_CLOEXEC));
  EXPECT_TRUE(fd.valid());
  EXPECT_EQ(ftruncate(fd.get(), static_cast<off_t>(size)), 0);
  return fd;
}

// How many error lines of `capture` end in the message `text` (the host's
// lines carry the file and function before it).
int ErrorLinesEndingIn(const test::LogCapture& capture, const std::string& text) {
  const std::string quoted = "\"" + text + "\"";
  int count = 0;
  for (const test::LogLine& line : capture.Lines()) {
    if (line.level == AI_LOG_LEVEL_ERROR && line.raw.size() >= quoted.size() &&
        line.raw.compare(line.raw.size() - quoted.size(), quoted.size(), quoted) == 0) {
      ++count;
    }
  }
  return count;
}

// A handler that records what it was given; it throws from every entry
// point while `throws` is set. Execute answers one reply region.
class RecordingHandler : public rpc::IRpcRequestHandler {
 public:
  int Execute(int client, int code, const std::vector<rpc::RpcHandle>& inputs,
              std::vector<rpc::RpcHandle>& outputs) override {
    Saw(client, inputs);
    command = code;
    if (throws) throw std::runtime_error("Execute");
    outputs.push_back(rpc::RpcHandle{Memfd(64).release(), 64});
    reply = outputs.back().fd;
    return 5;
  }
  void OnClientDie(int client) override {
    died.push_back(client);
    if (throws) throw 42;
  }
  int GetModuleID() const override { return 0; }
  int SetListener(int client, const std::vector<rpc::RpcHandle>& handles,
                  std::shared_ptr<rpc::IRPCListener> given) override {
    Saw(client, handles);
    listener = std::move(given);
    if (throws) throw std::runtime_error("SetListener");
    return 0;
  }
  int DestroyFd(std::vector<rpc::RpcHandle>& handles) override {
    ++destroyed;
    for (rpc::RpcHandle& handle : handles) close(handle.fd);
    handles.clear();
    if (throws) throw std::runtime_error("DestroyFd");
    return 0;
  }

  bool throws = false;
  int pid = 0;
  int command = 0;
  std::vector<uint32_t> sizes;
  bool inputsOpen = false;
  int reply = -1;
  int destroyed = 0;
  std::vector<int> died;
  std::shared_ptr<rpc::IRPCListener> listener;

 private:
  void Saw(int from, const std::vector<rpc::RpcHandle>& inputs) {
    pid = from;
    inputsOpen = true;
    for (const rpc::RpcHandle& input : inputs) {
      sizes.push_back(input.size);
      inputsOpen = inputsOpen && IsOpen(input.fd);
    }
  }
};

class NoListener : public rpc::IRPCListener {
 public:
  int OnEvent(int, const std::vector<rpc::RpcHandle>&) override { return 1; }
};

// Records what Finish was handed.
class RecordingRunner : public RequestRunner {
 public:
  std::shared_ptr<rpc::IRPCListener> made = std::make_shared<NoListener>();
  int finished = 0;
  int32_t code = 0;
  std::vector<rpc::RpcHandle> replies;
  std::function<void()> release;
  bool requestOpenAtFinish = false;

 private:
  std::shared_ptr<rpc::IRPCListener> Listener(const rpc::RpcRecord&) override { return made; }
  void Finish(Request& request, int32_t result, const std::vector<rpc::RpcHandle>& handles,
              std::function<void()> done) override {
    ++finished;
    code = result;
    replies = handles;
    release = std::move(done);
    requestOpenAtFinish = !request.fds.empty();
    for (const UniqueFd& fd : request.fds) requestOpenAtFinish = requestOpenAtFinish && IsOpen(fd.get());
    request.fds.clear();
  }
};

Request MakeRequest(uint16_t kind, const std::vector<uint32_t>& sizes) {
  Request request;
  request.record.kind = kind;
  request.record.callId = 3;
  request.record.code = 21;
  request.record.name = "h";
  request.record.sizes = sizes;
  for (uint32_t size : sizes) request.fds.push_back(Memfd(size));
  return request;
}

TEST(HandlerInvocationTest, AThrowIsLoggedWithItsEntryAndFailsTheCall) {
  RecordingHandler handler;
  handler.throws = true;
  std::vector<rpc::RpcHandle> none;
  std::vector<rpc::RpcHandle> out;
  struct Case {
    HandlerEntry entry;
    std::function<void()> call;
    const char* logged;
  };
  const Case cases[] = {
      {HandlerEntry::kExecute, [&] { handler.Execute(12, 34, none, out); }, "handler [h] threw from Execute(12, 34)"},
      {HandlerEntry::kSetListener, [&] { handler.SetListener(12, none, nullptr); },
       "handler [h] threw from SetListener(12)"},
      {HandlerEntry::kDestroyFd, [&] { handler.DestroyFd(out); }, "handler [h] threw from DestroyFd"},
      {HandlerEntry::kOnClientDie, [&] { handler.OnClientDie(12); }, "handler [h] threw from OnClientDie(12)"},
  };
  for (const Case& c : cases) {
    test::LogCapture capture;
    EXPECT_EQ(InvokeHandler("h", c.entry, 12, 34, c.call), 1) << c.logged;
    EXPECT_EQ(ErrorLinesEndingIn(capture, c.logged), 1) << capture.Dump();
  }

  // What does not throw passes its result on and logs nothing.
  test::LogCapture capture;
  EXPECT_EQ(InvokeHandler("h", HandlerEntry::kExecute, 1, 2, [] { return 7; }), 7);
  EXPECT_EQ(InvokeHandler("h", HandlerEntry::kOnClientDie, 1, 0, [] {}), 0);
  EXPECT_TRUE(capture.Lines().empty()) << capture.Dump();

  // Every handler hears of the death, also after one that threw.
  auto first = std::make_unique<RecordingHandler>();
  auto second = std::make_unique<RecordingHandler>();
  first->throws = true;
  const RecordingHandler& a = *first;
  const RecordingHandler& b = *second;
  std::vector<NamedHandler> handlers;
  handlers.push_back(NamedHandler{"a", std::move(first)});
  handlers.push_back(NamedHandler{"b", std::move(second)});
  DeliverClientDeath(handlers, 99);
  EXPECT_EQ(a.died, std::vector<int>{99});
  EXPECT_EQ(b.died, std::vector<int>{99});
  EXPECT_EQ(ErrorLinesEndingIn(capture, "handler [a] threw from OnClientDie(99)"), 1) << capture.Dump();
}

TEST(HandlerInvocationTest, RunnerHandsTheRequestToExecuteAndTheRepliesToDestroyFdOnce) {
  RecordingHandler handler;
  RecordingRunner runner;
  Request request = MakeRequest(rpc::kRpcCall, {10, 4096});
  runner.Run(&handler, 31, request);
  EXPECT_EQ(handler.pid, 31);
  EXPECT_EQ(handler.command, 21);
  EXPECT_EQ(handler.sizes, (std::vector<uint32_t>{10, 4096}));
  EXPECT_TRUE(handler.inputsOpen);
  ASSERT_EQ(runner.finished, 1);
  EXPECT_EQ(runner.code, 5);
  EXPECT_TRUE(runner.requestOpenAtFinish);
  ASSERT_EQ(runner.replies.size(), 1u);
  EXPECT_EQ(runner.replies[0].fd, handler.reply);
  // The replies stay the handler's, open, until the release runs.
  EXPECT_EQ(handler.destroyed, 0);
  EXPECT_TRUE(IsOpen(handler.reply));
  ASSERT_TRUE(runner.release);
  runner.release();
  EXPECT_EQ(handler.destroyed, 1);
  EXPECT_FALSE(IsOpen(handler.reply));

  // A throwing Execute is answered 1; its release still reaches DestroyFd,
  // which may throw too.
  handler.throws = true;
  test::LogCapture capture;
  RecordingRunner failing;
  Request again = MakeRequest(rpc::kRpcCall, {});
  failing.Run(&handler, 31, again);
  EXPECT_EQ(failing.code, 1);
  EXPECT_TRUE(failing.replies.empty());
  failing.release();
  EXPECT_EQ(handler.destroyed, 2);
  EXPECT_EQ(ErrorLinesEndingIn(capture, "handler [h] threw from Execute(31, 21)"), 1) << capture.Dump();
  EXPECT_EQ(ErrorLinesEndingIn(capture, "handler [h] threw from DestroyFd"), 1) << capture.Dump();
}

TEST(HandlerInvocationTest, RunnerGivesASetListenerItsListenerAndFinishesWithoutReplies) {
  for (const bool throws : {false, true}) {
    RecordingHandler handler;
    handler.throws = throws;
    RecordingRunner runner;
    Request request = MakeRequest(rpc::kRpcSetListener, {8});
    runner.Run(&handler, 44, request);
    EXPECT_EQ(handler.pid, 44);
    EXPECT_EQ(handler.sizes, std::vector<uint32_t>{8});
    EXPECT_TRUE(handler.inputsOpen);
    EXPECT_EQ(handler.listener, runner.made);
    // The runner keeps no reference of its own once SetListener returned.
    EXPECT_EQ(runner.made.use_count(), 2);
    ASSERT_EQ(runner.finished, 1);
    EXPECT_EQ(runner.code, throws ? 1 : 0);
    EXPECT_TRUE(runner.replies.empty());
    EXPECT_FALSE(runner.release);
  }
}

}  // namespace
}  // namespace host
}  // namespace krel
