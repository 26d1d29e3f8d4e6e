// How the commands treat the client's regions: request regions that shrink
// while the server copies them, that exceed the request bound or are sealed
// against writes; reply regions that must not survive an exec; tensor
// handles that do not describe their region. All through the registered
// handler, with real memfd regions and the scripted engine.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "engine_host.h"
#include "krel/platform/unique_fd.h"
#include "krel/test/temp_dir.h"

namespace krel {
namespace test {
namespace {

constexpr int kError = 3;
constexpr size_t kDefaultBound = size_t{64} << 20;  // the tests run without KREL_MAX_REQUEST_BYTES

using RegionTest = CommandTest;

// The bytes a request builder wrote (its regions are sealed against
// shrinking, so the tests copy them into regions of their own).
std::vector<uint8_t> BytesOf(const Region& region) {
  std::vector<uint8_t> bytes(region.size());
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t got = pread(region.fd(), bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
    if (got <= 0) return {};
    done += static_cast<size_t>(got);
  }
  return bytes;
}

// An unsealed region holding `bytes`, `size` long (sparse past the bytes).
MemfdRegion UnsealedCopy(const std::vector<uint8_t>& bytes, size_t size = 0) {
  MemfdRegion region(size > bytes.size() ? size : bytes.size());
  region.Write(bytes);
  return region;
}

size_t CountPrefix(const LogCapture& logs, const std::string& prefix, int level) {
  size_t count = 0;
  for (const LogLine& line : logs.Lines()) {
    if (line.level == level && line.text.compare(0, prefix.size(), prefix) == 0) ++count;
  }
  return count;
}

// A process request of tens of MiB (one large parameter, so the whole region
// is parsed) in an unsealed region that another thread shrinks while the
// server copies it. The server reads its own copy, so every call ends
// cleanly: 0 when the copy was complete, 1 with one line when the region
// was already too short or shrank under the copy. The delays are cycled
// until the shrink has landed inside the copy at least once.
TEST_F(RegionTest, RequestShrunkWhileReadEndsCleanly) {
  const uint64_t id = host_.Create(pid_);
  ASSERT_NE(id, 0u);
  Context inPara;
  inPara.paramMap["blob"] = std::string(size_t{24} << 20, 'x');
  inPara.paramMap["quiet"] = "1";
  const std::vector<uint8_t> bytes = BytesOf(client::BuildProcessRequest(id, 0, 0, inPara));
  ASSERT_FALSE(bytes.empty());

  const int delaysUs[] = {0, 100, 1000, 4000, 10000, 25000, 60000};
  int succeeded = 0, tooShortAtOnce = 0, shrankUnderTheCopy = 0;
  for (int attempt = 0; attempt < 300; ++attempt) {
    if (attempt >= 42 && shrankUnderTheCopy > 0) break;
    const int delayUs = delaysUs[attempt % 7];
    const off_t shrunkTo = attempt % 2 == 0 ? 0 : static_cast<off_t>(bytes.size() / 2);
    SCOPED_TRACE(Fmt("attempt %d: shrunk to %ld after %d us", attempt, static_cast<long>(shrunkTo), delayUs));
    MemfdRegion region = UnsealedCopy(bytes);
    std::atomic<bool> go{false};
    std::thread shrinker([&] {
      while (!go.load()) std::this_thread::yield();
      if (delayUs > 0) std::this_thread::sleep_for(std::chrono::microseconds(delayUs));
      EXPECT_EQ(ftruncate(region.fd(), shrunkTo), 0);
    });
    logs_.Clear();
    go = true;
    Reply reply = host_.Execute(pid_, client::kEngineCommandProcess,
                                std::vector<RpcHandle>{{region.fd(), static_cast<uint32_t>(bytes.size())}});
    shrinker.join();
    if (reply.result() == 0) {
      ++succeeded;
      EXPECT_EQ(reply.outputs().size(), 1u);
      continue;
    }
    EXPECT_EQ(reply.result(), 1);
    EXPECT_TRUE(logs_.Has("DeserializeFromHandle failed", kError)) << logs_.Dump();
    const size_t early = logs_.Count("bad handle parameters", kError);
    const size_t under = CountPrefix(logs_, "request region shrank while read, ", kError);
    // The reader's own line is the client's reason.
    const std::string reason = reply.Reason();
    EXPECT_TRUE(early == 1 ? reason == "bad handle parameters"
                           : reason.rfind("request region shrank while read, ", 0) == 0)
        << reason;
    EXPECT_EQ(early + under, 1u) << logs_.Dump();
    tooShortAtOnce += static_cast<int>(early);
    shrankUnderTheCopy += static_cast<int>(under);
  }
  RecordProperty("succeeded", succeeded);
  RecordProperty("tooShortAtOnce", tooShortAtOnce);
  RecordProperty("shrankUnderTheCopy", shrankUnderTheCopy);
  EXPECT_GT(shrankUnderTheCopy, 0) << "no shrink landed inside the copy";

  // The service is unharmed.
  Reply after = host_.Process(pid_, id, Ctx({{"msg", "still here"}}));
  EXPECT_EQ(after.result(), 0);
  EXPECT_EQ(after.Out("echo"), "still here");
}

// A request region of exactly the bound is read; one byte more is refused
// before anything is read or created.
TEST_F(RegionTest, RequestOverTheBoundIsRefused) {
  const std::vector<uint8_t> bytes = BytesOf(client::BuildInitRequest(0, "Echo", TEST_ENGINE_PATH, {}));
  ASSERT_FALSE(bytes.empty());
  const int live = LiveAdapters();

  MemfdRegion atTheBound = UnsealedCopy(bytes, kDefaultBound);
  Reply accepted = host_.Execute(pid_, client::kEngineCommandInit,
                                 std::vector<RpcHandle>{{atTheBound.fd(), static_cast<uint32_t>(kDefaultBound)}});
  EXPECT_EQ(accepted.result(), 0) << logs_.Dump();
  EXPECT_NE(accepted.ServiceId(), 0u);
  EXPECT_EQ(LiveAdapters(), live + 1);

  MemfdRegion overTheBound = UnsealedCopy(bytes, kDefaultBound + 1);
  logs_.Clear();
  Reply refused = host_.Execute(pid_, client::kEngineCommandInit,
                                std::vector<RpcHandle>{{overTheBound.fd(), static_cast<uint32_t>(kDefaultBound + 1)}},
                                {kUntouched});
  EXPECT_EQ(refused.result(), 1);
  EXPECT_EQ(refused.Reason(), "request region of 67108865 bytes refused, larger than the bound of 67108864 bytes");
  EXPECT_EQ(logs_.Count("request region of 67108865 bytes refused, larger than the bound of 67108864 bytes", kError),
            1u)
      << logs_.Dump();
  EXPECT_TRUE(logs_.Has("DeserializeFromHandle failed", kError));
  EXPECT_EQ(LiveAdapters(), live + 1);
  host_.handler()->OnClientDie(pid_);
}

// Requests sealed against writes (and against shrinking and growing) are the
// safest a client can send; they are read like any other.
TEST_F(RegionTest, WriteSealedRequestsAreAccepted) {
  auto sealed = [](const Region& built) {
    MemfdRegion region = UnsealedCopy(BytesOf(built));
    EXPECT_EQ(fcntl(region.fd(), F_ADD_SEALS, F_SEAL_WRITE | F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL), 0);
    return region;
  };
  MemfdRegion init = sealed(client::BuildInitRequest(0, "Echo", TEST_ENGINE_PATH, Ctx({{"mode", "sealed"}})));
  Reply created = host_.Execute(pid_, client::kEngineCommandInit,
                                std::vector<RpcHandle>{{init.fd(), static_cast<uint32_t>(init.size())}});
  ASSERT_EQ(created.result(), 0) << logs_.Dump();
  const uint64_t id = created.ServiceId();
  ASSERT_NE(id, 0u);

  MemfdRegion process = sealed(client::BuildProcessRequest(id, 0, 0, Ctx({{"msg", "hi"}})));
  Reply processed = host_.Execute(pid_, client::kEngineCommandProcess,
                                  std::vector<RpcHandle>{{process.fd(), static_cast<uint32_t>(process.size())}});
  ASSERT_EQ(processed.result(), 0) << logs_.Dump();
  EXPECT_EQ(processed.Out("echo"), "hi");
  EXPECT_EQ(processed.Out("mode"), "sealed");
  EXPECT_EQ(host_.Destroy(pid_, id).result(), 0);
}

// Every reply region the commands create is close-on-exec and is not left
// mapped in the server.
TEST_F(RegionTest, ReplyRegionsAreCloseOnExec) {
  const int mappingsBefore = CountMappings("memfd:ashmem");
  Reply created = host_.Init(pid_, 0);
  ASSERT_EQ(created.outputs().size(), 1u);
  Reply listened = host_.RegisterListener(pid_, 0);
  ASSERT_EQ(listened.outputs().size(), 1u);
  Reply processed = host_.Process(pid_, created.ServiceId(), Ctx({{"msg", "x"}}));
  ASSERT_EQ(processed.outputs().size(), 1u);
  for (const Reply* reply : {&created, &listened, &processed}) {
    const int flags = fcntl(reply->outputs()[0].fd, F_GETFD);
    EXPECT_TRUE(flags >= 0 && (flags & FD_CLOEXEC) != 0) << "flags " << flags;
  }
  EXPECT_EQ(CountMappings("memfd:ashmem"), mappingsBefore);
  host_.handler()->OnClientDie(pid_);
}

// Tensor handles are checked against their regions before the engine is
// called: a claim past the region's end, a claim the engine's handle cannot
// carry (2 GiB and more), a descriptor that is no memfd or claims that add up
// past the call's bound fail the process with one line saying what it is,
// and the engine never runs.
TEST_F(RegionTest, TensorHandleThatDoesNotDescribeItsRegionIsRefused) {
  const uint64_t id = host_.Create(pid_);
  ASSERT_NE(id, 0u);
  TempDir dir;
  MemfdRegion good(4096);
  MemfdRegion other(4096);
  int pipeFds[2];
  ASSERT_EQ(pipe2(pipeFds, O_CLOEXEC), 0);
  UniqueFd pipeRead(pipeFds[0]), pipeWrite(pipeFds[1]);
  int socketFds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, socketFds), 0);
  UniqueFd socketA(socketFds[0]), socketB(socketFds[1]);
  UniqueFd directory(open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // A regular file of a region's size (refused wherever the directory lives:
  // on tmpfs it has seals but also a name), and a memfd reached through an
  // O_PATH descriptor.
  const std::string fileName = dir.File("region");
  UniqueFd file(open(fileName.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  ASSERT_TRUE(file.valid());
  ASSERT_EQ(ftruncate(file.get(), 4096), 0);
  UniqueFd pathOnly(open(("/proc/self/fd/" + std::to_string(good.fd())).c_str(), O_PATH | O_CLOEXEC));
  ASSERT_TRUE(pathOnly.valid());
  // Sparse: its pages are never touched.
  MemfdRegion huge(size_t{4} << 30);

  // The line for a descriptor that is no memfd.
  auto notAMemfd = [](const char* kind, int fd, const char* what) {
    return Fmt("%s[0] refused, claims 4096 bytes, descriptor %d %s", kind, fd, what);
  };
  struct Case {
    const char* label;
    std::vector<RpcHandle> inputs;
    std::vector<RpcHandle> outputs;
    std::string logged;
  };
  const Case cases[] = {
      {"inputOneBytePastTheEnd",
       {{good.fd(), 4096}, {other.fd(), 4097}},
       {},
       "input tensor[1] refused, claims 4097 bytes, its region holds 4096 bytes"},
      {"outputFarPastTheEnd",
       {{good.fd(), 4096}},
       {{other.fd(), 1u << 20}},
       "output tensor[0] refused, claims 1048576 bytes, its region holds 4096 bytes"},
      {"outputSizeMax",
       {},
       {{good.fd(), 8}, {other.fd(), 0xFFFFFFFFu}},
       "output tensor[1] refused, claims 4294967295 bytes, its region holds 4096 bytes"},
      {"input2GiBInARegionThatHoldsIt",
       {{huge.fd(), 0x80000000u}},
       {},
       "input tensor[0] refused, claims 2147483648 bytes, more than the 2147483647 a tensor can carry"},
      {"outputSizeMaxInARegionThatHoldsIt",
       {},
       {{huge.fd(), 0xFFFFFFFFu}},
       "output tensor[0] refused, claims 4294967295 bytes, more than the 2147483647 a tensor can carry"},
      {"inputPipe", {{pipeRead.get(), 4096}}, {}, notAMemfd("input tensor", pipeRead.get(), "is a fifo, not a memfd")},
      {"outputPipe",
       {},
       {{pipeWrite.get(), 4096}},
       notAMemfd("output tensor", pipeWrite.get(), "is a fifo, not a memfd")},
      {"inputSocket",
       {{socketA.get(), 4096}},
       {},
       notAMemfd("input tensor", socketA.get(), "is a socket, not a memfd")},
      {"inputDirectory",
       {{directory.get(), 4096}},
       {},
       notAMemfd("input tensor", directory.get(), "is a directory, not a memfd")},
      {"inputRegularFile",
       {{file.get(), 4096}},
       {},
       notAMemfd("input tensor", file.get(), "is a regular file, not a memfd")},
      {"inputPathOnly",
       {{pathOnly.get(), 4096}},
       {},
       notAMemfd("input tensor", pathOnly.get(), "is an O_PATH descriptor, not a memfd")},
      {"inputClosed", {{-1, 4096}}, {}, notAMemfd("input tensor", -1, "is not open")},
      // Each claim within what a tensor carries, together past the default
      // bound of a call (4 GiB; the tests run without KREL_MAX_CALL_BYTES).
      {"tensorsPastTheCallBound",
       {{huge.fd(), 0x7FFFFFFFu}, {huge.fd(), 0x7FFFFFFFu}},
       {{huge.fd(), 0x7FFFFFFFu}},
       Fmt("Process refused, pid[%d], serviceId[%lu]: its 3 tensors claim 6442450941 bytes, more than the "
           "4294967296 a call may claim",
           pid_, static_cast<unsigned long>(id))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string touched = dir.File(c.label);
    Region request = client::BuildProcessRequest(id, static_cast<uint32_t>(c.inputs.size()),
                                                 static_cast<uint32_t>(c.outputs.size()), Ctx({{"touch", touched}}));
    std::vector<RpcHandle> handles{request.handle()};
    handles.insert(handles.end(), c.inputs.begin(), c.inputs.end());
    handles.insert(handles.end(), c.outputs.begin(), c.outputs.end());
    logs_.Clear();
    Reply reply = host_.Execute(pid_, client::kEngineCommandProcess, handles, {kUntouched});
    EXPECT_EQ(reply.result(), 1);
    EXPECT_EQ(reply.Reason(), c.logged);
    EXPECT_NE(access(touched.c_str(), F_OK), 0) << "the engine was called";
    size_t errors = 0;
    for (const LogLine& line : logs_.Lines()) errors += line.level == kError ? 1 : 0;
    EXPECT_EQ(errors, 1u) << logs_.Dump();
    EXPECT_EQ(logs_.Count(c.logged, kError), 1u) << logs_.Dump();
  }

  // Regions that hold what they claim (also exactly, also less, also the
  // largest claim a tensor carries) still reach the engine, with their sizes.
  const std::string touched = dir.File("accepted");
  Region request = client::BuildProcessRequest(id, 3, 1, Ctx({{"touch", touched}}));
  Reply reply = host_.Execute(
      pid_, client::kEngineCommandProcess,
      {request.handle(), {good.fd(), 4096}, {other.fd(), 10}, {huge.fd(), 0x7FFFFFFFu}, {good.fd(), 0}});
  EXPECT_EQ(reply.result(), 0) << logs_.Dump();
  EXPECT_EQ(access(touched.c_str(), F_OK), 0);
  EXPECT_EQ(reply.Out("inputSize.1"), "10");
  EXPECT_EQ(reply.Out("inputSize.2"), "2147483647");
}

}  // namespace
}  // namespace test
}  // namespace krel
