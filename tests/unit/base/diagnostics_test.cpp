#include "base/diagnostics.h"

#include <gtest/gtest.h>

#include <string>

#include "base/build_settings.h"

namespace tw::base {
namespace {

// The message is written as given: a printf or format template in it must not be expanded.
TEST(Diagnostics, WritesOneLineAfterTheProductName) {
  for (const std::string message : {"the window could not be set up: no display", "100%s done {} {:?}", ""}) {
    const std::string want = std::string(build::kProductName) + ": " + message + "\n";
    EXPECT_EQ(diagnostic_line(message), want);
    testing::internal::CaptureStderr();
    print_diagnostic(message);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), want);
  }
}

}  // namespace
}  // namespace tw::base
