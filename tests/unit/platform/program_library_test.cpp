// Which file holds an address: what an update replaces is found this way.
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/folders.h"
#include "platform/program_library.h"

namespace {

const char kMark = 0;

TEST(FileHolding, NamesTheExecutableOrTheLibraryAnAddressLiesIn) {
  const auto exe = tw::platform::own_executable();
  ASSERT_TRUE(exe);
  EXPECT_EQ(tw::platform::file_holding(&kMark), exe);

  const auto libc = tw::platform::file_holding(reinterpret_cast<const void*>(&::getpid));
  ASSERT_TRUE(libc);
  EXPECT_TRUE(libc->is_absolute()) << *libc;
  EXPECT_EQ(libc->filename().string().rfind("libc.so", 0), 0u) << *libc;

  int on_the_stack = 0;
  EXPECT_EQ(tw::platform::file_holding(&on_the_stack), std::nullopt);
}

}  // namespace
