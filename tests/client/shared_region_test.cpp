// SharedRegion against the real kernel: sizes, seals, mappings, descriptors.
#include "krel/client/shared_region.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "krel/test/os_probe.h"

namespace krel {
namespace client {
namespace {

// Linux lists a memfd mapping under "/memfd:" plus its name, so this matches the regions created
// below as "region-test".
constexpr char kMapName[] = "memfd:region-test";

TEST(SharedRegionTest, CreatesZeroFilledSealedMappedRegionsOfTheExactSize) {
  // The sizes sit below, on and far above a 4096-byte page; a length rounded up to whole pages
  // would fail for 1 and 4095.
  for (size_t size : {size_t{1}, size_t{4095}, size_t{4096}, size_t{3 << 20}}) {
    SCOPED_TRACE(size);
    StatusOr<SharedRegion> created = SharedRegion::Create(size, "region-test");
    ASSERT_TRUE(created.ok()) << created.status().ToString();
    const SharedRegion& region = created.value();
    ASSERT_TRUE(region.IsValid());
    EXPECT_EQ(region.Size(), size);
    EXPECT_EQ(test::ReadWholeFd(region.Fd()).size(), size);
    // 997 is prime, so the samples fall at shifting offsets within the pages; the 3 MiB region
    // gets 3156 of them, the one-byte region just byte 0.
    for (size_t i = 0; i < size; i += 997) EXPECT_EQ(region.Data()[i], 0);
    // Equality, not a mask: a write seal would fail here too, and the region has to stay writable.
    EXPECT_EQ(fcntl(region.Fd(), F_GET_SEALS), F_SEAL_SHRINK | F_SEAL_GROW);
    EXPECT_EQ(fcntl(region.Fd(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
    rpc::RpcHandle handle = region.Handle();
    EXPECT_EQ(handle.fd, region.Fd());
    EXPECT_EQ(handle.size, size);
  }
}

TEST(SharedRegionTest, SealsRefuseEveryChangeOfSize) {
  StatusOr<SharedRegion> created = SharedRegion::Create(8192, "region-test");
  ASSERT_TRUE(created.ok());
  const int fd = created.value().Fd();
  struct Attempt {
    const char* what;
    int result;
  };
  const char byte = 'x';
  // The calls run in order while the array is initialised, all on the same descriptor, and the
  // results are checked afterwards. Each one aims at a length other than 8192; the pwrite starts
  // at offset 8192, the first byte outside.
  const Attempt attempts[] = {
      {"shrink", ftruncate(fd, 4096)},
      {"shrink to zero", ftruncate(fd, 0)},
      {"grow", ftruncate(fd, 16384)},
      {"write past the end", static_cast<int>(pwrite(fd, &byte, 1, 8192))},
      {"fallocate past the end", fallocate(fd, 0, 8192, 4096)},
  };
  for (const Attempt& attempt : attempts) {
    EXPECT_EQ(attempt.result, -1) << attempt.what;
  }
  EXPECT_EQ(test::ReadWholeFd(fd).size(), 8192u);
  // The seals cannot be lifted, and writes inside the region still work.
  EXPECT_EQ(fcntl(fd, F_GET_SEALS) & (F_SEAL_SHRINK | F_SEAL_GROW), F_SEAL_SHRINK | F_SEAL_GROW);
  // Written through the descriptor and read back through the mapping, which shows that the two
  // share pages.
  EXPECT_EQ(pwrite(fd, &byte, 1, 100), 1);
  EXPECT_EQ(created.value().Data()[100], 'x');
}

TEST(SharedRegionTest, WritesThroughTheMappingReachEveryOtherMapping) {
  StatusOr<SharedRegion> created = SharedRegion::Create(64, "region-test");
  ASSERT_TRUE(created.ok());
  std::memcpy(created.value().Data(), "engine", 6);
  // A second MAP_SHARED mapping of the same descriptor plays the part of another process that
  // received it.
  void* other = mmap(nullptr, 64, PROT_READ, MAP_SHARED, created.value().Fd(), 0);
  ASSERT_NE(other, MAP_FAILED);
  EXPECT_EQ(std::memcmp(other, "engine", 6), 0);
  munmap(other, 64);
}

TEST(SharedRegionTest, RefusesSizesNoHandleCanDescribe) {
  const int fdsBefore = test::CountOpenFds();
  // The two values lie just outside the accepted range, 1 to kMaxSize. The descriptor count around
  // the loop shows that a refusal leaves nothing open.
  for (size_t size : {size_t{0}, SharedRegion::kMaxSize + 1}) {
    StatusOr<SharedRegion> created = SharedRegion::Create(size);
    ASSERT_FALSE(created.ok()) << size;
    EXPECT_EQ(created.status().code(), StatusCode::kInvalidArgument);
  }
  EXPECT_EQ(test::CountOpenFds(), fdsBefore);
}

// Follows one descriptor from created through first and second to third. The counts taken before
// the block are the baseline for leaks.
TEST(SharedRegionTest, MovesOwnershipAndReleasesDescriptorAndMappingOnce) {
  const int fdsBefore = test::CountOpenFds();
  const int mapsBefore = test::CountMappings(kMapName);
  int fd = -1;
  {
    StatusOr<SharedRegion> created = SharedRegion::Create(4096, "region-test");
    ASSERT_TRUE(created.ok());
    SharedRegion first = std::move(created).value();
    fd = first.Fd();
    SharedRegion second(std::move(first));
    EXPECT_FALSE(first.IsValid());  // NOLINT(bugprone-use-after-move): moved-from state is part of the contract
    EXPECT_EQ(first.Fd(), -1);
    EXPECT_EQ(first.Data(), nullptr);
    EXPECT_EQ(second.Fd(), fd);

    StatusOr<SharedRegion> other = SharedRegion::Create(4096, "region-test");
    ASSERT_TRUE(other.ok());
    const int otherFd = other.value().Fd();
    SharedRegion third = std::move(other).value();
    third = std::move(second);  // releases the other region at once
    EXPECT_FALSE(test::IsFdOpen(otherFd));
    EXPECT_EQ(third.Fd(), fd);
    // Five objects are alive here, but the moved-from ones hold nothing: only the mapping now
    // owned by third remains, as the one it held before is gone.
    EXPECT_EQ(test::CountMappings(kMapName), mapsBefore + 1);
  }
  // Leaving the block destroyed third, the last owner, so the descriptor and the mapping are both
  // back at the baseline.
  EXPECT_FALSE(test::IsFdOpen(fd));
  EXPECT_EQ(test::CountOpenFds(), fdsBefore);
  EXPECT_EQ(test::CountMappings(kMapName), mapsBefore);
}

}  // namespace
}  // namespace client
}  // namespace krel
