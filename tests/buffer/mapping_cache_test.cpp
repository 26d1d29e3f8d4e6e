// The buffer library's mapping cache over real memfd regions: what it keeps,
// what it never confuses, what it never keeps, when it lets go, its byte
// bound, and that it leaves no descriptor and no mapping behind.
#include "krel/buffer/mapping_cache.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "krel/buffer/buffer_factory.h"
#include "krel/buffer/fault_guard.h"
#include "krel/test/log_capture.h"
#include "krel/test/os_probe.h"

extern char** environ;

namespace krel {
namespace {

using test::CountMappings;
using test::CountOpenFds;
using test::LogCapture;
using test::MemfdRegion;

constexpr char kName[] = "cache-test";
constexpr char kMapName[] = "memfd:cache-test";
constexpr int kOwner = 4242;
constexpr size_t kMiB = 1024 * 1024;

KREL_MappingCacheStats Stats() {
  KREL_MappingCacheStats stats{};
  KREL_GetMappingCacheStats(&stats);
  return stats;
}

int CountAllMappings() {
  std::ifstream maps("/proc/self/maps");
  int lines = 0;
  for (std::string line; std::getline(maps, line);) ++lines;
  return lines;
}

void Seal(const MemfdRegion& region, int seals) { ASSERT_EQ(fcntl(region.fd(), F_ADD_SEALS, seals), 0); }

// A region of `size` bytes filled with `seed`, sealed as the client SDK seals.
std::unique_ptr<MemfdRegion> SealedRegion(size_t size, uint8_t seed) {
  auto region = std::make_unique<MemfdRegion>(size, kName);
  region->Write(std::vector<uint8_t>(size, seed));
  EXPECT_EQ(fcntl(region->fd(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW), 0);
  return region;
}

// A 1-D UINT8 tensor over the whole region.
std::shared_ptr<INeuralNetworkBuffer> Tensor(const MemfdRegion& region, size_t bytes = 0, int expected = BUFFER_OK) {
  const size_t length = bytes == 0 ? region.size() : bytes;
  NativeHandle handle{region.fd(), static_cast<int32_t>(length), 0};
  std::shared_ptr<INeuralNetworkBuffer> buffer;
  EXPECT_EQ(KREL_CreateNeuralNetworkBufferFromHandle(handle, {1, 1, 1, static_cast<int32_t>(length)},
                                                     static_cast<int32_t>(ElementType::UINT8), buffer),
            expected);
  return buffer;
}

uint8_t At(const std::shared_ptr<INeuralNetworkBuffer>& buffer, size_t index) {
  return static_cast<const volatile uint8_t*>(buffer->Data())[index];
}

class MappingCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    KREL_SetMappingCacheBytes(kDefaultMappingCacheBytes);
    previous_ = KREL_SetMappingOwner(kOwner);
  }
  void TearDown() override {
    KREL_SetMappingOwner(previous_);
    KREL_DropOwnerMappings(kOwner);
    KREL_DropOwnerMappings(kOwner + 1);
    EXPECT_EQ(Stats().entries, 0u);
    EXPECT_EQ(CountMappings(kMapName), 0);
  }

