// The client's reply readers against real descriptors: a memfd holding a
// service-id reply is read, the same bytes behind anything else (a regular
// file, a pipe, the memfd through an O_PATH descriptor) are not.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "krel/client/request_builder.h"
#include "krel/platform/unique_fd.h"
#include "krel/test/temp_dir.h"

namespace krel {
namespace client {
namespace {

// A service-id reply for id 101: the item's length, the id, the tail.
const std::string kReply("\x08\x00\x00\x00\x65\x00\x00\x00\x00\x00\x00\x00\x40\xE2\x01\x00", 16);

bool Holds(int fd, const std::string& bytes) {
  return pwrite(fd, bytes.data(), bytes.size(), 0) == static_cast<ssize_t>(bytes.size());
}

TEST(ReplyReaderTest, ReadsOnlyAMemfd) {
  UniqueFd memfd(memfd_create("reply", MFD_CLOEXEC));
  ASSERT_TRUE(memfd.valid() && Holds(memfd.get(), kReply));
  test::TempDir dir;
  UniqueFd file(open(dir.File("reply").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  ASSERT_TRUE(file.valid() && Holds(file.get(), kReply));
  int pipeFds[2];
  ASSERT_EQ(pipe2(pipeFds, O_CLOEXEC), 0);
  UniqueFd pipeRead(pipeFds[0]), pipeWrite(pipeFds[1]);
  ASSERT_EQ(write(pipeWrite.get(), kReply.data(), kReply.size()), static_cast<ssize_t>(kReply.size()));
  UniqueFd pathOnly(open(("/proc/self/fd/" + std::to_string(memfd.get())).c_str(), O_PATH | O_CLOEXEC));
  ASSERT_TRUE(pathOnly.valid());

  struct Case {
    const char* what;
    int fd;
    bool read;
  };
  const Case cases[] = {
      {"memfd", memfd.get(), true},
      {"regular file", file.get(), false},
      {"pipe", pipeRead.get(), false},
      {"O_PATH of the memfd", pathOnly.get(), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    uint64_t id = 0;
    EXPECT_EQ(ReadServiceIdReply(rpc::RpcHandle{c.fd, static_cast<uint32_t>(kReply.size())}, id), c.read ? 0 : -1);
    EXPECT_EQ(id, c.read ? 101u : 0u);
  }
}

}  // namespace
}  // namespace client
}  // namespace krel
