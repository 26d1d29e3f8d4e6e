// memcpy_s against the Annex K contract, case by case.
#include <cstring>
#include <vector>

#include "gtest/gtest.h"
#include "krel/platform/securec.h"

namespace {

TEST(SecurecTest, ContractTable) {
  char src[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  struct Case {
    const char* what;
    bool nullDest, nullSrc;
    size_t destMax, count;
    // ok means a zero return; zeroed means that a refused call must still clear the destination.
    bool ok, zeroed;
  } cases[] = {
      {"fits exactly", false, false, 8, 8, true, false},
      {"fits with room", false, false, 8, 3, true, false},
      {"zero count", false, false, 8, 0, true, false},
      {"count over bound", false, false, 4, 5, false, true},
      {"null source", false, true, 8, 1, false, true},
      {"null destination", true, false, 8, 1, false, false},
      {"bound over RSIZE_MAX", false, false, KREL_RSIZE_MAX + 1, 1, false, false},
  };
  for (const Case& c : cases) {
    char dest[8];
    // 0x55 occurs neither in src nor in a cleared buffer, so an untouched byte can be told from a
    // copied or zeroed one.
    std::memset(dest, 0x55, sizeof(dest));
    int rc = memcpy_s(c.nullDest ? nullptr : dest, c.destMax, c.nullSrc ? nullptr : src, c.count);
    EXPECT_EQ(rc == 0, c.ok) << c.what;
    if (c.ok) {
      EXPECT_EQ(std::memcmp(dest, src, c.count), 0) << c.what;
      // Bytes past count must stay as they were: with count 3, bytes 3 to 7 are checked.
      for (size_t i = c.count; i < sizeof(dest); ++i) EXPECT_EQ(dest[i], 0x55) << c.what;
    } else if (c.zeroed) {
      // The clearing covers destMax bytes, not count: for "count over bound" that is 4 bytes, not
      // 5.
      for (size_t i = 0; i < c.destMax; ++i) EXPECT_EQ(dest[i], 0) << c.what;
    } else if (!c.nullDest) {
      // A bound over the limit cannot be used as a size to clear, so the buffer stays untouched.
      for (char b : dest) EXPECT_EQ(b, 0x55) << c.what;
    }
  }
}

TEST(SecurecTest, OverlapIsRefused) {
  std::vector<char> buffer(16, 7);
  // The source is bytes 0 to 3 and the destination starts at 2, so bytes 2 and 3 belong to both.
  EXPECT_NE(memcpy_s(buffer.data() + 2, 8, buffer.data(), 4), 0);
  EXPECT_EQ(memcpy_s(buffer.data() + 4, 8, buffer.data(), 4), 0);  // adjacent, not overlapping
}

}  // namespace