  int previous_ = 0;
};

TEST_F(MappingCacheTest, TheSameRegionIsMappedOnce) {
  auto region = SealedRegion(kMiB, 0x11);
  const KREL_MappingCacheStats before = Stats();
  void* first = nullptr;
  {
    auto buffer = Tensor(*region);
    ASSERT_TRUE(buffer);
    first = buffer->Data();
    EXPECT_EQ(At(buffer, kMiB - 1), 0x11);
  }
  // The buffer is gone; its mapping is kept.
  EXPECT_EQ(CountMappings(kMapName), 1);
  EXPECT_EQ(Stats().entries, before.entries + 1);
  EXPECT_EQ(Stats().bytes, before.bytes + kMiB);
  EXPECT_EQ(Stats().misses, before.misses + 1);
  const int mapsAfterFirst = CountAllMappings();
  for (int call = 0; call < 20; ++call) {
    auto buffer = Tensor(*region);
    ASSERT_TRUE(buffer);
    EXPECT_EQ(buffer->Data(), first);
    // Shared with the client: what it writes between calls is seen.
    const uint8_t value = static_cast<uint8_t>(call);
    region->Write(&value, 1, 4096 * call);
    EXPECT_EQ(At(buffer, 4096 * call), value);
    static_cast<uint8_t*>(buffer->Data())[1] = static_cast<uint8_t>(call + 100);
    EXPECT_EQ(region->Read(1, 1)[0], static_cast<uint8_t>(call + 100));
  }
  EXPECT_EQ(CountAllMappings(), mapsAfterFirst);
  EXPECT_EQ(Stats().hits, before.hits + 20);
  EXPECT_EQ(Stats().entries, before.entries + 1);

  // Two buffers at once over the region share the one mapping too.
  auto one = Tensor(*region);
  auto two = Tensor(*region);
  ASSERT_TRUE(one && two);
  EXPECT_EQ(one->Data(), two->Data());
  EXPECT_EQ(CountMappings(kMapName), 1);
}

TEST_F(MappingCacheTest, ImageBuffersUseTheCacheToo) {
  auto region = SealedRegion(64 * 32, 0x5A);
  NativeHandle handle{region->fd(), 64 * 32, 0};
  uint8_t* first = nullptr;
  for (int call = 0; call < 3; ++call) {
    std::shared_ptr<IImageBuffer> buffer;
    ASSERT_EQ(
        KREL_CreateImageBufferFromHandle(handle, 64, 32, 64, static_cast<int32_t>(PixelFormat::GRAY8), 0, 0, buffer),
        BUFFER_OK);
    if (first == nullptr) first = buffer->Data();
    EXPECT_EQ(buffer->Data(), first);
    EXPECT_EQ(buffer->Data()[64 * 32 - 1], 0x5A);
  }
  EXPECT_EQ(CountMappings(kMapName), 1);
}

TEST_F(MappingCacheTest, AnotherRegionOfTheSameSizeIsNotConfused) {
  auto a = SealedRegion(256 * 1024, 0xA1);
  auto b = SealedRegion(256 * 1024, 0xB2);
  for (int call = 0; call < 10; ++call) {
    auto bufferA = Tensor(*a);
    auto bufferB = Tensor(*b);
    ASSERT_TRUE(bufferA && bufferB);
    EXPECT_NE(bufferA->Data(), bufferB->Data());
    EXPECT_EQ(At(bufferA, 12345), 0xA1);
    EXPECT_EQ(At(bufferB, 12345), 0xB2);
  }
  EXPECT_EQ(Stats().entries, 2u);
  EXPECT_EQ(CountMappings(kMapName), 2);

  // A region closed and replaced by a new one of the same size (the inode
  // differs) is a new entry with the new bytes.
  a.reset();
  auto c = SealedRegion(256 * 1024, 0xC3);
  auto bufferC = Tensor(*c);
  ASSERT_TRUE(bufferC);
  EXPECT_EQ(At(bufferC, 12345), 0xC3);
  EXPECT_EQ(Stats().entries, 3u);
}

TEST_F(MappingCacheTest, AnotherLengthOrOwnerIsAnotherEntry) {
  auto region = SealedRegion(2 * kMiB, 0x33);
  auto whole = Tensor(*region);
  auto half = Tensor(*region, kMiB);
  ASSERT_TRUE(whole && half);
  EXPECT_EQ(whole->ByteSize(), 2 * kMiB);
  EXPECT_EQ(half->ByteSize(), kMiB);
  EXPECT_EQ(Stats().entries, 2u);
  EXPECT_EQ(Stats().bytes, 3 * kMiB);

  KREL_SetMappingOwner(kOwner + 1);
  auto other = Tensor(*region);
  ASSERT_TRUE(other);
  EXPECT_NE(other->Data(), whole->Data());
  EXPECT_EQ(Stats().entries, 3u);
  // Dropping one owner leaves the other's entries alone.
  KREL_DropOwnerMappings(kOwner);
  EXPECT_EQ(Stats().entries, 1u);
  auto again = Tensor(*region);
  EXPECT_EQ(again->Data(), other->Data());
}

TEST_F(MappingCacheTest, RegionsThatCanChangeSizeAreNeverKept) {
  const KREL_MappingCacheStats before = Stats();
  // Unsealed: grown and rewritten between calls, then shrunk below the claim.
  {
    MemfdRegion region(kMiB, kName);
    region.Write(std::vector<uint8_t>(kMiB, 0x01));
    {
      auto buffer = Tensor(region);
      ASSERT_TRUE(buffer);
      EXPECT_EQ(At(buffer, 100), 0x01);
    }
    EXPECT_EQ(CountMappings(kMapName), 0);
    ASSERT_EQ(ftruncate(region.fd(), 0), 0);
    ASSERT_EQ(ftruncate(region.fd(), 2 * kMiB), 0);
    region.Write(std::vector<uint8_t>(2 * kMiB, 0x02));
    {
      auto buffer = Tensor(region, kMiB);
      ASSERT_TRUE(buffer);
      EXPECT_EQ(At(buffer, 100), 0x02);
      EXPECT_EQ(At(buffer, kMiB - 1), 0x02);
    }
    ASSERT_EQ(ftruncate(region.fd(), kMiB / 2), 0);
    LogCapture log;
    EXPECT_FALSE(Tensor(region, kMiB, BUFFER_REGION_TOO_SMALL));
  }
  // Sealed against shrinking only: it may still grow, and is not kept either.
  {
    MemfdRegion region(kMiB, kName);
    Seal(region, F_SEAL_SHRINK);
    auto buffer = Tensor(region);
    ASSERT_TRUE(buffer);
  }
  EXPECT_EQ(Stats().entries, 0u);
  EXPECT_EQ(Stats().hits, before.hits);
  EXPECT_EQ(Stats().misses, before.misses);
  EXPECT_EQ(CountMappings(kMapName), 0);
}

TEST_F(MappingCacheTest, UnsealedRegionsStayUnderTheShrinkGuard) {
  constexpr size_t kSize = 64 * 4096;
  MemfdRegion region(kSize, kName);
  region.Write(std::vector<uint8_t>(kSize, 0x7F));
  {
    auto buffer = Tensor(region);
    ASSERT_TRUE(buffer);
    EXPECT_EQ(KREL_IsGuardedAddress(buffer->Data()), 1);
    const uint64_t mark = KREL_RegionFaultMark();
    ASSERT_EQ(ftruncate(region.fd(), 0), 0);
    EXPECT_EQ(At(buffer, kSize - 1), 0);  // zero pages, no SIGBUS
    EXPECT_EQ(KREL_RegionFaultedSince(region.fd(), mark), 1);
  }
  // Grown again: the next call maps afresh and reads the new bytes, not the
  // zero pages of the faulted mapping.
  ASSERT_EQ(ftruncate(region.fd(), kSize), 0);
  region.Write(std::vector<uint8_t>(kSize, 0x42));
  auto buffer = Tensor(region);
  ASSERT_TRUE(buffer);
  EXPECT_EQ(At(buffer, kSize - 1), 0x42);
  EXPECT_EQ(Stats().entries, 0u);

  // A kept mapping of a sealed region is not guarded: it can never fault.
  auto sealed = SealedRegion(kSize, 0x01);
  auto kept = Tensor(*sealed);
  ASSERT_TRUE(kept);
  EXPECT_EQ(KREL_IsGuardedAddress(kept->Data()), 0);
}

TEST_F(MappingCacheTest, NothingIsKeptWithoutAnOwner) {
  KREL_SetMappingOwner(0);
  const KREL_MappingCacheStats before = Stats();
  auto region = SealedRegion(kMiB, 0x21);
  {
    auto buffer = Tensor(*region);
    ASSERT_TRUE(buffer);
  }
  EXPECT_EQ(CountMappings(kMapName), 0);
  auto again = Tensor(*region);
  ASSERT_TRUE(again);
  EXPECT_EQ(Stats().entries, 0u);
  EXPECT_EQ(Stats().misses, before.misses);
  EXPECT_EQ(Stats().hits, before.hits);
}

TEST_F(MappingCacheTest, WriteSealedRegionsAreRefusedAsBefore) {
  MemfdRegion region(4096, kName);
  Seal(region, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE);
  LogCapture log;
  EXPECT_FALSE(Tensor(region, 0, BUFFER_MAP_FAILED));
  EXPECT_EQ(Stats().entries, 0u);
}

TEST_F(MappingCacheTest, DroppedEntriesGoWhenTheirLastBufferGoes) {
  auto region = SealedRegion(kMiB, 0x44);
  auto held = Tensor(*region);
  ASSERT_TRUE(held);
  KREL_DropOwnerMappings(kOwner);
  EXPECT_EQ(Stats().entries, 0u);
  EXPECT_EQ(Stats().bytes, 0u);
  // A buffer still alive keeps its mapping.
  EXPECT_EQ(CountMappings(kMapName), 1);
  EXPECT_EQ(At(held, kMiB - 1), 0x44);
  held.reset();
  EXPECT_EQ(CountMappings(kMapName), 0);
  // The next call maps afresh.
  auto next = Tensor(*region);
  EXPECT_EQ(Stats().entries, 1u);
}

TEST_F(MappingCacheTest, TheByteBoundEvictsTheLeastRecentlyUsed) {
  KREL_SetMappingCacheBytes(3 * kMiB);
  std::vector<std::unique_ptr<MemfdRegion>> regions;
  for (int i = 0; i < 5; ++i) regions.push_back(SealedRegion(kMiB, static_cast<uint8_t>(i + 1)));
  const uint64_t evictionsBefore = Stats().evictions;
  for (int i = 0; i < 5; ++i) {
    auto buffer = Tensor(*regions[i]);
    ASSERT_TRUE(buffer);
    EXPECT_EQ(At(buffer, 7), i + 1);
    EXPECT_LE(Stats().bytes, 3 * kMiB);
  }
  EXPECT_EQ(Stats().entries, 3u);
  EXPECT_EQ(Stats().evictions, evictionsBefore + 2);
  EXPECT_EQ(CountMappings(kMapName), 3);
  // Region 4 was used last but one: a hit. Region 0 was evicted: a miss.
  uint64_t hits = Stats().hits;
  Tensor(*regions[3]);
  EXPECT_EQ(Stats().hits, hits + 1);
  const uint64_t misses = Stats().misses;
  Tensor(*regions[0]);
  EXPECT_EQ(Stats().misses, misses + 1);
  EXPECT_EQ(Stats().entries, 3u);

  // A region longer than the bound is mapped for its call only.
  auto big = SealedRegion(4 * kMiB, 0x99);
  {
    auto buffer = Tensor(*big);
    ASSERT_TRUE(buffer);
    EXPECT_EQ(At(buffer, 4 * kMiB - 1), 0x99);
  }
  EXPECT_EQ(Stats().entries, 3u);
  EXPECT_EQ(CountMappings(kMapName), 3);

  // A lower bound evicts at once; 0 turns the cache off.
  KREL_SetMappingCacheBytes(kMiB);
  EXPECT_EQ(Stats().entries, 1u);
  EXPECT_EQ(CountMappings(kMapName), 1);
  KREL_SetMappingCacheBytes(0);
  EXPECT_EQ(Stats().entries, 0u);
  EXPECT_EQ(CountMappings(kMapName), 0);
  Tensor(*regions[1]);
  EXPECT_EQ(Stats().entries, 0u);
  EXPECT_EQ(CountMappings(kMapName), 0);
}

TEST_F(MappingCacheTest, LeavesNoDescriptorAndNoMappingBehind) {
  KREL_SetMappingCacheBytes(4 * kMiB);
  auto calls = [](int rounds) {
    std::vector<std::unique_ptr<MemfdRegion>> regions;
    for (int i = 0; i < 8; ++i) regions.push_back(SealedRegion(kMiB, static_cast<uint8_t>(i)));
    for (int round = 0; round < rounds; ++round) {
      for (int i = 0; i < 8; i += 1 + round % 3) {
        auto buffer = Tensor(*regions[i]);
        ASSERT_TRUE(buffer);
        ASSERT_EQ(At(buffer, 3), i);
      }
      // Now and then a region is replaced by a new one, as a client that
      // does not keep its buffers does.
      if (round % 5 == 0) regions[round % 8] = SealedRegion(kMiB, static_cast<uint8_t>(round % 8));
    }
    EXPECT_LE(CountMappings(kMapName), 4);
  };
  // A first pass, so that the allocator's own mappings (a sanitizer's, say)
  // exist before the count is taken.
  calls(10);
  KREL_DropOwnerMappings(kOwner);
  const int fds = CountOpenFds();
  const int maps = CountAllMappings();
  calls(50);
  // The regions are closed, but kept mappings hold them until dropped.
  KREL_DropOwnerMappings(kOwner);
  EXPECT_EQ(CountOpenFds(), fds);
  EXPECT_EQ(CountAllMappings(), maps);
  EXPECT_EQ(CountMappings(kMapName), 0);
}

TEST_F(MappingCacheTest, ManyThreadsOfOneOwnerShareOneEntry) {
  auto region = SealedRegion(kMiB, 0x66);
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      KREL_SetMappingOwner(t % 2 == 0 ? kOwner : kOwner + 1);
      for (int i = 0; i < 500; ++i) {
        auto buffer = Tensor(*region);
        if (!buffer || At(buffer, static_cast<size_t>(i) * 997 % kMiB) != 0x66) ++wrong;
        if (t == 0 && i % 100 == 99) KREL_DropOwnerMappings(kOwner + 1);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_LE(Stats().entries, 2u);
  EXPECT_LE(CountMappings(kMapName), 2);
}

// Run alone, in a child process of the test below: checks the bound the
// environment gave (KREL_TEST_EXPECT_BOUND), before anything else touches
// the cache.
TEST(MappingCacheBoundTest, BoundInForce) {
  const char* expected = std::getenv("KREL_TEST_EXPECT_BOUND");
  if (expected == nullptr) GTEST_SKIP() << "run by BoundComesFromTheEnvironment";
  EXPECT_EQ(Stats().bound, std::strtoull(expected, nullptr, 10));
}

int RunChild(const std::string& bound, const std::string& expected) {
  std::vector<std::string> env = {"KREL_MAPPING_CACHE_BYTES=" + bound, "KREL_TEST_EXPECT_BOUND=" + expected};
  std::vector<char*> envp;
  for (std::string& entry : env) envp.push_back(entry.data());
  for (char** entry = environ; *entry != nullptr; ++entry) {
    if (std::strncmp(*entry, "KREL_MAPPING_CACHE_BYTES=", 25) != 0) envp.push_back(*entry);
  }
  envp.push_back(nullptr);
  std::string self = "/proc/self/exe";
  std::string filter = "--gtest_filter=MappingCacheBoundTest.BoundInForce";
  char* argv[] = {self.data(), filter.data(), nullptr};
  pid_t pid = -1;
  if (posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv, envp.data()) != 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(MappingCacheBoundTest, BoundComesFromTheEnvironment) {
  EXPECT_EQ(RunChild("12345678", "12345678"), 0);
  EXPECT_EQ(RunChild("0", "0"), 0);
  // Not a byte count: ignored, the default stands.
  EXPECT_EQ(RunChild("64M", std::to_string(kDefaultMappingCacheBytes)), 0);
  EXPECT_EQ(RunChild("", std::to_string(kDefaultMappingCacheBytes)), 0);
}

}  // namespace
}  // namespace krel
