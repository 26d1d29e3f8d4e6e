// What a worker process of --isolate=client and its host share, on real
// memfd regions and in one process (the worker's side attached to the
// host's descriptor as a worker would): the figures reach the host's
// snapshot while the worker runs and stay once it has ended; the ledger
// lists exactly the calls still held; a region the worker scribbles over
// misreports nothing the host cannot bound, and cannot be shrunk under the
// host's mapping; the host sees when the longest-running handler began.
// Also the channel's message codec, good and bad.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "host_stats.h"
#include "worker_channel.h"
#include "worker_region.h"

namespace krel {
namespace host {
namespace {

rpc::RpcRecord Call(uint64_t callId, int32_t command, const std::string& name) {
  rpc::RpcRecord record;
  record.kind = rpc::kRpcCall;
  record.callId = callId;
  record.code = command;
  record.name = name;
  return record;
}

const ClientFigures* ClientOf(const StatsSnapshot& snapshot, pid_t pid) {
  for (const ClientFigures& client : snapshot.clients) {
    if (client.pid == pid) return &client;
  }
  return nullptr;
}

TEST(WorkerRegionTest, FiguresReachTheHostWhileTheWorkerRunsAndStayAfterIt) {
  WorkerRegion host;
  ASSERT_TRUE(host.Create().ok());
  WorkerRegion worker;
  ASSERT_TRUE(worker.Attach(host.fd()).ok());
  HostStats workerStats;
  workerStats.WriteTo(&worker);
  HostStats hostStats;
  const Peer peer{4242, 1000, 1000};
  hostStats.Connected(peer);
  hostStats.Attach(7, peer.pid, &host);

  workerStats.CallStarted(peer.pid);
  workerStats.CallStarted(peer.pid);
  workerStats.CallFinished(peer.pid, "engine", 2, "FaceDetect", 0, std::chrono::microseconds(300));
  workerStats.Refused(peer.pid);
  EXPECT_EQ(hostStats.InFlightElsewhere(), 1);
  StatsSnapshot running = hostStats.Snapshot();
  const ClientFigures* client = ClientOf(running, peer.pid);
  ASSERT_NE(client, nullptr);
  EXPECT_EQ(client->calls, 1u);
  EXPECT_EQ(client->inFlight, 1);
  EXPECT_EQ(client->refusals, 1u);
  EXPECT_EQ(running.callsServed, 1u);
  ASSERT_EQ(running.calls.size(), 1u);
  EXPECT_EQ(running.calls[0].handler, "engine");
  EXPECT_EQ(running.calls[0].command, 2);
  EXPECT_EQ(running.calls[0].latency.count(), 1u);
  EXPECT_EQ(running.calls[0].latency.maxMicros(), 300u);
  ASSERT_EQ(running.typedCalls.size(), 1u);
  EXPECT_EQ(running.typedCalls[0].engineType, "FaceDetect");

  workerStats.CallFinished(peer.pid, "engine", 2, "FaceDetect", 1, std::chrono::microseconds(50));
  hostStats.Detach(7);  // the worker has ended: its figures are the host's now
  EXPECT_EQ(hostStats.InFlightElsewhere(), 0);
  const StatsSnapshot after = hostStats.Snapshot();
  client = ClientOf(after, peer.pid);
  ASSERT_NE(client, nullptr);
  EXPECT_EQ(client->calls, 2u);
  EXPECT_EQ(client->failures, 1u);
  EXPECT_EQ(client->inFlight, 0);
  EXPECT_EQ(after.callsServed, 2u);
  EXPECT_EQ(after.failures, 1u);
  ASSERT_EQ(after.calls.size(), 1u);
  EXPECT_EQ(after.calls[0].calls, 2u);
  EXPECT_EQ(after.calls[0].latency.count(), 2u);
  ASSERT_EQ(after.typedCalls.size(), 1u);
  EXPECT_EQ(after.typedCalls[0].engineType, "FaceDetect");
}

TEST(WorkerRegionTest, TheLedgerListsTheCallsStillHeldAndRefusesPastItsSize) {
  WorkerRegion host;
  ASSERT_TRUE(host.Create().ok());
  WorkerRegion worker;
  ASSERT_TRUE(worker.Attach(host.fd()).ok());
  host.SetHandlerNames({"engine", "other"});
  worker.SetHandlerNames({"engine", "other"});
  EXPECT_EQ(worker.Claim(20, Call(1, 2, "unknown")), -1);  // not a handler the worker serves
  {
    LedgerEntry answered(&worker, worker.Claim(20, Call(1, 2, "engine")));
    LedgerEntry held(&worker, worker.Claim(21, Call(2, 3, "engine")));
    rpc::RpcRecord listener = Call(3, 0, "other");
    listener.kind = rpc::kRpcSetListener;
    LedgerEntry listening(&worker, worker.Claim(21, listener));
    answered.reset();
    const std::vector<WorkerRegion::InFlightCall> left = host.CallsLeft();
    ASSERT_EQ(left.size(), 2u);
    EXPECT_EQ(left[0].connection, 21u);
    EXPECT_EQ(left[0].record.callId, 2u);
    EXPECT_EQ(left[0].record.code, 3);
    EXPECT_EQ(left[0].record.name, "engine");
    EXPECT_EQ(left[1].record.kind, rpc::kRpcSetListener);
    EXPECT_EQ(left[1].record.name, "other");
  }
  EXPECT_TRUE(host.CallsLeft().empty());
  // Full: the next call has no slot; one given back is taken again.
  std::vector<LedgerEntry> all;
  for (uint32_t i = 0; i < WorkerRegion::kLedgerSlots; ++i) {
    const int slot = worker.Claim(30, Call(i, 2, "engine"));
    ASSERT_GE(slot, 0) << i;
    all.emplace_back(&worker, slot);
  }
  EXPECT_EQ(worker.Claim(30, Call(99999, 2, "engine")), -1);
  all.pop_back();
  EXPECT_GE(worker.Claim(30, Call(99999, 2, "engine")), 0);
  EXPECT_EQ(host.CallsLeft().size(), WorkerRegion::kLedgerSlots);
}

TEST(WorkerRegionTest, TheHostSeesWhenTheLongestRunningHandlerBegan) {
  WorkerRegion host;
  ASSERT_TRUE(host.Create().ok());
  WorkerRegion worker;
  ASSERT_TRUE(worker.Attach(host.fd()).ok());
  host.SetHandlerNames({"engine"});
  worker.SetHandlerNames({"engine"});
  LedgerEntry first(&worker, worker.Claim(20, Call(1, 2, "engine")));
  LedgerEntry second(&worker, worker.Claim(20, Call(2, 2, "engine")));
  EXPECT_EQ(host.OldestRunning(MonotonicNanos()), 0u);  // accepted, waiting for a thread
  const uint64_t before = MonotonicNanos();
  first.MarkRunning();
  const uint64_t between = MonotonicNanos();
  second.MarkRunning();
  uint64_t now = MonotonicNanos();
  uint64_t oldest = host.OldestRunning(now);
  EXPECT_GE(oldest, before);
  EXPECT_LE(oldest, between);
  first.MarkReturned();  // its answer may still wait to leave: no deadline runs on
  now = MonotonicNanos();
  oldest = host.OldestRunning(now);
  EXPECT_GE(oldest, between);
  EXPECT_LE(oldest, now);
  second.reset();  // a call given back stops running too
  EXPECT_EQ(host.OldestRunning(MonotonicNanos()), 0u);
}

TEST(WorkerRegionTest, AScribbledRegionIsReadWithinTheHostsBoundsAndCannotShrink) {
  WorkerRegion host;
  ASSERT_TRUE(host.Create().ok());
  const size_t size = sizeof(WorkerRegion::Layout);
  void* mapped = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, host.fd(), 0);
  ASSERT_NE(mapped, MAP_FAILED);
  // What a worker gone wrong might leave: every byte 0xff (lengths, counts,
  // kinds and handler numbers far out of range), then slots that look used.
  std::memset(mapped, 0xff, size);
  auto* layout = static_cast<WorkerRegion::Layout*>(mapped);
  layout->ledger[0].inUse = 1;
  layout->ledger[0].kind = rpc::kRpcCall;
  layout->ledger[0].handler = 0;
  layout->ledger[1].inUse = 1;
  layout->ledger[1].kind = rpc::kRpcCall;  // a handler number past the names
  layout->ledgerUsed.store(2);
  host.SetHandlerNames({"abc"});
  layout->callSlots[0].ready.store(1);
  HostStats stats;
  stats.Connected(Peer{77, 0, 0});
  stats.Attach(1, 77, &host);
  const StatsSnapshot snapshot = stats.Snapshot();  // bounded: no crash, no read past the region
  for (const CallFigures& figures : snapshot.calls) EXPECT_LE(figures.handler.size(), rpc::kRpcMaxNameLength);
  const std::vector<WorkerRegion::InFlightCall> left = host.CallsLeft();
  ASSERT_EQ(left.size(), 1u);  // only the slot that reads as a request of a known handler
  EXPECT_EQ(left[0].record.name, "abc");
  // A start time ahead of the clock reads as now: no call has run long yet.
  const uint64_t now = MonotonicNanos();
  EXPECT_EQ(host.OldestRunning(now), now);
  stats.Detach(1);
  munmap(mapped, size);
  // Sealed: nobody can take pages away from under the host's mapping.
  EXPECT_NE(ftruncate(host.fd(), 0), 0);
  EXPECT_NE(ftruncate(host.fd(), static_cast<off_t>(size) * 2), 0);
  // A worker checks what it is given.
  WorkerRegion worker;
  EXPECT_FALSE(worker.Attach(STDIN_FILENO).ok());
}

TEST(WorkerChannelTest, MessagesRoundTripAndAnythingElseIsRefused) {
  ChannelMessage admin;
  admin.kind = ChannelKind::kAdmin;
  admin.serial = 99;
  admin.record = Call(5, 2, "krel_host_admin");
  admin.record.sizes = {4096};
  for (ChannelKind kind : {ChannelKind::kHandOver, ChannelKind::kStop, ChannelKind::kClosed, ChannelKind::kGone}) {
    ChannelMessage message;
    message.kind = kind;
    message.serial = 1234567890123ULL;
    const std::vector<uint8_t> bytes = EncodeChannelMessage(message);
    ASSERT_EQ(bytes.size(), kChannelHeaderSize);
    ChannelMessage parsed;
    ASSERT_TRUE(ParseChannelMessage(bytes.data(), bytes.size(), &parsed).ok());
    EXPECT_EQ(parsed.kind, kind);
    EXPECT_EQ(parsed.serial, message.serial);
  }
  const std::vector<uint8_t> good = EncodeChannelMessage(admin);
  ChannelMessage parsed;
  ASSERT_TRUE(ParseChannelMessage(good.data(), good.size(), &parsed).ok());
  EXPECT_EQ(parsed.record.callId, 5u);
  EXPECT_EQ(parsed.record.sizes, admin.record.sizes);

  rpc::RpcRecord reply = admin.record;
  reply.kind = rpc::kRpcReply;
  ChannelMessage notRequest = admin;
  notRequest.record = reply;
  std::vector<uint8_t> withReply = EncodeChannelMessage(notRequest);
  ChannelMessage stop;
  stop.kind = ChannelKind::kStop;
  std::vector<uint8_t> longStop = EncodeChannelMessage(stop);
  longStop.push_back(0);
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
  };
  std::vector<Case> cases = {
      {"empty", {}},
      {"short", std::vector<uint8_t>(good.begin(), good.begin() + 15)},
      {"bad magic", good},
      {"bad padding", good},
      {"kind 0", good},
      {"kind 6", good},
      {"record cut short", std::vector<uint8_t>(good.begin(), good.end() - 1)},
      {"a reply inside", withReply},
      {"a stop with a tail", longStop},
  };
  cases[2].bytes[0] ^= 1;
  cases[3].bytes[6] = 1;
  cases[4].bytes[4] = 0;
  cases[5].bytes[4] = 6;
  for (const Case& c : cases) {
    ChannelMessage out;
    EXPECT_FALSE(ParseChannelMessage(c.bytes.empty() ? nullptr : c.bytes.data(), c.bytes.size(), &out).ok())
        << c.what;
  }
}

}  // namespace
}  // namespace host
}  // namespace krel
