// Pieces of the host that need no process around them: the metrics
// address, --spin-us on its way to the workers, the latency histogram and its percentiles, and the figures
// HostStats keeps per client and per command.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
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
  stats.CallFinished(100, "h", 5, 0, std::chrono::milliseconds(3));
  stats.CallStarted(200);
  stats.CallFinished(200, "h", 5, 7, std::chrono::milliseconds(9));
  stats.CallStarted(200);
  stats.CallFinished(200, "h", kListenerCommand, 0, std::chrono::microseconds(10));
  stats.Refused(100);
  StatsSnapshot snapshot = stats.Snapshot();
  ASSERT_EQ(snapshot.clients.size(), 2u);
  EXPECT_EQ(snapshot.clients[0].pid, 100);
  EXPECT_EQ(snapshot.clients[0].connections, 2);
  EXPECT_EQ(snapshot.clients[0].inFlight, 1);
  EXPECT_EQ(snapshot.clients[0].calls, 1u);
  EXPECT_EQ(snapshot.clients[0].refusals, 1u);
  EXPECT_EQ(snapshot.clients[1].failures, 1u);
  ASSERT_EQ(snapshot.calls.size(), 2u);  // (h, listener) and (h, 5)
  EXPECT_EQ(snapshot.calls[1].command, 5);
  EXPECT_EQ(snapshot.calls[1].calls, 2u);
  EXPECT_EQ(snapshot.calls[1].failures, 1u);
  EXPECT_EQ(snapshot.calls[1].latency.maxMicros(), 9000u);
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

}  // namespace
}  // namespace host
}  // namespace krel
