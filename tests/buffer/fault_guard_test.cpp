// The buffer library's fault guard over real memfd regions, real ftruncate
// and real SIGBUS: a guarded buffer whose region shrinks reads zeros and the
// fault is reported for that region only; a sealed region is not guarded; a
// SIGBUS the guard does not own still has its old effect (in child
// processes); mapping and unmapping race with faults cleanly.
#include "krel/buffer/fault_guard.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "krel/buffer/buffer_factory.h"
#include "krel/test/child_process.h"
#include "krel/test/os_probe.h"

namespace krel {
namespace {

using test::CountMappings;
using test::CountOpenFds;
using test::MemfdRegion;

constexpr int32_t kSide = 256;  // a 256x256 GRAY8 image: 64 KiB, 16 pages
constexpr size_t kImageBytes = static_cast<size_t>(kSide) * kSide;

std::shared_ptr<IImageBuffer> MapImage(int fd, size_t size) {
  NativeHandle handle{fd, static_cast<int32_t>(size), 0};
  std::shared_ptr<IImageBuffer> buffer;
  EXPECT_EQ(KREL_CreateImageBufferFromHandle(handle, kSide, kSide, kSide, static_cast<int32_t>(PixelFormat::GRAY8), 0,
                                             0, buffer),
            BUFFER_OK);
  return buffer;
}

std::shared_ptr<INeuralNetworkBuffer> MapTensor(int fd, size_t size) {
  NativeHandle handle{fd, static_cast<int32_t>(size), 0};
  std::shared_ptr<INeuralNetworkBuffer> buffer;
  EXPECT_EQ(KREL_CreateNeuralNetworkBufferFromHandle(handle, {1, 1, 1, static_cast<int32_t>(size)},
                                                     static_cast<int32_t>(ElementType::UINT8), buffer),
            BUFFER_OK);
  return buffer;
}

void Fill(MemfdRegion& region, uint8_t value) { region.Write(std::vector<uint8_t>(region.size(), value)); }

uint8_t ReadByte(const void* data, size_t at) { return static_cast<const volatile uint8_t*>(data)[at]; }

void Seal(int fd, int seals) { ASSERT_EQ(fcntl(fd, F_ADD_SEALS, seals), 0); }

std::string ChildPath() { return FAULT_GUARD_CHILD; }

TEST(FaultGuardTest, ShrunkImageReadsZerosAndTheFaultIsReported) {
  MemfdRegion region(kImageBytes, "ashmem");
  Fill(region, 0x5A);
  const int mappingsBefore = CountMappings("memfd:ashmem");
  std::shared_ptr<IImageBuffer> buffer = MapImage(region.fd(), region.size());
  ASSERT_TRUE(buffer);
  EXPECT_EQ(KREL_IsGuardedAddress(buffer->Data()), 1);
  EXPECT_EQ(KREL_IsGuardedAddress(buffer->Data() + kImageBytes - 1), 1);
  ASSERT_EQ(ReadByte(buffer->Data(), 100), 0x5A);

  const uint64_t mark = KREL_RegionFaultMark();
  EXPECT_EQ(KREL_RegionFaultedSince(region.fd(), mark), 0);
  ASSERT_EQ(ftruncate(region.fd(), 0), 0);
  // Past the new end (every byte is): the access faults, the guard answers
  // with zero pages, and the whole mapping reads zeros from then on.
  EXPECT_EQ(ReadByte(buffer->Data(), kImageBytes - 1), 0);
  EXPECT_EQ(ReadByte(buffer->Data(), 100), 0);
  buffer->Data()[200] = 0x77;  // writes land in private pages, not in the region
  EXPECT_EQ(ReadByte(buffer->Data(), 200), 0x77);
  EXPECT_EQ(KREL_RegionFaultMark(), mark + 1);
  EXPECT_EQ(KREL_RegionFaultedSince(region.fd(), mark), 1);
  EXPECT_EQ(KREL_RegionFaultedSince(region.fd(), mark + 1), 0);  // a later call saw nothing
  struct stat info;
  ASSERT_EQ(fstat(region.fd(), &info), 0);
  EXPECT_EQ(info.st_size, 0);  // the client's region is left as the client made it

  const uint8_t* data = buffer->Data();
  buffer.reset();
  EXPECT_EQ(KREL_IsGuardedAddress(data), 0);
  EXPECT_EQ(CountMappings("memfd:ashmem"), mappingsBefore);
}

TEST(FaultGuardTest, ShrinkToAPartialPageZerosTheWholeTensor) {
  const long page = sysconf(_SC_PAGESIZE);
  MemfdRegion region(static_cast<size_t>(8 * page), "ashmem");
  Fill(region, 0x33);
  std::shared_ptr<INeuralNetworkBuffer> buffer = MapTensor(region.fd(), region.size());
  ASSERT_TRUE(buffer);
  const uint64_t mark = KREL_RegionFaultMark();
  // The first page and a half stay in the file; the read past them faults.
  ASSERT_EQ(ftruncate(region.fd(), page + page / 2), 0);
  EXPECT_EQ(ReadByte(buffer->Data(), 10), 0x33);
  EXPECT_EQ(ReadByte(buffer->Data(), static_cast<size_t>(5 * page)), 0);
  EXPECT_EQ(ReadByte(buffer->Data(), 10), 0);  // the whole mapping was replaced
  EXPECT_EQ(KREL_RegionFaultedSince(region.fd(), mark), 1);
  // Through another descriptor of the same region: the identity is the file's.
  const int other = dup(region.fd());
  ASSERT_GE(other, 0);
  EXPECT_EQ(KREL_RegionFaultedSince(other, mark), 1);
  close(other);
  EXPECT_EQ(KREL_RegionFaultedSince(-1, mark), -1);
}

TEST(FaultGuardTest, RegionsSealedAgainstShrinkingAreNotGuarded) {
  MemfdRegion sealed(kImageBytes, "ashmem");
  Seal(sealed.fd(), F_SEAL_SHRINK | F_SEAL_GROW);
  std::shared_ptr<IImageBuffer> image = MapImage(sealed.fd(), sealed.size());
  ASSERT_TRUE(image);
  EXPECT_EQ(KREL_IsGuardedAddress(image->Data()), 0);
  std::shared_ptr<INeuralNetworkBuffer> tensor = MapTensor(sealed.fd(), sealed.size());
  ASSERT_TRUE(tensor);
  EXPECT_EQ(KREL_IsGuardedAddress(tensor->Data()), 0);
  EXPECT_NE(ftruncate(sealed.fd(), 0), 0);  // what makes the guard needless

  // Sealed against growing only, a region can still shrink: guarded.
  MemfdRegion growSealed(kImageBytes, "ashmem");
  Seal(growSealed.fd(), F_SEAL_GROW);
  std::shared_ptr<IImageBuffer> guarded = MapImage(growSealed.fd(), growSealed.size());
  ASSERT_TRUE(guarded);
  EXPECT_EQ(KREL_IsGuardedAddress(guarded->Data()), 1);
}

TEST(FaultGuardTest, TwoRegionsAreCountedSeparately) {
  MemfdRegion first(kImageBytes, "ashmem");
  MemfdRegion second(kImageBytes, "ashmem");
  MemfdRegion untouched(kImageBytes, "ashmem");
  std::shared_ptr<IImageBuffer> a = MapImage(first.fd(), first.size());
  std::shared_ptr<IImageBuffer> b = MapImage(second.fd(), second.size());
  std::shared_ptr<IImageBuffer> c = MapImage(untouched.fd(), untouched.size());
  ASSERT_TRUE(a && b && c);
  ASSERT_EQ(ftruncate(first.fd(), 0), 0);
  ASSERT_EQ(ftruncate(second.fd(), 0), 0);

  const uint64_t beforeA = KREL_RegionFaultMark();
  EXPECT_EQ(ReadByte(a->Data(), 1000), 0);
  EXPECT_EQ(KREL_RegionFaultedSince(first.fd(), beforeA), 1);
  EXPECT_EQ(KREL_RegionFaultedSince(second.fd(), beforeA), 0);

  const uint64_t beforeB = KREL_RegionFaultMark();
  EXPECT_EQ(ReadByte(b->Data(), 1000), 0);
  EXPECT_EQ(KREL_RegionFaultedSince(second.fd(), beforeB), 1);
  EXPECT_EQ(KREL_RegionFaultedSince(first.fd(), beforeB), 0);  // A's fault came before this mark
  EXPECT_EQ(KREL_RegionFaultedSince(first.fd(), beforeA), 1);
  EXPECT_EQ(KREL_RegionFaultedSince(untouched.fd(), beforeA), 0);
  EXPECT_EQ(KREL_RegionFaultMark(), beforeA + 2);
  // A second read of a replaced mapping is no new fault.
  EXPECT_EQ(ReadByte(a->Data(), 5000), 0);
  EXPECT_EQ(KREL_RegionFaultMark(), beforeA + 2);
}

TEST(FaultGuardTest, ThreadsFaultingOneMappingAtOnceAllReadZeros) {
  MemfdRegion region(kImageBytes * 16, "ashmem");  // 1 MiB
  Fill(region, 0x11);
  std::shared_ptr<INeuralNetworkBuffer> buffer = MapTensor(region.fd(), region.size());
  ASSERT_TRUE(buffer);
  const uint64_t mark = KREL_RegionFaultMark();
  std::atomic<bool> go{false};
  std::atomic<int> nonZero{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&, t] {
      while (!go.load()) std::this_thread::yield();
      for (size_t at = static_cast<size_t>(t) * 4096; at < region.size(); at += 4 * 4096) {
        if (ReadByte(buffer->Data(), at) != 0) ++nonZero;
      }
    });
  }
  ASSERT_EQ(ftruncate(region.fd(), 0), 0);
  go = true;
  for (std::thread& reader : readers) reader.join();
  EXPECT_EQ(nonZero.load(), 0);
  EXPECT_EQ(KREL_RegionFaultMark(), mark + 1);  // one mapping, one replacement
  EXPECT_EQ(KREL_RegionFaultedSince(region.fd(), mark), 1);
}

