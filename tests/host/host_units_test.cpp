// Pieces of the host that need no process around them: the metrics
// address, the sandbox's flags, --spin-us on its way to the workers, the
// latency histogram and its percentiles, and the figures HostStats keeps per
// client and per command.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <map>
#include <string>
#include <vector>

#include "host_options.h"
#include "host_stats.h"

namespace krel {
namespace host {
namespace {

TEST(HostUnitsTest, MetricsAddressIsLoopbackUnlessNamed) {
  struct Case {
    const char* given;
    const char* bound;  // "" when refused
  };
  const Case cases[] = {
      {"9464", "127.0.0.1:9464"},     {":9464", "127.0.0.1:9464"}, {"127.0.0.1:9464", "127.0.0.1:9464"},
      {"0.0.0.0:9464", "0.0.0.0:9464"}, {"[::1]:9464", "[::1]:9464"}, {"0", "127.0.0.1:0"},
      {"::1:9464", ""},               {"host:", ""},               {"65536", ""},
      {"-1", ""},                     {"+80", ""},                 {"", ""},
      {"x:80x", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(MetricsBindAddress(c.given), c.bound) << c.given;
}

// The sandbox's flags: the per-user bound's default, the filter's switch and
// the worker user as parsed, and what of them a worker's command line
// carries back to it.
TEST(HostUnitsTest, SandboxFlagsParseAndReachTheWorker) {
  struct Bound {
    std::vector<const char*> args;
    int perUser;
  };
  const Bound bounds[] = {
      {{}, 128}, {{"--max-workers", "1"}, 1}, {{"--max-workers", "3"}, 2}, {{"--max-workers-per-user", "5"}, 5},
      {{"--max-workers", "3", "--max-workers-per-user", "0"}, 2},
  };
  for (const Bound& b : bounds) {
    std::vector<const char*> argv = {"krel-host"};
    argv.insert(argv.end(), b.args.begin(), b.args.end());
    StatusOr<HostOptions> parsed = ParseHostArguments(static_cast<int>(argv.size()), argv.data());
    ASSERT_TRUE(parsed.ok()) << parsed.status().message();
    EXPECT_EQ(MaxWorkersPerUser(parsed->isolation), b.perUser);
  }

  const char* off[] = {"krel-host", "--worker-seccomp=off", "--worker-user", "0"};
  StatusOr<HostOptions> parsed = ParseHostArguments(4, off);
  ASSERT_TRUE(parsed.ok()) << parsed.status().message();
  EXPECT_FALSE(parsed->isolation.seccomp);
  EXPECT_EQ(parsed->isolation.workerUid, 0u);
  EXPECT_EQ(parsed->isolation.workerGid, 0u);
  const std::vector<std::string> carried = WorkerHostArguments(*parsed, 2);
  std::vector<const char*> back = {"krel-host"};
  for (const std::string& arg : carried) back.push_back(arg.c_str());
  StatusOr<HostOptions> worker = ParseHostArguments(static_cast<int>(back.size()), back.data());
  ASSERT_TRUE(worker.ok()) << worker.status().message();
  EXPECT_FALSE(worker->isolation.seccomp);
  EXPECT_TRUE(ParseHostArguments(1, off)->isolation.seccomp);  // on unless turned off

  for (const char* bad : {"--worker-seccomp=maybe", "--max-workers-per-user=-1", "--max-workers-per-user=65537"}) {
    const char* argv[] = {"krel-host", bad};
    StatusOr<HostOptions> refused = ParseHostArguments(2, argv);
    ASSERT_FALSE(refused.ok()) << bad;
    EXPECT_NE(refused.status().message().find("invalid value"), std::string::npos) << refused.status().message();
  }
}

TEST(HostUnitsTest, SpinUsIsAConnectionLimitThatWorkersGetToo) {
  struct Case {
    std::vector<const char*> args;
    int spinUs;
  };
  const Case cases[] = {
      {{"krel-host"}, rpc::kDefaultSpinMicroseconds},
      {{"krel-host", "--spin-us", "0"}, 0},
      {{"krel-host", "--spin-us=200"}, 200},
      {{"krel-host", "--spin-us", "1000"}, 1000},
  };
  for (const Case& c : cases) {
    StatusOr<HostOptions> parsed = ParseHostArguments(static_cast<int>(c.args.size()), c.args.data());
    ASSERT_TRUE(parsed.ok()) << parsed.status().message();
    EXPECT_EQ(parsed->limits.spinUs, c.spinUs);
    // A worker process reads back the same value from its command line.
    std::vector<std::string> worker = WorkerHostArguments(*parsed, 2);
    std::vector<const char*> argv = {"krel-host"};
    for (const std::string& arg : worker) argv.push_back(arg.c_str());
    StatusOr<HostOptions> reparsed = ParseHostArguments(static_cast<int>(argv.size()), argv.data());
    ASSERT_TRUE(reparsed.ok()) << reparsed.status().message();
    EXPECT_EQ(reparsed->limits.spinUs, c.spinUs);
  }
}

TEST(HostUnitsTest, WorkersGetTheHostsIoThreadCount) {
  // The host hands its resolved count on; options without one carry none.
  for (int count : {0, 1, 3, 64}) {
    std::vector<std::string> given = {"krel-host"};
    if (count > 0) given.insert(given.end(), {"--io-threads", std::to_string(count)});
    std::vector<const char*> argv;
    for (const std::string& arg : given) argv.push_back(arg.c_str());
    StatusOr<HostOptions> parsed = ParseHostArguments(static_cast<int>(argv.size()), argv.data());
    ASSERT_TRUE(parsed.ok()) << parsed.status().message();
    std::vector<std::string> worker = WorkerHostArguments(*parsed, 2);
    std::vector<const char*> back = {"krel-host"};
    for (const std::string& arg : worker) back.push_back(arg.c_str());
    StatusOr<HostOptions> reparsed = ParseHostArguments(static_cast<int>(back.size()), back.data());
    ASSERT_TRUE(reparsed.ok()) << reparsed.status().message();
    EXPECT_EQ(reparsed->ioThreads, count);
  }
}

TEST(HostUnitsTest, HistogramBucketsAreLogScaleAndPercentilesBoundTheSamples) {
  // Every sample lands in the first bucket whose bound is not below it.
  for (uint64_t micros : {0ULL, 1ULL, 2ULL, 3ULL, 999ULL, 1000ULL, 20000ULL, 1ULL << 26, 1ULL << 40}) {
    LatencyHistogram histogram;
    histogram.Add(micros);
    int index = -1;
    for (int i = 0; i < LatencyHistogram::kBuckets; ++i) {
      if (histogram.bucket(i) == 1) index = i;
    }
    ASSERT_GE(index, 0) << micros;
    EXPECT_GE(LatencyHistogram::UpperBoundMicros(index), static_cast<double>(micros)) << micros;
    if (index > 0) {
      EXPECT_LT(LatencyHistogram::UpperBoundMicros(index - 1), static_cast<double>(micros)) << micros;
    }
    // One sample: every percentile is the sample itself.
    EXPECT_EQ(histogram.PercentileMicros(0.5), static_cast<double>(micros)) << micros;
  }
  for (int i = 1; i + 1 < LatencyHistogram::kBuckets; ++i) {
    const double step = LatencyHistogram::UpperBoundMicros(i) / LatencyHistogram::UpperBoundMicros(i - 1);
    EXPECT_NEAR(step, std::exp2(0.25), 1e-9);
  }

  LatencyHistogram mixed;
  for (int i = 0; i < 90; ++i) mixed.Add(1000);   // 1 ms
  for (int i = 0; i < 10; ++i) mixed.Add(50000);  // 50 ms
  EXPECT_EQ(mixed.count(), 100u);
  EXPECT_GE(mixed.PercentileMicros(0.5), 1000);
  EXPECT_LE(mixed.PercentileMicros(0.5), 1000 * 1.19);
  EXPECT_LE(mixed.PercentileMicros(0.9), 1000 * 1.19);  // the 90th of 100 is still 1 ms
  EXPECT_GE(mixed.PercentileMicros(0.91), 50000);
  EXPECT_EQ(mixed.PercentileMicros(1.0), 50000);
  EXPECT_EQ(mixed.maxMicros(), 50000u);
  EXPECT_EQ(LatencyHistogram().PercentileMicros(0.5), 0);
}

TEST(HostUnitsTest, StatsFollowClientsAndCommands) {
  HostStats stats;
  stats.Connected(Peer{100, 1000, 1000});
  stats.Connected(Peer{100, 1000, 1000});
  stats.Connected(Peer{200, 0, 0});
  stats.CallStarted(100);
  stats.CallStarted(100);
  stats.CallFinished(100, "h", 5, "A", 0, std::chrono::milliseconds(3));
  stats.CallStarted(200);
  stats.CallFinished(200, "h", 5, "B", 7, std::chrono::milliseconds(9));
  stats.CallStarted(200);
  stats.CallFinished(200, "h", kListenerCommand, "", 0, std::chrono::microseconds(10));
  stats.Refused(100);
  StatsSnapshot snapshot = stats.Snapshot();
  ASSERT_EQ(snapshot.clients.size(), 2u);
  EXPECT_EQ(snapshot.clients[0].pid, 100);
  EXPECT_EQ(snapshot.clients[0].connections, 2);
  EXPECT_EQ(snapshot.clients[0].inFlight, 1);
  EXPECT_EQ(snapshot.clients[0].calls, 1u);
  EXPECT_EQ(snapshot.clients[0].refusals, 1u);
  EXPECT_EQ(snapshot.clients[1].failures, 1u);
  ASSERT_EQ(snapshot.calls.size(), 2u);  // (h, listener) and (h, 5), the engine types merged
  EXPECT_EQ(snapshot.calls[1].command, 5);
  EXPECT_EQ(snapshot.calls[1].calls, 2u);
  EXPECT_EQ(snapshot.calls[1].failures, 1u);
  EXPECT_EQ(snapshot.calls[1].latency.maxMicros(), 9000u);
  EXPECT_EQ(snapshot.calls[1].latency.count(), 2u);
  // By engine type: (h, listener, ""), (h, 5, A), (h, 5, B).
  ASSERT_EQ(snapshot.typedCalls.size(), 3u);
  EXPECT_EQ(snapshot.typedCalls[0].engineType, "");
  EXPECT_EQ(snapshot.typedCalls[1].engineType, "A");
  EXPECT_EQ(snapshot.typedCalls[1].failures, 0u);
  EXPECT_EQ(snapshot.typedCalls[2].engineType, "B");
  EXPECT_EQ(snapshot.typedCalls[2].failures, 1u);
  EXPECT_EQ(snapshot.callsServed, 3u);
  EXPECT_EQ(snapshot.failures, 1u);
  EXPECT_EQ(snapshot.refusals, 1u);
  EXPECT_EQ(snapshot.connectionsAccepted, 3u);
  // A client is listed until its last connection has gone.
  stats.Disconnected(100);
  EXPECT_EQ(stats.Snapshot().clients.size(), 2u);
  stats.Disconnected(100);
  stats.Disconnected(200);
  EXPECT_TRUE(stats.Snapshot().clients.empty());
}

TEST(HostUnitsTest, EngineTypesAreBoundedFirstComeAndKeepTheirLabel) {
  HostStats stats;
  auto call = [&stats](const std::string& type) { stats.CallFinished(1, "engine", 1001, type, 0, {}); };
  call(kOtherEngineType);  // a worker's own bucket takes no place here
  for (size_t i = 0; i < kMaxEngineTypes; ++i) call("T" + std::to_string(i));
  call("late");                                     // past the bound
  call(std::string(kMaxEngineTypeBytes + 1, 'x'));  // too long for a label
  call("T0");                                       // an early one keeps its own
  call("");                                         // no engine type at all
  std::map<std::string, uint64_t> byLabel;
  for (const CallFigures& figures : stats.Snapshot().typedCalls) byLabel[figures.engineType] += figures.calls;
  EXPECT_EQ(byLabel.size(), kMaxEngineTypes + 2);
  EXPECT_EQ(byLabel["T0"], 2u);
  EXPECT_EQ(byLabel[std::string("T") + std::to_string(kMaxEngineTypes - 1)], 1u);
  EXPECT_EQ(byLabel[kOtherEngineType], 3u);
  EXPECT_EQ(byLabel[""], 1u);
  EXPECT_EQ(byLabel.count("late"), 0u);
}

}  // namespace
}  // namespace host
}  // namespace krel
