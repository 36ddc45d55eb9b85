#include "base/kept_buffers.h"

#include <gtest/gtest.h>

#include <string>

namespace tw::base {
namespace {

TEST(KeptBuffers, KeepsWithinTheBoundAndHandsOutTheLastGivenThatFits) {
  KeptBuffers<std::string> kept(1000, 3);
  EXPECT_FALSE(kept.take(0, 1000));
  kept.give("a", 300);
  kept.give("b", 500);
  kept.give("too much", 300);  // 1,100 bytes would pass the bound: let go
  EXPECT_EQ(kept.kept_bytes(), 800u);
  kept.give("d", 100);
  kept.give("one too many", 10);  // a fourth buffer: let go
  EXPECT_EQ(kept.kept_bytes(), 900u);

  EXPECT_FALSE(kept.take(600, 2000));  // nothing that large
  EXPECT_EQ(kept.take(400, 600), "b");
  EXPECT_EQ(kept.take(0, 1000), "d");  // the last given first
  EXPECT_EQ(kept.take(0, 1000), "a");
  EXPECT_FALSE(kept.take(0, 1000));
  EXPECT_EQ(kept.kept_bytes(), 0u);

  kept.give("whole", 1000);  // room again, up to the bound exactly
  EXPECT_EQ(kept.take(1000, 1000), "whole");
}

}  // namespace
}  // namespace tw::base
