// The tickets of the host's calls on their own: a real Connection over a real
// socketpair (the test holds the client's end), the bounds of --max-calls and
// --max-fds taken in one step, descriptors given back early, the order in
// which Answer gives everything back, and threads that take at once.
#include "call_ticket.h"

#include <sys/socket.h>

#include <atomic>
#include <functional>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include "connection.h"
#include "gtest/gtest.h"
#include "krel/platform/unique_fd.h"
#include "krel/rpc/rpc_record.h"
#include "krel/rpc/rpc_socket.h"
#include "loop_inbox.h"

namespace krel {
namespace host {
namespace {

class CallTicketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(inbox_.Open().ok());
    int ends[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, ends), 0);
    client_.reset(ends[0]);
    connection_ = std::make_shared<Connection>(&inbox_, &inbox_, UniqueFd(ends[1]), Peer{getpid(), getuid(), getgid()},
                                               16, 256, [](std::function<void()> job) { job(); });
  }

  CallTicket Take(int fds, CallTicket::Refusal* refused) {
    return CallTicket::TryTake(connection_, fds, limits_, &total_, refused);
  }

  // The one record waiting on the client's end.
  rpc::RpcRecord Received() {
    std::vector<uint8_t> buffer(rpc::kRpcMaxRecordSize);
    rpc::RpcMessage message;
    rpc::RpcRecord record;
    EXPECT_EQ(rpc::ReceiveRpcMessage(client_.get(), buffer.data(), buffer.size(), &message), 1);
    EXPECT_TRUE(rpc::ParseRpcRecord(buffer.data(), message.length, &record).ok());
    return record;
  }

  LoopInbox inbox_;
  UniqueFd client_;
  std::shared_ptr<Connection> connection_;
  ConnectionLimits limits_;
  int drained_ = 0;
  InFlightCalls total_{[this] { ++drained_; }};
};

TEST_F(CallTicketTest, TakesWithinBothBoundsAndGivesBackWhatItHolds) {
  limits_.maxCalls = 3;
  limits_.maxFds = 5;
  struct Step {
    int fds;
    CallTicket::Refusal expected;
    int calls;  // on the connection afterwards
    int held;   // descriptors counted afterwards
  };
  const Step steps[] = {
      {3, CallTicket::Refusal::kNone, 1, 3}, {3, CallTicket::Refusal::kTooManyFds, 1, 3},
      {2, CallTicket::Refusal::kNone, 2, 5}, {1, CallTicket::Refusal::kTooManyFds, 2, 5},
      {0, CallTicket::Refusal::kNone, 3, 5}, {0, CallTicket::Refusal::kTooManyCalls, 3, 5},
  };
  std::vector<CallTicket> held;
  for (const Step& step : steps) {
    CallTicket::Refusal refused = CallTicket::Refusal::kNone;
    CallTicket ticket = Take(step.fds, &refused);
    EXPECT_EQ(refused, step.expected) << step.fds;
    EXPECT_EQ(ticket.held(), step.expected == CallTicket::Refusal::kNone) << step.fds;
    if (ticket.held()) held.push_back(std::move(ticket));
    EXPECT_EQ(connection_->load().calls(), step.calls) << step.fds;
    EXPECT_EQ(connection_->load().fds(), step.held) << step.fds;
  }
  EXPECT_EQ(total_.count(), 3);

  // Descriptors closed early no longer count; the call still does.
  held[0].ReleaseFds();
  held[0].ReleaseFds();  // once only
  EXPECT_EQ(connection_->load().fds(), 2);
  EXPECT_EQ(connection_->load().calls(), 3);
  CallTicket::Refusal refused = CallTicket::Refusal::kNone;
  EXPECT_FALSE(Take(0, &refused).held());
  EXPECT_EQ(refused, CallTicket::Refusal::kTooManyCalls);

  // Moving a ticket moves what it holds; dropping one gives it all back.
  CallTicket moved = std::move(held[1]);
  EXPECT_FALSE(held[1].held());
  EXPECT_EQ(moved.fds(), 2);
  moved = std::move(held[2]);  // gives back the one it held
  EXPECT_EQ(connection_->load().calls(), 2);
  EXPECT_EQ(connection_->load().fds(), 0);
  EXPECT_EQ(total_.count(), 2);
  EXPECT_EQ(drained_, 0);
  held.clear();
  moved = CallTicket();
  EXPECT_EQ(connection_->load().calls(), 0);
  EXPECT_EQ(total_.count(), 0);
  EXPECT_EQ(drained_, 1);
  EXPECT_EQ(connection_.use_count(), 1);
}

