// The handle serializer on real memfd regions: reply regions of exact size
// with no mapping left behind, every failure path closing its region, request
// handles that lie about their size or are not shared memory at all, real
// request layouts, and CloseRpcHandles against the process's descriptor table.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "krel/platform/unique_fd.h"
#include "krel/protocol/dedicated_serializer.h"
#include "krel/test/log_capture.h"
#include "krel/test/os_probe.h"
#include "krel/test/temp_dir.h"
#include "test_bytes.h"

namespace krel {
namespace {

using test::Bytes;
using test::Cat;
using test::Le32;
using test::Le64;
using test::Text;

constexpr int kError = 3;
// Two region names, so that mappings of reply regions and of the tests' own request regions are
// counted apart.
const char kReplyRegion[] = "memfd:ashmem";
const char kRequestRegion[] = "memfd:test-region";

// Lowers one resource limit of this process for the scope; restores it after.
class ScopedRlimit {
 public:
  // Just the soft limit is lowered. The hard limit stays as it was, which lets an unprivileged
  // process raise the soft one again in the destructor.
  ScopedRlimit(int resource, rlim_t soft) : resource_(resource) {
    getrlimit(resource_, &saved_);
    rlimit lowered = saved_;
    lowered.rlim_cur = soft;
    EXPECT_EQ(setrlimit(resource_, &lowered), 0);
  }
  ~ScopedRlimit() { setrlimit(resource_, &saved_); }

 private:
  int resource_;
  rlimit saved_{};
};

// The address space of this process in bytes. The kernel prints the VmSize line in kB, hence the
// factor 1024; std::stol skips the blanks before the number and stops at the unit. Returns -1 if
// the line is not found.
long VirtualSize() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmSize:", 0) == 0) return std::stol(line.substr(7)) * 1024;
  }
  return -1;
}

// A request region holding `bytes`, padded to `regionSize` if larger.
test::MemfdRegion RequestRegion(const Bytes& bytes, size_t regionSize = 0) {
  // A regionSize below the content's length, such as the default 0, has no effect, so the content
  // fits in either case.
  test::MemfdRegion region(regionSize > bytes.size() ? regionSize : bytes.size());
  if (!bytes.empty()) region.Write(bytes);
  return region;
}

// Takes no ownership of the descriptor and does not check the size against it. The tests use this
// to build handles that misdescribe their region.
rpc::RpcHandle HandleOf(int fd, uint32_t size) {
  rpc::RpcHandle handle;
  handle.fd = fd;
  handle.size = size;
  return handle;
}

// The init request's reader list, as the command builds it.
struct InitRequest {
  // A start value that no request here carries. The init request holds a service id of 0, so a
  // zero afterwards proves a write, and this value proves that nothing was copied.
  uint64_t serviceId = 0xDEADBEEFu;
  std::string serviceType;
  std::string dllPath;
  Context configuration;
  int setterCalls = 0;
  // Stays -1 if the setter never runs. Otherwise it holds the number of request mappings at a
  // moment when deserialization was still under way.
  int mappingsSeenInSetter = -1;
  // The three functions capture this, so a copied InitRequest would still fill the original. Use
  // the object where it was created.
  std::function<int(const char*, unsigned int)> readType = [this](const char* s, unsigned int n) {
    ++setterCalls;
    mappingsSeenInSetter = test::CountMappings(kRequestRegion);
    serviceType.assign(s, n);
    return 0;
  };
  std::function<int(const char*, unsigned int)> readPath = [this](const char* s, unsigned int n) {
    dllPath.assign(s, n);
    return 0;
  };
  std::function<int(const char*, unsigned int)> readConfig = [this](const char* s, unsigned int n) {
    return DedicatedSerializer::ReadContextFromBuffer(s, n, configuration);
  };
  // The items point at members of this object, which must outlive the returned list. Their order
  // has to match the order in which InitRequestBytes lays out the contents. serviceId demands
  // exactly 8 bytes, while the ANY_ITEM_SIZE entries take whatever length the buffer states and
  // hand it to their function.
  std::vector<DeserializeItem> Items() {
    return {{"serviceId", 8, &serviceId, nullptr},
            {"serviceType", ANY_ITEM_SIZE, nullptr, &readType},
            {"dllPath", ANY_ITEM_SIZE, nullptr, &readPath},
            {"cfgPara", ANY_ITEM_SIZE, nullptr, &readConfig}};
  }
};

