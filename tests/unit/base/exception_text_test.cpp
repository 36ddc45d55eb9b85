/*
 * Checks two helpers called inside a catch block. current_exception_what gives the what() text of
 * a std::exception and nothing for any other thrown type. current_exception_text falls back to
 * "unknown error" for those other types, and an empty what() stays empty.
 */
#include "base/exception_text.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>

namespace tw::base {
namespace {

TEST(ExceptionText, StandardExceptionsGiveTheirWhatOthersNone) {
  struct Case {
    std::function<void()> raise;
    std::optional<std::string> what;
    std::string text;
  };
  const Case cases[] = {
      {[] { throw std::runtime_error("disk on fire"); }, "disk on fire", "disk on fire"},
      {[] { throw std::out_of_range(""); }, "", ""},
      {[] { throw 7; }, std::nullopt, "unknown error"},
      {[] { throw std::string("not an exception"); }, std::nullopt, "unknown error"},
  };
  for (const Case& c : cases) {
    try {
      c.raise();
      FAIL() << "did not throw";
    } catch (...) {
      EXPECT_EQ(current_exception_what(), c.what) << c.text;
      EXPECT_EQ(current_exception_text(), c.text);
    }
  }
}

}  // namespace
}  // namespace tw::base
