#include "platform/memory.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

namespace tw::platform {
namespace {

TEST(MappedPages, ReadAsZeroAndAgainOnceDiscarded) {
  constexpr std::size_t kBytes = 4 << 20;  // large enough for huge pages where the system has them
  auto* p = static_cast<unsigned char*>(map_zeroed_pages(kBytes));
  ASSERT_NE(p, nullptr);
  EXPECT_TRUE(std::all_of(p, p + kBytes, [](unsigned char b) { return b == 0; }));
  prefer_huge_pages(p, kBytes);
  std::memset(p, 0xAB, kBytes);
  constexpr std::size_t kKept = 1 << 20;
  discard_pages(p + kKept, kBytes - kKept);
  EXPECT_TRUE(std::all_of(p, p + kKept, [](unsigned char b) { return b == 0xAB; }));
  EXPECT_TRUE(std::all_of(p + kKept, p + kBytes, [](unsigned char b) { return b == 0; }));
  unmap_pages(p, kBytes);
  unmap_pages(nullptr, kBytes);  // passed over
}

TEST(MappedPages, NoneWhenTheSystemCannotGiveThem) {
  EXPECT_EQ(map_zeroed_pages(0), nullptr);  // an empty mapping is refused
  EXPECT_EQ(map_zeroed_pages(std::size_t{1} << 62), nullptr);
}

}  // namespace
}  // namespace tw::platform