// Each content is preceded by its length in four bytes, so an 8-byte id occupies 12 bytes.
Bytes Item(const Bytes& content) { return Cat({Le32(static_cast<uint32_t>(content.size())), content}); }
// The four bytes that close an item buffer. The reader reports a tail error if other bytes stand
// after the last item.
const Bytes kTail = {0x40, 0xE2, 0x01, 0x00};

Bytes InitRequestBytes() {
  // The configuration is a Context encoding nested in one item: its own count and pairs sit inside
  // the item's length.
  const Bytes config =
      Cat({Le32(2), Le32(5), Text("model"), Le32(6), Text("fd.bin"), Le32(7), Text("threads"), Le32(1), Text("2")});
  return Cat({Item(Le64(0)), Item(Text("face_detect")), Item(Text("/opt/engines/libface.so")), Item(config), kTail});
}

TEST(SerializeToHandle, RegionHasExactlyTheItemsAndNoMappingRemains) {
  test::LogCapture logs;
  uint64_t serviceId = 100;
  const std::vector<SerializeItem> items = {{"serviceId", 8, &serviceId, nullptr}};
  const int mappingsBefore = test::CountMappings(kReplyRegion);

  rpc::RpcHandle handle;
  ASSERT_EQ(DedicatedSerializer::SerializeToHandle(items, handle), 0) << logs.Dump();
  // Takes over the descriptor, so it is closed at the end of the test even when a check below
  // fails.
  UniqueFd owned(handle.fd);
  EXPECT_EQ(handle.size, SerializeUtil::CalcSerializeDataSize(items));
  // The whole region is compared, not just handle.size bytes of it, so a region rounded up to a
  // page would fail here. One 8-byte item gives 4 + 8 + 4 = 16 bytes.
  EXPECT_EQ(test::ReadWholeFd(handle.fd), Cat({Item(Le64(100)), kTail}));
  EXPECT_EQ(test::CountMappings(kReplyRegion), mappingsBefore);
  EXPECT_TRUE(logs.Lines().empty()) << logs.Dump();
}

