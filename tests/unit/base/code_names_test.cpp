/*
 * Checks CodeName tables, which pair enum codes with wire names. lists_every_code accepts, at
 * compile time, only a table that names every code up to the given last one, once each and in enum
 * order, with distinct and non-empty names. name_of looks a code up and uses the name of the given
 * fallback code for a value outside the enum.
 */
#include "base/code_names.h"

#include <gtest/gtest.h>

namespace tw::base {
namespace {

// The three codes have the values 0, 1 and 2, so the casts to 3 and -1 below fall outside the
// table.
enum class Demo { First, Second, Last };
using Entry = CodeName<Demo>;

constexpr auto kDemoNames = std::to_array<Entry>({{Demo::First, "FIRST"}, {Demo::Second, "SECOND"}, {Demo::Last, "LAST"}});

TEST(CodeNames, CompileTimeCheckAcceptsOnlyACompleteTableInEnumOrder) {
  // static_assert makes each case fail the build rather than the test run, which also shows the
  // check is usable in a constant expression.
  static_assert(lists_every_code(kDemoNames, Demo::Last));
  // A code without a name, two codes swapped, a code listed twice, two codes sharing a wire name, an empty name.
  static_assert(!lists_every_code(std::to_array<Entry>({{Demo::First, "FIRST"}, {Demo::Second, "SECOND"}}), Demo::Last));
  static_assert(!lists_every_code(std::to_array<Entry>({{Demo::Second, "SECOND"}, {Demo::First, "FIRST"}, {Demo::Last, "LAST"}}),
                                  Demo::Last));
  static_assert(!lists_every_code(std::to_array<Entry>({{Demo::First, "FIRST"}, {Demo::First, "SECOND"}, {Demo::Last, "LAST"}}),
                                  Demo::Last));
  static_assert(!lists_every_code(std::to_array<Entry>({{Demo::First, "FIRST"}, {Demo::Second, "FIRST"}, {Demo::Last, "LAST"}}),
                                  Demo::Last));
  static_assert(!lists_every_code(std::to_array<Entry>({{Demo::First, "FIRST"}, {Demo::Second, ""}, {Demo::Last, "LAST"}}),
                                  Demo::Last));
}

TEST(CodeNames, LooksUpEachCodeAndReadsAValueOutsideTheEnumAsTheFallback) {
  EXPECT_EQ(name_of(kDemoNames, Demo::First, Demo::Last), "FIRST");
  EXPECT_EQ(name_of(kDemoNames, Demo::Second, Demo::Last), "SECOND");
  EXPECT_EQ(name_of(kDemoNames, Demo::Last, Demo::First), "LAST");
  // 3 is past Last, so the name of the fallback, Second, is returned.
  EXPECT_EQ(name_of(kDemoNames, static_cast<Demo>(3), Demo::Second), "SECOND");
  EXPECT_EQ(name_of(kDemoNames, static_cast<Demo>(-1), Demo::First), "FIRST");
}

}  // namespace
}  // namespace tw::base