TEST(FaultGuardTest, MappingAndUnmappingRaceFaultsCleanly) {
  const int fdsBefore = CountOpenFds();
  const int mappingsBefore = CountMappings("memfd:ashmem");
  std::atomic<bool> stop{false};
  std::atomic<int> wrongBytes{0};
  std::atomic<int> mapped{0};
  // Mappers: buffers over regions that never shrink come and go, reusing the
  // guard's slots; each must keep reading its own bytes.
  std::vector<std::thread> mappers;
  for (int t = 0; t < 3; ++t) {
    mappers.emplace_back([&, t] {
      MemfdRegion region(kImageBytes, "ashmem");
      const uint8_t value = static_cast<uint8_t>(0x40 + t);
      Fill(region, value);
      while (!stop.load()) {
        std::shared_ptr<IImageBuffer> buffer = MapImage(region.fd(), region.size());
        if (!buffer) {
          ++wrongBytes;
          return;
        }
        for (size_t at = 0; at < kImageBytes; at += 4096) {
          if (ReadByte(buffer->Data(), at) != value) ++wrongBytes;
        }
        ++mapped;
      }
    });
  }
  // The faulter: a buffer, a shrink, a read of zeros, a reported fault, again.
  int faults = 0;
  int unreported = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
  while (std::chrono::steady_clock::now() < deadline || faults < 50) {
    MemfdRegion region(kImageBytes, "ashmem");
    Fill(region, 0xEE);
    std::shared_ptr<IImageBuffer> buffer = MapImage(region.fd(), region.size());
    ASSERT_TRUE(buffer);
    const uint64_t mark = KREL_RegionFaultMark();
    ASSERT_EQ(ftruncate(region.fd(), 0), 0);
    ASSERT_EQ(ReadByte(buffer->Data(), (faults * 4096) % kImageBytes), 0);
    if (KREL_RegionFaultedSince(region.fd(), mark) != 1) ++unreported;
    ++faults;
  }
  stop = true;
  for (std::thread& mapper : mappers) mapper.join();
  EXPECT_EQ(wrongBytes.load(), 0);
  EXPECT_EQ(unreported, 0);
  EXPECT_GT(mapped.load(), 0);
  EXPECT_EQ(CountOpenFds(), fdsBefore);
  EXPECT_EQ(CountMappings("memfd:ashmem"), mappingsBefore);
}