struct WriteFailure {
  const char* label;
  bool nullSource;  // else the getter fails
  std::string logged;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the label instead of the
// raw bytes of the struct.
void PrintTo(const WriteFailure& c, std::ostream* out) { *out << c.label; }

class SerializeToHandleFailure : public ::testing::TestWithParam<WriteFailure> {};

TEST_P(SerializeToHandleFailure, ClosesTheRegionAndLeavesNoMapping) {
  test::LogCapture logs;
  uint64_t serviceId = 100;
  std::function<int(char*, unsigned int)> refuse = [](char*, unsigned int) { return -1; };
  // The first item is valid and the second fails, so the failure comes when part of the data has
  // been written. With nullSource the second item has neither data nor function. The total is (4 +
  // 8) + (4 + 4) + 4 = 24 bytes.
  const std::vector<SerializeItem> items = {{"serviceId", 8, &serviceId, nullptr},
                                            {"outPara", 4, nullptr, GetParam().nullSource ? nullptr : &refuse}};
  const int fdsBefore = test::CountOpenFds();
  const int mappingsBefore = test::CountMappings(kReplyRegion);

  rpc::RpcHandle handle;
  EXPECT_EQ(DedicatedSerializer::SerializeToHandle(items, handle), -1);
  // A failure while writing resets the descriptor but leaves the computed size in the handle. This
  // differs from a failure to create the region, where the size keeps its old value.
  EXPECT_EQ(handle.fd, -1);
  EXPECT_EQ(handle.size, 24u);
  EXPECT_EQ(test::CountOpenFds(), fdsBefore);
  EXPECT_EQ(test::CountMappings(kReplyRegion), mappingsBefore);
  // Asserted rather than expected, because the next line indexes the first entry.
  ASSERT_EQ(logs.Lines().size(), 1u) << logs.Dump();
  const test::LogLine line = logs.Lines()[0];
  EXPECT_EQ(line.level, kError);
  EXPECT_EQ(line.tag, "ENGINE");
  EXPECT_EQ(line.file, "dedicated_serializer.cpp");
  EXPECT_EQ(line.function, "SerializeToHandle");
  EXPECT_EQ(line.text, GetParam().logged);
}

// The last argument turns the label into the test name. GoogleTest requires such names to be
// unique and to consist of letters and digits, with underscores discouraged.
INSTANTIATE_TEST_SUITE_P(
    InBuffer, SerializeToHandleFailure,
    ::testing::Values(WriteFailure{"getterFails", false, "serialize to buffer failed, outPara:getSrcFunc failed"},
                      WriteFailure{"nullSource", true, "serialize to buffer failed, outPara:null data source"}),
    [](const ::testing::TestParamInfo<WriteFailure>& param) { return std::string(param.param.label); });

TEST(SerializeToHandle, RegionCreationFailureLeavesSizeAndLogsBothLines) {
  test::LogCapture logs;
  uint64_t serviceId = 100;
  const std::vector<SerializeItem> items = {{"serviceId", 8, &serviceId, nullptr}};
  // Arbitrary old contents, to show what a failed call overwrites: the descriptor becomes
  // negative, the size stays 777. The descriptor 1234 is never used as an open one.
  rpc::RpcHandle handle = HandleOf(1234, 777);
  const int fdsBefore = test::CountOpenFds();
  {
    // memfd_create needs a descriptor below the soft limit: allow none more.
    UniqueFd probe(open("/dev/null", O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(probe.valid());
    // open returns the lowest free number. Once the probe is closed that number is the first one
    // free again, and as a soft limit it allows just the numbers below it, which are taken. With 0
    // to 6 open, the probe gets 7 and the limit becomes 7.
    const rlim_t lowestFree = static_cast<rlim_t>(probe.get());
    probe.reset();
    // Lasts to the end of the block, so the descriptor count and the checks below run under the
    // normal limit.
    ScopedRlimit noMoreFds(RLIMIT_NOFILE, lowestFree);
    EXPECT_EQ(DedicatedSerializer::SerializeToHandle(items, handle), -1);
  }
  EXPECT_LT(handle.fd, 0);
  EXPECT_EQ(handle.size, 777u);
  EXPECT_EQ(test::CountOpenFds(), fdsBefore);
  // The allocator logs the cause first and the serializer then logs its own line, so the order of
  // the two is part of the check.
  const std::vector<test::LogLine> lines = logs.Lines();
  ASSERT_EQ(lines.size(), 2u) << logs.Dump();
  EXPECT_EQ(lines[0].text, "mem fd create fail.");
  EXPECT_EQ(lines[0].function, "CreateFd");
  EXPECT_EQ(lines[0].file, "ashmem_allocator.cpp");
  EXPECT_EQ(lines[0].level, kError);
  EXPECT_EQ(lines[1].text, "AshmemAllocator::CreateFd failed");
  EXPECT_EQ(lines[1].function, "SerializeToHandle");
  EXPECT_EQ(lines[1].level, kError);
}

TEST(SerializeToHandle, ResizeFailureClosesTheNewRegion) {
  test::LogCapture logs;
  uint64_t serviceId = 100;
  const std::vector<SerializeItem> items = {{"serviceId", 8, &serviceId, nullptr}};
  rpc::RpcHandle handle = HandleOf(1234, 777);
  const int fdsBefore = test::CountOpenFds();
  {
    // A file size limit below the region's 16 bytes makes ftruncate fail;
    // the signal it would raise is ignored for the moment.
    struct sigaction ignore {
    }, saved{};
    // Growing a file past RLIMIT_FSIZE raises SIGXFSZ, whose default action ends the process. With
    // the signal ignored, ftruncate returns an error instead and the code under test can handle
    // it.
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGXFSZ, &ignore, &saved);
    ScopedRlimit smallFiles(RLIMIT_FSIZE, 8);
    EXPECT_EQ(DedicatedSerializer::SerializeToHandle(items, handle), -1);
    // The old action comes back before the limit is lifted at the end of the block. No file is
    // grown between the two.
    sigaction(SIGXFSZ, &saved, nullptr);
  }
  EXPECT_LT(handle.fd, 0);
  EXPECT_EQ(handle.size, 777u);
  // The descriptor already existed when the resize failed, so an equal count proves that the
  // region was closed again.
  EXPECT_EQ(test::CountOpenFds(), fdsBefore);
  const std::vector<test::LogLine> lines = logs.Lines();
  ASSERT_EQ(lines.size(), 2u) << logs.Dump();
  EXPECT_EQ(lines[0].text, "mem truncat fail.");
  EXPECT_EQ(lines[0].function, "CreateFd");
  EXPECT_EQ(lines[1].text, "AshmemAllocator::CreateFd failed");
}

TEST(SerializeToHandle, ReplyBufferFailureClosesTheRegion) {
  test::LogCapture logs;
  // 1 GiB of items that are never read: the server's own buffer for the
  // reply cannot be had, so nothing is written and the region goes again.
  static const char anything = 0;
  // The item claims 1 GiB but points at a single byte. This is valid only as long as the buffer
  // allocation fails before the item is copied.
  const std::vector<SerializeItem> items = {{"huge", 1u << 30, &anything, nullptr}};
  rpc::RpcHandle handle;
  const int fdsBefore = test::CountOpenFds();
  {
    // Leaves 256 MiB of address space above what is in use now, too little for a 1 GiB buffer.
    // Sizing the region itself takes no address space, so that step still succeeds and the failure
    // falls on the buffer.
    ScopedRlimit littleAddressSpace(RLIMIT_AS, static_cast<rlim_t>(VirtualSize()) + (256u << 20));
    EXPECT_EQ(DedicatedSerializer::SerializeToHandle(items, handle), -1);
  }
  EXPECT_EQ(handle.fd, -1);
  // The item's content plus 4 bytes for its length and 4 for the tail: 1073741824 + 8 =
  // 1073741832, the number in the log line below.
  EXPECT_EQ(handle.size, (1u << 30) + 8u);
  EXPECT_EQ(test::CountOpenFds(), fdsBefore);
  ASSERT_EQ(logs.Lines().size(), 1u) << logs.Dump();
  EXPECT_EQ(logs.Lines()[0].text, "reply buffer of 1073741832 bytes could not be allocated");
  EXPECT_EQ(logs.Lines()[0].function, "SerializeToHandle");
}

TEST(SerializeToHandle, ReplyRegionIsCloseOnExecAndNeverMapped) {
  uint64_t serviceId = 7;
  const std::vector<SerializeItem> items = {{"serviceId", 8, &serviceId, nullptr}};
  rpc::RpcHandle handle;
  ASSERT_EQ(DedicatedSerializer::SerializeToHandle(items, handle), 0);
  UniqueFd owned(handle.fd);
  EXPECT_EQ(fcntl(handle.fd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
  // An absolute zero, not a comparison with an earlier count, so it also fails if another test in
  // this process left a reply region mapped.
  EXPECT_EQ(test::CountMappings(kReplyRegion), 0);
}

TEST(DeserializeFromHandle, ReadsARealInitRequestWithoutMappingIt) {
  test::LogCapture logs;
  test::MemfdRegion region = RequestRegion(InitRequestBytes());
  InitRequest request;
  const int mappingsBefore = test::CountMappings(kRequestRegion);
  ASSERT_EQ(DedicatedSerializer::DeserializeFromHandle(request.Items(), HandleOf(region.fd(), region.size())), 0)
      << logs.Dump();
  // The start value 0xDEADBEEF was replaced by the zero from the request.
  EXPECT_EQ(request.serviceId, 0u);
  EXPECT_EQ(request.serviceType, "face_detect");
  EXPECT_EQ(request.dllPath, "/opt/engines/libface.so");
  EXPECT_EQ(request.configuration.paramMap,
            (std::map<std::string, std::string>{{"model", "fd.bin"}, {"threads", "2"}}));
  EXPECT_EQ(request.mappingsSeenInSetter, mappingsBefore) << "read from the server's own copy";
  EXPECT_EQ(test::CountMappings(kRequestRegion), mappingsBefore);
  EXPECT_TRUE(test::IsFdOpen(region.fd())) << "the request's descriptor is not ours to close";
  EXPECT_TRUE(logs.Lines().empty()) << logs.Dump();
}

TEST(DeserializeFromHandle, ReadsARealProcessRequest) {
  // The 16 bytes are copied into this struct as they stand. Its field order must therefore match
  // the bytes built below, it may have no padding (8 + 4 + 4), and the host has to be
  // little-endian.
  struct FixedSizeInfo {
    uint64_t serviceId;
    uint32_t inputCount;
    uint32_t outputCount;
  } info{};
  static_assert(sizeof(FixedSizeInfo) == 16, "the request's fixed part");
  Context inPara;
  std::function<int(const char*, unsigned int)> readContext = [&](const char* s, unsigned int n) {
    return DedicatedSerializer::ReadContextFromBuffer(s, n, inPara);
  };
  const Bytes bytes = Cat({Item(Cat({Le64(100), Le32(2), Le32(1)})), Item(test::ExampleContext()), kTail});
  test::MemfdRegion region = RequestRegion(bytes);
  ASSERT_EQ(DedicatedSerializer::DeserializeFromHandle(
                {{"fixedSizeInfo", 16, &info, nullptr}, {"inPara", ANY_ITEM_SIZE, nullptr, &readContext}},
                HandleOf(region.fd(), region.size())),
            0);
  EXPECT_EQ(info.serviceId, 100u);
  EXPECT_EQ(info.inputCount, 2u);
  EXPECT_EQ(info.outputCount, 1u);
  EXPECT_EQ(inPara.paramMap, (std::map<std::string, std::string>{{"fps", "30"}, {"mode", "1"}}));
}

TEST(DeserializeFromHandle, RegionLargerThanTheHandleIsReadUpToTheHandle) {
  // The region is 8192 bytes, but the handle states just the length of the request. A region
  // larger than its handle is accepted, whereas the opposite case is refused in the next test.
  test::MemfdRegion region = RequestRegion(InitRequestBytes(), 8192);
  InitRequest request;
  EXPECT_EQ(DedicatedSerializer::DeserializeFromHandle(
                request.Items(), HandleOf(region.fd(), static_cast<uint32_t>(InitRequestBytes().size()))),
            0);
  EXPECT_EQ(request.serviceType, "face_detect");
}

// Handles that must be refused before anything is mapped or read. A size
// beyond the region's end would map, and the first read past the end would
// raise SIGBUS; a descriptor that is no memfd is never read.
TEST(DeserializeFromHandle, RefusesHandlesThatDoNotDescribeTheirRegion) {
  test::MemfdRegion region = RequestRegion(InitRequestBytes());  // 80-odd bytes, one page
  test::MemfdRegion empty(0);
  // The region's true size. The cases with a wrong descriptor use it too, so that the descriptor
  // is the one thing wrong with them.
  const uint32_t length = static_cast<uint32_t>(region.size());
  int pipeFds[2];
  ASSERT_EQ(pipe(pipeFds), 0);
  UniqueFd pipeRead(pipeFds[0]), pipeWrite(pipeFds[1]);
  // The pipe holds a complete request, so its refusal comes from the kind of descriptor and not
  // from a lack of data.
  ASSERT_EQ(write(pipeWrite.get(), InitRequestBytes().data(), length), static_cast<ssize_t>(length));
  int socketFds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, socketFds), 0);
  UniqueFd socketA(socketFds[0]), socketB(socketFds[1]);
  UniqueFd directory(open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  UniqueFd devNull(open("/dev/null", O_RDWR | O_CLOEXEC));
  // A regular file holding the request (refused wherever the directory
  // lives: on tmpfs it has seals, but also a name), and the request's memfd
  // reached through an O_PATH descriptor.
  test::TempDir dir;
  UniqueFd file(open(dir.File("request").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  ASSERT_TRUE(file.valid());
  ASSERT_EQ(pwrite(file.get(), InitRequestBytes().data(), length, 0), static_cast<ssize_t>(length));
  UniqueFd pathOnly(open(("/proc/self/fd/" + std::to_string(region.fd())).c_str(), O_PATH | O_CLOEXEC));
  ASSERT_TRUE(pathOnly.valid());
  UniqueFd closedProbe(open("/dev/null", O_RDONLY | O_CLOEXEC));
  // The number is kept after the descriptor is closed, to name one that is not open. This comes
  // after the other descriptors are set up, since any later open could be given the same number.
  const int closedFd = closedProbe.get();
  closedProbe.reset();

  struct Case {
    const char* label;
    rpc::RpcHandle handle;
  };
  // The size cases use the valid region and change just the size, from one byte too many up to the
  // largest 32-bit value. Descriptor 0 is refused like a negative one, although it is a possible
  // descriptor number.
  const std::vector<Case> cases = {
      {"fd0", HandleOf(0, length)},
      {"fdMinus1", HandleOf(-1, length)},
      {"size0", HandleOf(region.fd(), 0)},
      {"oneByteTooMany", HandleOf(region.fd(), length + 1)},
      {"nextPage", HandleOf(region.fd(), 8192)},
      {"oneMiB", HandleOf(region.fd(), 1u << 20)},
      {"sizeMax", HandleOf(region.fd(), 0xFFFFFFFFu)},
      {"emptyRegion", HandleOf(empty.fd(), length)},
      {"pipe", HandleOf(pipeRead.get(), length)},
      {"socket", HandleOf(socketA.get(), length)},
      {"directory", HandleOf(directory.get(), length)},
      {"devNull", HandleOf(devNull.get(), length)},
      {"regularFile", HandleOf(file.get(), length)},
      {"pathOnly", HandleOf(pathOnly.get(), length)},
      {"closedFd", HandleOf(closedFd, length)},
  };
  for (const Case& c : cases) {
    // A new capture and a new request for each case, so the line count, setter count and start
    // value below belong to this case alone.
    test::LogCapture logs;
    InitRequest request;
    EXPECT_EQ(DedicatedSerializer::DeserializeFromHandle(request.Items(), c.handle), -1) << c.label;
    EXPECT_EQ(request.serviceId, 0xDEADBEEFu) << c.label;
    EXPECT_EQ(request.setterCalls, 0) << c.label;
    ASSERT_EQ(logs.Lines().size(), 1u) << c.label << "\n" << logs.Dump();
    const test::LogLine line = logs.Lines()[0];
    EXPECT_EQ(line.text, "bad handle parameters") << c.label;
    EXPECT_EQ(line.level, kError);
    EXPECT_EQ(line.tag, "ENGINE");
    EXPECT_EQ(line.function, "DeserializeFromHandle");
  }
  // A refused handle leaves its descriptor open; closing it remains the owner's business.
  EXPECT_TRUE(test::IsFdOpen(region.fd()));
  EXPECT_TRUE(test::IsFdOpen(pipeRead.get()));
}

// Nothing is mapped, so neither a read-only descriptor nor a region sealed
// against writes stands in the way of reading a request.
TEST(DeserializeFromHandle, ReadOnlyAndWriteSealedRegionsAreRead) {
  test::MemfdRegion region = RequestRegion(InitRequestBytes());
  // Opening through /proc gives a second descriptor on the same memfd with read access only, while
  // region keeps its writable one.
  UniqueFd readOnly(open(("/proc/self/fd/" + std::to_string(region.fd())).c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(readOnly.valid());
  test::MemfdRegion sealed = RequestRegion(InitRequestBytes());
  // The content has to be in place before this call, because F_SEAL_WRITE blocks later writes. The
  // call succeeds only on a memfd created with sealing allowed.
  ASSERT_EQ(fcntl(sealed.fd(), F_ADD_SEALS, F_SEAL_WRITE | F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL), 0);
  for (int fd : {readOnly.get(), sealed.fd()}) {
    test::LogCapture logs;
    InitRequest request;
    // region.size() serves both descriptors because both regions hold the same request.
    EXPECT_EQ(
        DedicatedSerializer::DeserializeFromHandle(request.Items(), HandleOf(fd, static_cast<uint32_t>(region.size()))),
        0)
        << logs.Dump();
    EXPECT_EQ(request.serviceType, "face_detect");
    EXPECT_EQ(request.dllPath, "/opt/engines/libface.so");
    EXPECT_TRUE(logs.Lines().empty()) << logs.Dump();
  }
}

// The default bound (the tests run without KREL_MAX_REQUEST_BYTES): a region
// of exactly the bound is read, one byte more is refused before anything is
// read. The regions are sparse past the request.
TEST(DeserializeFromHandle, RequestRegionOverTheBoundIsRefused) {
  // With another bound in force the sizes and the log text below would not apply, so the test
  // stops here.
  ASSERT_EQ(DedicatedSerializer::MaxRequestBytes(), DedicatedSerializer::kDefaultMaxRequestBytes);
  const size_t bound = DedicatedSerializer::kDefaultMaxRequestBytes;
  {
    test::LogCapture logs;
    test::MemfdRegion region = RequestRegion(InitRequestBytes(), bound);
    InitRequest request;
    EXPECT_EQ(DedicatedSerializer::DeserializeFromHandle(request.Items(),
                                                         HandleOf(region.fd(), static_cast<uint32_t>(bound))),
              0)
        << logs.Dump();
    EXPECT_EQ(request.serviceType, "face_detect");
  }
  test::LogCapture logs;
  // One byte over the bound. The region really has this size and the handle describes it
  // correctly, so the bound is the only reason to refuse it.
  test::MemfdRegion region = RequestRegion(InitRequestBytes(), bound + 1);
  InitRequest request;
  EXPECT_EQ(DedicatedSerializer::DeserializeFromHandle(request.Items(),
                                                       HandleOf(region.fd(), static_cast<uint32_t>(bound + 1))),
            -1);
  EXPECT_EQ(request.setterCalls, 0);
  ASSERT_EQ(logs.Lines().size(), 1u) << logs.Dump();
  EXPECT_EQ(logs.Lines()[0].text, "request region of 67108865 bytes refused, larger than the bound of 67108864 bytes");
  EXPECT_EQ(logs.Lines()[0].level, kError);
  EXPECT_EQ(logs.Lines()[0].function, "DeserializeFromHandle");
}

TEST(DeserializeFromHandle, ReaderFailureIsLoggedWithItsTextAndUnmaps) {
  struct Case {
    const char* label;
    Bytes bytes;
    std::string logged;
  };
  const Bytes whole = InitRequestBytes();
  // Each case breaks one thing. The cut at 35 falls inside dllPath: its length field is at 27 to
  // 30, and only 4 of its 23 bytes remain. badContext has a count of 1 with no pair behind it, so
  // the Context reader fails and the item is reported. shortServiceId offers 4 bytes where 8 are
  // demanded. noTail has four valid items, an empty Context last, and zeros where the tail
  // belongs.
  const std::vector<Case> cases = {
      {"cutInDllPath", Bytes(whole.begin(), whole.begin() + 35),
       "serialize to buffer failed, dllPath:sizeSum is larger than bufferSize line72"},
      {"badContext", Cat({Item(Le64(0)), Item(Text("t")), Item(Text("p")), Item(Le32(1)), kTail}),
       "serialize to buffer failed, cfgPara:setDestFunc failed"},
      {"shortServiceId", Cat({Item(Le32(0)), Item(Text("t")), Item(Text("p")), Item(Le32(0)), kTail}),
       "serialize to buffer failed, serviceId:item size not match"},
      {"noTail", Cat({Item(Le64(7)), Item(Text("t")), Item(Text("p")), Item(Le32(0)), {0, 0, 0, 0}}),
       "serialize to buffer failed, tail magic number error"},
  };
  for (const Case& c : cases) {
    test::LogCapture logs;
    test::MemfdRegion region = RequestRegion(c.bytes);
    InitRequest request;
    const int mappingsBefore = test::CountMappings(kRequestRegion);
    EXPECT_EQ(DedicatedSerializer::DeserializeFromHandle(request.Items(), HandleOf(region.fd(), region.size())), -1)
        << c.label;
    EXPECT_EQ(test::CountMappings(kRequestRegion), mappingsBefore) << c.label;
    EXPECT_TRUE(test::IsFdOpen(region.fd())) << c.label;
    ASSERT_EQ(logs.Lines().size(), 1u) << c.label << "\n" << logs.Dump();
    // The log prefix speaks of serializing on this reading path as well. The rest is the reader's
    // own text, with the item's name where one is involved.
    EXPECT_EQ(logs.Lines()[0].text, c.logged) << c.label;
    EXPECT_EQ(logs.Lines()[0].function, "DeserializeFromHandle");
    EXPECT_EQ(logs.Lines()[0].level, kError);
  }
}

TEST(CloseRpcHandles, ClosesExactlyTheHandlesDescriptors) {
  test::MemfdRegion unrelated(16);
  std::vector<rpc::RpcHandle> handles;
  std::vector<int> fds;
  for (int i = 0; i < 3; ++i) {
    test::MemfdRegion region(8);
    fds.push_back(region.fd());
    // Release hands the descriptor over to the handle list. Without it the region would close the
    // descriptor at the end of the iteration, and CloseRpcHandles would then work on a number no
    // longer owned. The number is recorded beforehand for the check after closing.
    handles.push_back(HandleOf(region.Release(), 8));
  }
  handles.insert(handles.begin() + 1, HandleOf(-1, 0));  // already closed: skipped
  const int fdsBefore = test::CountOpenFds();

  DedicatedSerializer::CloseRpcHandles(handles);
  EXPECT_TRUE(handles.empty());
  // Three valid handles were closed, two of them behind the skipped one, so an entry with -1 does
  // not end the loop early.
  EXPECT_EQ(test::CountOpenFds(), fdsBefore - 3);
  for (int fd : fds) EXPECT_FALSE(test::IsFdOpen(fd));
  EXPECT_TRUE(test::IsFdOpen(unrelated.fd()));

  // Negative descriptors other than -1 are skipped too, also when the handle states a size.
  std::vector<rpc::RpcHandle> closedOnly = {HandleOf(-1, 0), HandleOf(-5, 12)};
  const int fdsBeforeSecond = test::CountOpenFds();
  DedicatedSerializer::CloseRpcHandles(closedOnly);
  EXPECT_TRUE(closedOnly.empty());
  EXPECT_EQ(test::CountOpenFds(), fdsBeforeSecond);
}

TEST(HandleSerializer, ConcurrentRoundTripsLeakNothing) {
  const int fdsBefore = test::CountOpenFds();
  // The worker threads only count failures; the checks run on the main thread after the join.
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t, &failures] {
      for (int i = 0; i < 100; ++i) {
        Context out;
        out.paramMap["thread"] = std::to_string(t);
        out.paramMap["iteration"] = std::to_string(i);
        std::function<int(char*, unsigned int)> write = [&](char* d, unsigned int n) {
          return DedicatedSerializer::WriteContextToBuffer(out, d, n);
        };
        rpc::RpcHandle handle;
        // The reply's handle is used as a request further down, which works because both
        // directions share the item layout.
        if (DedicatedSerializer::SerializeToHandle(
                {{"outPara", DedicatedSerializer::GetContextItemSize(out), nullptr, &write}}, handle) != 0) {
          ++failures;
          // Nothing has to be closed here, since a failed SerializeToHandle leaves no descriptor
          // behind.
          continue;
        }
        Context back;
        std::function<int(const char*, unsigned int)> read = [&](const char* s, unsigned int n) {
          return DedicatedSerializer::ReadContextFromBuffer(s, n, back);
        };
        if (DedicatedSerializer::DeserializeFromHandle({{"outPara", ANY_ITEM_SIZE, nullptr, &read}}, handle) != 0 ||
            back.paramMap != out.paramMap) {
          ++failures;
        }
        std::vector<rpc::RpcHandle> handles = {handle};
        // Runs after a failed or mismatched read as well, so the descriptor count at the end does
        // not grow over the 4 * 100 rounds.
        DedicatedSerializer::CloseRpcHandles(handles);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(test::CountOpenFds(), fdsBefore);
  EXPECT_EQ(test::CountMappings(kReplyRegion), 0);
}

}  // namespace
}  // namespace krel
