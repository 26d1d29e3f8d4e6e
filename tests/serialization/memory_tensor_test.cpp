// SharedMemoryTensor: three integers copied from a request handle; it owns,
// maps and closes nothing.
#include <cstdint>
#include <memory>
#include <vector>

#include "gtest/gtest.h"
#include "krel/tensor.h"
#include "krel/test/os_probe.h"

namespace krel {
namespace {

TEST(SharedMemoryTensor, ReportsItsHandleUnchanged) {
  struct Case {
    int32_t fd;
    int32_t size;
  };
  for (const Case& c : std::vector<Case>{{5, 4096}, {0, 0}, {-1, 7}, {42, -1}, {9, INT32_MIN}, {3, INT32_MAX}}) {
    const SharedMemoryTensor tensor(c.fd, c.size);
    EXPECT_EQ(tensor.Data(), nullptr);
    EXPECT_EQ(tensor.TensorBuffer(), nullptr);
    // A negative size comes back sign-extended, not as a huge unsigned value.
    EXPECT_EQ(tensor.Size(), static_cast<int64_t>(c.size));
    NativeHandle handle;
    handle.fd = 111;
    handle.size = 222;
    handle.offset = 333;
    EXPECT_EQ(tensor.GetHandle(handle), 0);
    EXPECT_EQ(handle.fd, c.fd);
    EXPECT_EQ(handle.size, c.size);
    EXPECT_EQ(handle.offset, 0);
  }
  EXPECT_EQ(SharedMemoryTensor(1, -2).Size(), -2);
}

TEST(SharedMemoryTensor, DroppingTheLastReferenceLeavesTheDescriptorOpen) {
  test::MemfdRegion region(64);
  const int fdsBefore = test::CountOpenFds();
  {
    std::vector<std::shared_ptr<SharedMemoryTensor>> tensors;
    tensors.push_back(std::make_shared<SharedMemoryTensor>(region.fd(), 64));
    // Also through the interface, which deletes through the virtual destructor.
    std::shared_ptr<ITensor> asInterface = tensors.front();
    std::unique_ptr<ITensor> owned(new (std::nothrow) SharedMemoryTensor(region.fd(), 64));
    ASSERT_NE(owned, nullptr);
  }
  EXPECT_TRUE(test::IsFdOpen(region.fd()));
  EXPECT_EQ(test::CountOpenFds(), fdsBefore);
  EXPECT_EQ(test::ReadWholeFd(region.fd()).size(), 64u);
}

}  // namespace
}  // namespace krel