// A SIGBUS on a mapping the guard never saw, once the guard is installed.
TEST(FaultGuardTest, ForkedChildStillDiesOfAnUnguardedSigbus) {
  MemfdRegion guardedRegion(kImageBytes, "ashmem");
  std::shared_ptr<IImageBuffer> guarded = MapImage(guardedRegion.fd(), guardedRegion.size());
  ASSERT_TRUE(guarded);  // the handler is in place from here on
  const long page = sysconf(_SC_PAGESIZE);
  int fd = memfd_create("plain", MFD_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(ftruncate(fd, page), 0);
  void* plain = mmap(nullptr, static_cast<size_t>(page), PROT_READ, MAP_SHARED, fd, 0);
  ASSERT_NE(plain, MAP_FAILED);
  ASSERT_EQ(ftruncate(fd, 0), 0);
  int errPipe[2];
  ASSERT_EQ(pipe2(errPipe, O_CLOEXEC), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    dup2(errPipe[1], STDERR_FILENO);
    const int byte = ReadByte(plain, 8);
    _exit(byte == 0 ? 10 : 11);  // survived: wrong either way
  }
  close(errPipe[1]);
  std::string err;
  char chunk[512];
  ssize_t n;
  while ((n = read(errPipe[0], chunk, sizeof(chunk))) > 0) err.append(chunk, static_cast<size_t>(n));
  close(errPipe[0]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  munmap(plain, static_cast<size_t>(page));
  close(fd);
  // Without a sanitizer the default action ends it; under one, the
  // sanitizer's own SIGBUS report does (and must be there).
  const bool killedByBus = WIFSIGNALED(status) && WTERMSIG(status) == SIGBUS;
  const bool sanitizerReport = err.find("Sanitizer") != std::string::npos && err.find("BUS") != std::string::npos;
  EXPECT_TRUE(killedByBus ||
              (sanitizerReport && WIFEXITED(status) && WEXITSTATUS(status) != 10 && WEXITSTATUS(status) != 11))
      << "status " << status << ", stderr: " << err;
}

struct ChildCase {
  const char* mode;
  int exitCode;  // as test::RunProgram reports it
};

class FaultGuardChainTest : public ::testing::TestWithParam<ChildCase> {};

TEST_P(FaultGuardChainTest, ForeignSigbusKeepsTheDispositionFoundBeforeTheGuard) {
  const ChildCase& c = GetParam();
  test::ProgramResult result = test::RunProgram({ChildPath(), c.mode});
  EXPECT_EQ(result.out.rfind("guarded 0\n", 0), 0u) << result.out << result.err;
  EXPECT_EQ(result.out.find("unguarded"), std::string::npos) << result.out;
  if (c.exitCode == 128 + SIGBUS && result.exitCode != c.exitCode) {
    // A sanitizer's handler was the one in place: its report ends the child.
    EXPECT_NE(result.err.find("Sanitizer"), std::string::npos) << result.exitCode << " " << result.err;
    EXPECT_NE(result.err.find("BUS"), std::string::npos) << result.err;
    EXPECT_NE(result.exitCode, 0);
    EXPECT_NE(result.exitCode, 2);
  } else {
    EXPECT_EQ(result.exitCode, c.exitCode) << result.err;
  }
}

INSTANTIATE_TEST_SUITE_P(Dispositions, FaultGuardChainTest,
                         ::testing::Values(ChildCase{"default", 128 + SIGBUS}, ChildCase{"plain", 42},
                                           ChildCase{"siginfo", 43}, ChildCase{"sent", 128 + SIGBUS}),
                         [](const ::testing::TestParamInfo<ChildCase>& param) {
                           return std::string(param.param.mode);
                         });

}  // namespace
}  // namespace krel
