/*
 * Checks how Result values chain. and_then runs the next step only on a value and passes an error
 * through, and map_error converts only the error. A named result can be chained and still keep its
 * value. A temporary moves move-only values and errors into the callbacks.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "base/result.h"

namespace tw {
namespace {

using Parsed = Result<int, std::string>;

// Gives the digit's value, or an error naming the character.
Parsed parse_digit(char c) {
  if (c < '0' || c > '9') return Err{std::string("not a digit: ") + c};
  return c - '0';
}

Result<int, std::string> halve(int n) {
  // Odd numbers fail, so '8' becomes 4 while '7' stops in this second step.
  if (n % 2 != 0) return Err{std::to_string(n) + " is odd"};
  return n / 2;
}

struct Failure {
  int code;
};

TEST(ResultChain, AndThenRunsTheNextStepOnlyOnAValue) {
  struct Case {
    char input;
    bool ok;
    std::string text;  // the value, or the error that reached the end
  };
  for (const Case& c : {Case{'8', true, "4"}, Case{'7', false, "7 is odd"}, Case{'x', false, "not a digit: x"}}) {
    SCOPED_TRACE(c.input);
    int calls = 0;
    auto got = parse_digit(c.input).and_then([&](int n) {
      ++calls;
      return halve(n);
    });
    ASSERT_EQ(got.ok(), c.ok);
    EXPECT_EQ(got.ok() ? std::to_string(*got) : got.error(), c.text);
    // 'x' fails inside parse_digit, so the callback never runs. '7' reaches the callback and fails
    // there.
    EXPECT_EQ(calls, c.input == 'x' ? 0 : 1);
  }
  // A named result is chained without being used up.
  const Parsed named = parse_digit('6');
  EXPECT_EQ(*named.and_then(halve), 3);
  EXPECT_EQ(*named, 6);
}

TEST(ResultChain, MapErrorConvertsTheErrorAndKeepsTheValue) {
  auto to_failure = [](const std::string& text) { return Failure{static_cast<int>(text.size())}; };
  Result<int, Failure> value = parse_digit('5').map_error(to_failure);
  ASSERT_TRUE(value.ok());
  EXPECT_EQ(*value, 5);
  Result<int, Failure> error = parse_digit('?').map_error(to_failure);
  ASSERT_FALSE(error.ok());
  // "not a digit: " has 13 characters and the '?' makes 14, which to_failure turns into the code.
  EXPECT_EQ(error.error().code, 14);  // "not a digit: ?"
}

TEST(ResultChain, ATemporaryHandsOnItsValueAndErrorByMove) {
  using Owned = Result<std::unique_ptr<int>, std::unique_ptr<std::string>>;
  // unique_ptr can only be moved, so this compiles only if and_then on a temporary hands its value
  // over by move.
  auto got = Owned(std::make_unique<int>(41)).and_then([](std::unique_ptr<int> n) -> Owned {
    ++*n;
    return n;
  });
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(**got, 42);
  auto failed = Owned(Err{std::make_unique<std::string>("gone")}).map_error([](std::unique_ptr<std::string> text) {
    return std::move(*text) + " for good";
  });
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), "gone for good");
}

}  // namespace
}  // namespace tw
