/*
 * Checks parse_run_id against a table of ids, each either accepted and returned unchanged or
 * refused with an exact message that quotes the id, and checks once that parse_id puts its own
 * label in the message.
 */
#include "commands/runs/run_id.h"

#include <gtest/gtest.h>

namespace tw::commands::runs {
namespace {

TEST(RunId, TheRuleAndItsReasons) {
  struct Case {
    std::string id;
    const char* message;  // null: accepted
  };
  // The table covers the 64-byte edge and the kinds of refused input; in the last case the quote
  // and newline appear escaped as \" and \n in the message, while the non-ASCII bytes are quoted
  // as they are.
  const Case cases[] = {
      {std::string(64, 'a'), nullptr},
      {"Az09-_", nullptr},
      {"", "Run id \"\" is not usable: it is empty."},
      {std::string(65, 'a'), nullptr},  // checked below: the length reason
      {std::string(64, 'a') + " ", nullptr},
      {"run 1", "Run id \"run 1\" is not usable: only letters, digits, - and _ are allowed."},
      {"run.1", "Run id \"run.1\" is not usable: only letters, digits, - and _ are allowed."},
      {"r\xc3\xa9", "Run id \"r\xc3\xa9\" is not usable: only letters, digits, - and _ are allowed."},
      {"a\"\n", "Run id \"a\\\"\\n\" is not usable: only letters, digits, - and _ are allowed."},
  };
  for (const Case& c : cases) {
    auto id = parse_run_id(c.id);
    // Any id over 64 bytes takes this branch whatever its message field says, so 64 'a' plus a
    // space expects the length reason, not the character one: length is judged first.
    if (c.id.size() > 64) {
      ASSERT_FALSE(id) << c.id;
      EXPECT_EQ(id.error(), "Run id \"" + c.id + "\" is not usable: it is longer than 64 bytes.");
    } else if (c.message == nullptr) {
      ASSERT_TRUE(id) << c.id;
      EXPECT_EQ(*id, c.id);
    } else {
      ASSERT_FALSE(id) << c.id;
      EXPECT_EQ(id.error(), c.message);
    }
  }
  // The first argument is the label that heads the message, so the same character rule gives
  // "Brief id ..." here.
  EXPECT_EQ(parse_id("Brief id", "b.1").error(),
            "Brief id \"b.1\" is not usable: only letters, digits, - and _ are allowed.");
}

}  // namespace
}  // namespace tw::commands::runs