TEST_F(CallTicketTest, AnswerGivesBackTheConnectionsPlaceBeforeTheHostsCount) {
  CallTicket::Refusal refused = CallTicket::Refusal::kNone;
  CallTicket ticket = Take(2, &refused);
  ASSERT_TRUE(ticket.held());
  rpc::RpcRecord request;
  request.kind = rpc::kRpcCall;
  request.callId = 77;
  request.code = 5;
  request.name = "h";
  int released = 0;
  // The answer leaves at once; its release runs once it has: by then the
  // connection's call and descriptors are back, the host's count is not.
  ticket.Answer(rpc::kRpcReply, request, 9, {}, [&] {
    ++released;
    EXPECT_EQ(connection_->load().calls(), 0);
    EXPECT_EQ(connection_->load().fds(), 0);
    EXPECT_EQ(total_.count(), 1);
    EXPECT_EQ(drained_, 0);
  });
  EXPECT_EQ(released, 1);
  EXPECT_FALSE(ticket.held());
  EXPECT_EQ(total_.count(), 0);
  EXPECT_EQ(drained_, 1);
  EXPECT_EQ(connection_.use_count(), 1);  // the ticket let the connection go
  const rpc::RpcRecord answer = Received();
  EXPECT_EQ(answer.kind, rpc::kRpcReply);
  EXPECT_EQ(answer.callId, 77u);
  EXPECT_EQ(answer.code, 9);
  EXPECT_EQ(answer.name, "h");
}

TEST_F(CallTicketTest, ThreadsTakingAtOnceNeverPassABoundTogether) {
  struct Case {
    int maxCalls;
    int maxFds;
    int fds;    // per take
    int taken;  // how many of kTakers get a ticket
  };
  constexpr int kTakers = 16;
  const Case cases[] = {{5, 4096, 1, 5}, {64, 10, 3, 3}, {4, 7, 2, 3}};
  for (const Case& c : cases) {
    limits_.maxCalls = c.maxCalls;
    limits_.maxFds = c.maxFds;
    std::atomic<bool> go{false};
    std::vector<CallTicket> tickets(kTakers);
    std::vector<std::thread> takers;
    for (int i = 0; i < kTakers; ++i) {
      takers.emplace_back([&, i] {
        while (!go.load()) std::this_thread::yield();
        CallTicket::Refusal refused = CallTicket::Refusal::kNone;
        tickets[static_cast<size_t>(i)] = Take(c.fds, &refused);
      });
    }
    go.store(true);
    for (std::thread& taker : takers) taker.join();
    int held = 0;
    for (const CallTicket& ticket : tickets) held += ticket.held() ? 1 : 0;
    EXPECT_EQ(held, c.taken) << c.maxCalls << " " << c.maxFds;
    EXPECT_EQ(connection_->load().calls(), c.taken);
    EXPECT_EQ(connection_->load().fds(), c.taken * c.fds);
    tickets.clear();
    EXPECT_EQ(connection_->load().calls(), 0);
    EXPECT_EQ(connection_->load().fds(), 0);
    EXPECT_EQ(total_.count(), 0);
  }
}

}  // namespace
}  // namespace host
}  // namespace krel
