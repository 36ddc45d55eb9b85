/*
 * Checks parse_semver against the Semantic Versioning grammar and compare_precedence against its
 * ordering rules. A version has three numeric parts without leading zeros, optional dot-separated
 * pre-release identifiers after '-', and optional build metadata after '+', and none of these
 * parts may be empty. Each precedence case is checked in both argument orders, and a sorted chain
 * checks every pair against its positions.
 */
#include "base/semver.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tw::base {
namespace {

TEST(SemVer, Parse) {
  struct Case {
    std::string text;
    std::optional<SemVer> version;
  };
  // Numeric parts are limited to 19 digits: 9999999999999999999 is accepted, while
  // 10000000000000000000 is refused although it fits 64 bits. 18446744073709551616 is refused as
  // one more than the 64-bit maximum.
  const Case cases[] = {
      {"0.8.0", SemVer{0, 8, 0, {}, ""}},
      {"12.0.3-rc.1+build.5", SemVer{12, 0, 3, {"rc", "1"}, "build.5"}},
      {"1.0.0-x-y.--+a-b", SemVer{1, 0, 0, {"x-y", "--"}, "a-b"}},
      {"1.0.0-0.0a.01a", SemVer{1, 0, 0, {"0", "0a", "01a"}, ""}},  // a leading zero is fine in an alphanumeric one
      {"1.0.0+001.rc-1", SemVer{1, 0, 0, {}, "001.rc-1"}},         // and anywhere in build metadata
      {"9999999999999999999.0.0", SemVer{9999999999999999999u, 0, 0, {}, ""}},
      {"", std::nullopt},
      {"0.8", std::nullopt},
      {"1.0", std::nullopt},
      {"0.8.0.1", std::nullopt},
      {"01.8.0", std::nullopt},
      {"01.0.0", std::nullopt},
      {"0.01.0", std::nullopt},
      {"0.0.00", std::nullopt},
      {"0.8.x", std::nullopt},
      {"0.8.0-", std::nullopt},
      {"1.0.0-", std::nullopt},
      {"0.8.0+", std::nullopt},
      {"v0.8.0", std::nullopt},
      {"0..0", std::nullopt},
      {" 0.8.0", std::nullopt},
      {"0.8.0 ", std::nullopt},
      {"-1.0.0", std::nullopt},
      {"1.0.0-a..b", std::nullopt},
      {"1.0.0+a..b", std::nullopt},
      {"1.0.0-a_b", std::nullopt},
      {"1.0.0+b+c", std::nullopt},
      {"1.0.0-01", std::nullopt},      // numeric pre-release identifiers have no leading zeros
      {"1.0.0-rc.01", std::nullopt},
      {"1.0.0-rc.00+b", std::nullopt},
      {"10000000000000000000.0.0", std::nullopt},  // 20 digits, although it fits 64 bits
      {"0.18446744073709551616.0", std::nullopt},
  };
  // Comparing the optionals checks both that a refusal gives nullopt and that an accepted version
  // matches in every part.
  for (const Case& c : cases) EXPECT_EQ(parse_semver(c.text), c.version) << '"' << c.text << '"';
}

TEST(SemVer, Precedence) {
  struct Case {
    const char *a, *b;
    int order;
  };
  // Build metadata never affects the order, so "1.0.0+a" equals "1.0.0+b". A version with a
  // pre-release comes before the same version without one.
  const Case cases[] = {
      {"0.8.0", "0.8.0", 0},
      {"0.9.0", "0.8.0", 1},
      {"0.8.1", "0.8.0", 1},
      {"1.0.0", "0.99.99", 1},
      {"0.10.0", "0.9.0", 1},
      {"1.0.0-alpha", "1.0.0", -1},
      {"1.0.0-alpha", "1.0.0-alpha.1", -1},
      {"1.0.0-alpha.1", "1.0.0-alpha.beta", -1},
      {"1.0.0-beta.2", "1.0.0-beta.11", -1},
      {"1.0.0-rc.1", "1.0.0-beta.11", 1},
      {"1.0.0+a", "1.0.0+b", 0},
      {"1.0.0-rc.1+a", "1.0.0-rc.1", 0},
      {"1.0.0-9", "1.0.0-10", -1},       // numbers by value
      {"1.0.0-10", "1.0.0-1a", -1},      // numbers before alphanumeric identifiers
      {"1.0.0-B", "1.0.0-a", -1},        // the rest in ASCII order
      {"1.0.0-rc.1", "1.0.0-rc.1.0", -1},
      {"9999999999999999999.0.0", "999999999999999999.0.0", 1},
      {"0.0.9999999999999999999", "0.1.0", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    const auto a = parse_semver(c.a), b = parse_semver(c.b);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(compare_precedence(*a, *b), c.order);
    // Swapping the arguments must negate the result, which checks that the comparison is
    // antisymmetric.
    EXPECT_EQ(compare_precedence(*b, *a), -c.order);
  }

  // Every pair of the ascending chain is ordered by its places.
  const std::vector<std::string> chain = {"1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta",
                                          "1.0.0-beta.2", "1.0.0-beta.11", "1.0.0-rc.1", "1.0.0", "1.0.1"};
  // The 9 entries give 81 comparisons, including each entry against itself, which must give 0.
  for (std::size_t i = 0; i < chain.size(); ++i)
    for (std::size_t j = 0; j < chain.size(); ++j)
      EXPECT_EQ(compare_precedence(*parse_semver(chain[i]), *parse_semver(chain[j])), i < j ? -1 : i == j ? 0 : 1)
          << chain[i] << " vs " << chain[j];
}

}  // namespace
}  // namespace tw::base
