// The shared-memory allocator on real memfd regions, and its mappings owned
// by krel::MemoryMapping.
#include "krel/protocol/ashmem_allocator.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "gtest/gtest.h"
#include "krel/platform/memory_mapping.h"
#include "krel/platform/unique_fd.h"
#include "krel/test/log_capture.h"
#include "krel/test/os_probe.h"

namespace krel {
namespace {

// Tests compare counts for this name before and after a step, so mappings that already exist do
// not disturb the result.
const char kRegionName[] = "memfd:ashmem";

// Gives -1 when fstat fails, so a bad descriptor cannot pass for an empty region, whose size is 0.
off_t RegionSize(int fd) {
  struct stat status {};
  return fstat(fd, &status) == 0 ? status.st_size : -1;
}

TEST(AshmemAllocator, CreatesANamedZeroFilledRegionOfTheGivenSize) {
  test::LogCapture logs;
  UniqueFd fd(AshmemAllocator::CreateFd(5000));
  ASSERT_TRUE(fd.valid());
  EXPECT_EQ(RegionSize(fd.get()), 5000);
  EXPECT_EQ(test::ReadWholeFd(fd.get()), std::vector<uint8_t>(5000, 0));

  char link[256] = {};
  // readlink writes no terminating null; the zeroed buffer and the byte held back keep the result
  // a valid string.
  ASSERT_GT(readlink(("/proc/self/fd/" + std::to_string(fd.get())).c_str(), link, sizeof(link) - 1), 0);
  // The kernel appends " (deleted)" to a memfd's link target, so only the start is compared; rfind
  // from position 0 can match nowhere else.
  EXPECT_EQ(std::string(link).rfind("/memfd:ashmem", 0), 0u) << link;
  // Never survives an exec, and sealing stays allowed (no seal applied).
  EXPECT_EQ(fcntl(fd.get(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
  // A memfd created without MFD_ALLOW_SEALING would report F_SEAL_SEAL here, so 0 shows both that
  // sealing is allowed and that no seal is set.
  EXPECT_EQ(fcntl(fd.get(), F_GET_SEALS), 0);
  EXPECT_TRUE(logs.Lines().empty());
}

TEST(AshmemAllocator, EmptyRegionIsValidButCannotBeMapped) {
  UniqueFd fd(AshmemAllocator::CreateFd(0));
  ASSERT_TRUE(fd.valid());
  EXPECT_EQ(RegionSize(fd.get()), 0);
  // mmap refuses a length of zero, so null is expected although the descriptor is good.
  EXPECT_EQ(AshmemAllocator::Mmap(fd.get(), 0), nullptr);
}

TEST(AshmemAllocator, LargestSizeIsWidenedWithoutSign) {
  UniqueFd fd(AshmemAllocator::CreateFd(0xFFFFFFFFu));  // sparse: nothing is touched
  ASSERT_TRUE(fd.valid());
  // The size must stay 4294967295. Passed through a signed 32-bit type it would become -1, which
  // is also what RegionSize returns on failure.
  EXPECT_EQ(RegionSize(fd.get()), static_cast<off_t>(0xFFFFFFFFu));
}

TEST(AshmemAllocator, TwoMappingsOfOneRegionSeeEachOthersWrites) {
  UniqueFd fd(AshmemAllocator::CreateFd(4096));
  ASSERT_TRUE(fd.valid());
  const int mappingsBefore = test::CountMappings(kRegionName);
  MemoryMapping first = MemoryMapping::Adopt(AshmemAllocator::Mmap(fd.get(), 4096), 4096);
  MemoryMapping second = MemoryMapping::Adopt(AshmemAllocator::Mmap(fd.get(), 4096), 4096);
  ASSERT_TRUE(first.valid());
  ASSERT_TRUE(second.valid());
  // Two distinct addresses are needed for the checks below to mean anything: at a single address,
  // each write would trivially be visible.
  EXPECT_NE(first.data(), second.data());
  EXPECT_EQ(test::CountMappings(kRegionName), mappingsBefore + 2);

  std::memcpy(first.data(), "hello", 5);
  EXPECT_EQ(std::memcmp(second.data(), "hello", 5), 0);
  // 4095 is the last byte of the 4096, so sharing is checked at both ends of the region and in
  // both directions.
  second.data()[4095] = 'z';
  EXPECT_EQ(first.data()[4095], 'z');
  // ... and the region itself holds the bytes, as the peer process sees them.
  char byte = 0;
  ASSERT_EQ(pread(fd.get(), &byte, 1, 4095), 1);
  EXPECT_EQ(byte, 'z');

  first.reset();
  second.reset();
  EXPECT_EQ(test::CountMappings(kRegionName), mappingsBefore);
  EXPECT_TRUE(test::IsFdOpen(fd.get())) << "Mmap does not take the descriptor over";
}

TEST(AshmemAllocator, DescriptorsThatCannotBeMappedGiveNull) {
  EXPECT_EQ(AshmemAllocator::Mmap(-1, 4096), nullptr);
  int pipeFds[2];
  ASSERT_EQ(pipe(pipeFds), 0);
  // The owners close both ends when the test exits, including an early exit from a failed
  // assertion.
  UniqueFd readEnd(pipeFds[0]), writeEnd(pipeFds[1]);
  EXPECT_EQ(AshmemAllocator::Mmap(readEnd.get(), 4096), nullptr);
  EXPECT_EQ(AshmemAllocator::Mmap(writeEnd.get(), 4096), nullptr);
  int socketFds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, socketFds), 0);
  UniqueFd a(socketFds[0]), b(socketFds[1]);
  EXPECT_EQ(AshmemAllocator::Mmap(a.get(), 4096), nullptr);
}

TEST(AshmemAllocator, NullAndNegativeArgumentsDoNothing) {
  const int fdsBefore = test::CountOpenFds();
  AshmemAllocator::Unmap(nullptr, 4096);
  AshmemAllocator::DestroyFd(-1);
  AshmemAllocator::DestroyFd(-100);
  EXPECT_EQ(test::CountOpenFds(), fdsBefore);
}

TEST(AshmemAllocator, DestroyFdClosesDescriptorZeroLikeAnyOther) {
  // Park the real standard input, put a region at 0, and restore afterwards.
  UniqueFd savedStdin(fcntl(0, F_DUPFD_CLOEXEC, 3));
  UniqueFd region(AshmemAllocator::CreateFd(8));
  ASSERT_TRUE(region.valid());
  // Descriptor 0 becomes a second reference to the region, so DestroyFd(0) closes only that one
  // and `region` still owns its own.
  ASSERT_EQ(dup2(region.get(), 0), 0);
  AshmemAllocator::DestroyFd(0);
  // An EXPECT rather than an ASSERT: a failure must not skip restoring standard input below.
  EXPECT_FALSE(test::IsFdOpen(0));
  if (savedStdin.valid()) dup2(savedStdin.get(), 0);
}

TEST(AshmemAllocator, AdoptedMappingMovesAndReleasesOwnership) {
  UniqueFd fd(AshmemAllocator::CreateFd(4096));
  ASSERT_TRUE(fd.valid());
  const int mappingsBefore = test::CountMappings(kRegionName);
  // Declared outside the inner block so that it outlives `original`, whose destructor must then
  // leave the mapping alone.
  MemoryMapping moved;
  {
    MemoryMapping original = MemoryMapping::Adopt(AshmemAllocator::Mmap(fd.get(), 4096), 4096);
    ASSERT_TRUE(original.valid());
    moved = std::move(original);
    EXPECT_FALSE(original.valid());  // NOLINT(bugprone-use-after-move): a moved-from mapping is empty
    EXPECT_EQ(original.size(), 0u);
  }
  EXPECT_EQ(test::CountMappings(kRegionName), mappingsBefore + 1) << "the move kept the mapping alive";
  EXPECT_EQ(moved.size(), 4096u);
  // From here the test owns the address and must unmap it itself with the same length; the reset
  // below has nothing left to unmap.
  void* raw = moved.release();
  EXPECT_FALSE(moved.valid());
  moved.reset();
  EXPECT_EQ(test::CountMappings(kRegionName), mappingsBefore + 1) << "released: no longer unmapped by the owner";
  AshmemAllocator::Unmap(raw, 4096);
  EXPECT_EQ(test::CountMappings(kRegionName), mappingsBefore);
}

}  // namespace
}  // namespace krel
