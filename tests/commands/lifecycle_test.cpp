// The life of a service, seen from one client: creation, re-initialisation,
// processing with and without tensors, de-initialisation and destruction.
#include <sys/mman.h>

#include <numeric>

#include "engine_host.h"

namespace krel {
namespace test {
namespace {

using LifecycleTest = CommandTest;

// Bytes count up from first and wrap from 255 to 0. Pattern(32, 200) runs from 200 to 231.
std::vector<uint8_t> Pattern(size_t size, uint8_t first) {
  std::vector<uint8_t> bytes(size);
  std::iota(bytes.begin(), bytes.end(), first);
  return bytes;
}

// Works on its own copy, so the caller's pattern is unchanged. The cast makes 255 wrap to 0.
std::vector<uint8_t> PlusOne(std::vector<uint8_t> bytes) {
  for (uint8_t& byte : bytes) byte = static_cast<uint8_t>(byte + 1);
  return bytes;
}

// The region's bytes as seen through a mapping of the test's own.
std::vector<uint8_t> MappedBytes(const MemfdRegion& region) {
  // MAP_SHARED shows what was written to the region through other mappings. A failed mapping gives
  // an empty vector, which cannot equal the non-empty patterns it is compared with.
  void* address = mmap(nullptr, region.size(), PROT_READ, MAP_SHARED, region.fd(), 0);
  if (address == MAP_FAILED) return {};
  const auto* bytes = static_cast<const uint8_t*>(address);
  // The bytes must be copied out before munmap, because the pointer is invalid afterwards.
  std::vector<uint8_t> copy(bytes, bytes + region.size());
  munmap(address, region.size());
  return copy;
}

TEST_F(LifecycleTest, WholeLifeOfOneService) {
  Reply created = host_.Init(pid_, 0, Ctx({{"mode", "1"}}));
  ASSERT_EQ(created.result(), 0) << logs_.Dump();
  ASSERT_EQ(created.outputs().size(), 1u);
  const uint64_t id = created.ServiceId();
  ASSERT_GE(id, 100u);
  EXPECT_TRUE(logs_.Has(Fmt("Init success, pid[%d], serviceId[%lu]", pid_, id), 1)) << logs_.Dump();
  // "serviceId": length 8, the id, the tail; the region is exactly that big.
  EXPECT_EQ(created.outputs()[0].size, 16u);
  EXPECT_EQ(ReadWholeFd(created.outputs()[0].fd).size(), 16u);

  Reply reinit = host_.Init(pid_, id);
  EXPECT_EQ(reinit.result(), 0);
  EXPECT_TRUE(reinit.outputs().empty());

  Reply plain = host_.Process(pid_, id);
  ASSERT_EQ(plain.result(), 0) << logs_.Dump();
  ASSERT_EQ(plain.outputs().size(), 1u);
  EXPECT_EQ(plain.Out("initCount"), "2");
  EXPECT_EQ(plain.Out("inputs"), "0");
  EXPECT_EQ(plain.Out("outputs"), "0");
  EXPECT_TRUE(logs_.Has(Fmt("Process success, pid[%d], serviceId[%lu]", pid_, id), 0));  // debug: a line of every call

  MemfdRegion in0(64), in1(32), out0(64), out1(32), out2(16);
  in0.Write(Pattern(64, 0));
  in1.Write(Pattern(32, 200));
  Reply tensors = host_.Process(pid_, id, Ctx({{"op", "increment"}}), {&in0, &in1}, {&out0, &out1, &out2});
  ASSERT_EQ(tensors.result(), 0) << logs_.Dump();
  EXPECT_EQ(tensors.Out("inputs"), "2");
  EXPECT_EQ(tensors.Out("outputs"), "3");
  EXPECT_EQ(tensors.Out("inputSize.1"), "32");
  EXPECT_EQ(MappedBytes(out0), PlusOne(Pattern(64, 0)));
  EXPECT_EQ(MappedBytes(out1), PlusOne(Pattern(32, 200)));
  EXPECT_EQ(MappedBytes(out2), PlusOne(Pattern(16, 0)));
  // The inputs are the client's and stay as they were.
  EXPECT_EQ(in0.ReadAll(), Pattern(64, 0));

  Reply deinit = host_.Deinit(pid_, id);
  EXPECT_EQ(deinit.result(), 0);
  EXPECT_TRUE(deinit.outputs().empty());
  EXPECT_TRUE(logs_.Has(Fmt("Deinit success, pid[%d], serviceId[%lu]", pid_, id), 1));

  // De-init leaves the service registered, and it still processes.
  Reply afterDeinit = host_.Process(pid_, id);
  EXPECT_EQ(afterDeinit.result(), 0);
  EXPECT_EQ(afterDeinit.Out("deinitCount"), "1");
  EXPECT_EQ(afterDeinit.Out("processCount"), "3");

  EXPECT_EQ(host_.Destroy(pid_, id).result(), 0);
  EXPECT_TRUE(logs_.Has(Fmt("delete service success, pid[%d], serviceId[%lu]", pid_, id), 1));
  EXPECT_EQ(host_.Destroy(pid_, id).result(), 1);
  EXPECT_TRUE(logs_.Has(Fmt("delete engine service failed,  pid[%d], serviceId[%lu]", pid_, id), 3));

  logs_.Clear();
  EXPECT_EQ(host_.Process(pid_, id).result(), 1);
  EXPECT_TRUE(logs_.Has("no service exist", 3));
  EXPECT_EQ(host_.Deinit(pid_, id).result(), 1);
  Reply reinitGone = host_.Init(pid_, id);
  EXPECT_EQ(reinitGone.result(), 1);
  EXPECT_EQ(reinitGone.Reason(), Fmt("no service [%lu] of this client (never created, or destroyed)", id));
  EXPECT_TRUE(logs_.Has(Fmt("no service exist for pid[%d], serviceId[%lu]", pid_, id), 3));
}

// Ids grow with each creation, and destroying the first service must leave the second one usable.
TEST_F(LifecycleTest, EveryCreationIsANewService) {
  const uint64_t first = host_.Create(pid_);
  const uint64_t second = host_.Create(pid_);
  ASSERT_NE(first, 0u);
  ASSERT_NE(second, 0u);
  EXPECT_GT(second, first);
  EXPECT_EQ(host_.Destroy(pid_, first).result(), 0);
  EXPECT_EQ(host_.Process(pid_, second).result(), 0);
  EXPECT_EQ(host_.Destroy(pid_, second).result(), 0);
}

TEST_F(LifecycleTest, ProcessWithoutTensorsRepliesWithTheEmptyContext) {
  const uint64_t id = host_.Create(pid_);
  ASSERT_NE(id, 0u);
  // With "quiet" set, the engine returns no parameters. The reply still carries one region of 12
  // bytes: the length, the count and the tail, where the length of 4 covers the count alone.
  Reply reply = host_.Process(pid_, id, Ctx({{"quiet", "1"}}));
  ASSERT_EQ(reply.result(), 0);
  ASSERT_EQ(reply.outputs().size(), 1u);
  // Item length 4, count 0, tail magic number.
  const std::vector<uint8_t> expected = {4, 0, 0, 0, 0, 0, 0, 0, 0x40, 0xE2, 0x01, 0x00};
  EXPECT_EQ(reply.outputs()[0].size, expected.size());
  EXPECT_EQ(ReadWholeFd(reply.outputs()[0].fd), expected);
}

TEST_F(LifecycleTest, ParametersTravelBothWays) {
  const uint64_t id = host_.Create(pid_);
  ASSERT_NE(id, 0u);
  // An empty key and an empty value are both legal and must survive the trip. The engine returns
  // each parameter under its key prefixed with "in.", so the empty key comes back as just "in.".
  Reply reply = host_.Process(pid_, id, Ctx({{"fps", "30"}, {"", "empty key"}, {"blank", ""}}));
  ASSERT_EQ(reply.result(), 0);
  EXPECT_EQ(reply.Out("in.fps"), "30");
  EXPECT_EQ(reply.Out("in."), "empty key");
  EXPECT_EQ(reply.Out("in.blank"), "");
}

TEST_F(LifecycleTest, OutputTensorsWithoutInputs) {
  const uint64_t id = host_.Create(pid_);
  ASSERT_NE(id, 0u);
  MemfdRegion out(8);
  Reply reply = host_.Process(pid_, id, Ctx({{"op", "increment"}}), {}, {&out});
  ASSERT_EQ(reply.result(), 0);
  // With no input to increment, the engine fills the whole output with 0xAB.
  EXPECT_EQ(out.ReadAll(), std::vector<uint8_t>(8, 0xAB));
}

TEST_F(LifecycleTest, HandlesBeyondTheCountsAreIgnored) {
  const uint64_t id = host_.Create(pid_);
  ASSERT_NE(id, 0u);
  MemfdRegion in(4), out(4), extra(4);
  in.Write(std::vector<uint8_t>{1, 2, 3, 4});
  extra.Write(std::vector<uint8_t>{9, 9, 9, 9});
  // The counts in the request decide how the handles after it are used: one input, then one
  // output. The fourth handle lies beyond 1 + 1 and must be neither read as a tensor nor written.
  Region request = client::BuildProcessRequest(id, 1, 1, Ctx({{"op", "increment"}}));
  Reply reply = host_.Execute(pid_, client::kEngineCommandProcess,
                              {request.handle(), {in.fd(), 4}, {out.fd(), 4}, {extra.fd(), 4}});
  ASSERT_EQ(reply.result(), 0) << logs_.Dump();
  EXPECT_EQ(reply.Out("inputs"), "1");
  EXPECT_EQ(reply.Out("outputs"), "1");
  EXPECT_EQ(out.ReadAll(), (std::vector<uint8_t>{2, 3, 4, 5}));
  EXPECT_EQ(extra.ReadAll(), (std::vector<uint8_t>{9, 9, 9, 9}));
}

TEST_F(LifecycleTest, ReplyReplacesWhatTheReplyVectorHeld) {
  const uint64_t id = host_.Create(pid_);
  ASSERT_NE(id, 0u);
  // The reply vector starts with two placeholder handles. Success must leave exactly one entry, so
  // appending the reply to them would give three.
  Reply reply = host_.Execute(pid_, client::kEngineCommandProcess, client::BuildProcessRequest(id, 0, 0, {}),
                              {kUntouched, kUntouched});
  ASSERT_EQ(reply.result(), 0);
  ASSERT_EQ(reply.outputs().size(), 1u);
  EXPECT_GT(reply.outputs()[0].fd, 0);
  EXPECT_NE(reply.Out("processCount"), "<none>");
}

TEST_F(LifecycleTest, RegisterListenerCreatesLikeInit) {
  // Id 0 makes register-listener create the service, just as it does for Init, and the new id
  // comes back in the reply.
  Reply created = host_.RegisterListener(pid_, 0);
  ASSERT_EQ(created.result(), 0) << logs_.Dump();
  const uint64_t id = created.ServiceId();
  ASSERT_GE(id, 100u);
  EXPECT_TRUE(logs_.Has(Fmt("engine_service RegisterListenerCmdServer start pid=%d", pid_), 1));
  EXPECT_TRUE(logs_.Has(
      Fmt("engine_service RegisterListenerCmdServer, pid[%d], serviceId[%lu], serviceType[Echo]", pid_, id), 1));

  // Its engine has not been initialised, and processing does not ask for it.
  Reply processed = host_.Process(pid_, id);
  ASSERT_EQ(processed.result(), 0);
  EXPECT_EQ(processed.Out("initCount"), "0");
  EXPECT_EQ(processed.Out("registerCount"), "1");

  // With a known id the same engine is registered again, so its count goes from 1 to 2 and no id
  // is sent back.
  Reply again = host_.RegisterListener(pid_, id);
  EXPECT_EQ(again.result(), 0);
  EXPECT_TRUE(again.outputs().empty());
  EXPECT_EQ(host_.Process(pid_, id).Out("registerCount"), "2");

  // A service made by init takes a listener as well.
  const uint64_t other = host_.Create(pid_);
  ASSERT_NE(other, 0u);
  Reply named = host_.RegisterListener(pid_, other);
  EXPECT_EQ(named.result(), 0);
  EXPECT_TRUE(named.outputs().empty());
}

}  // namespace
}  // namespace test
}  // namespace krel
