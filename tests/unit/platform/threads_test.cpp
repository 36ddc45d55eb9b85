// The program's own threads: the one the generated context is built on needs its large stack and its name.
#include <gtest/gtest.h>

#include <pthread.h>

#include <array>
#include <string>
#include <thread>

#include "platform/threads.h"

namespace tw::platform {
namespace {

std::string current_thread_name() {
  std::array<char, 16> name{};
  pthread_getname_np(pthread_self(), name.data(), name.size());
  return name.data();
}

TEST(RunOnOwnThread, RunsTheBodyOnANamedThreadWithTheStackAskedForAndWaitsForIt) {
  constexpr std::size_t kStack = 8 * 1024 * 1024;
  std::thread::id ran_on;
  std::string name;
  std::size_t stack = 0;
  bool main_there = true;
  const int rc = run_on_own_thread("tw-test-stack", kStack, [&] {
    ran_on = std::this_thread::get_id();
    name = current_thread_name();
    main_there = is_main_thread();
    pthread_attr_t attr;
    pthread_getattr_np(pthread_self(), &attr);
    pthread_attr_getstacksize(&attr, &stack);
    pthread_attr_destroy(&attr);
  });
  ASSERT_EQ(rc, 0);
  EXPECT_NE(ran_on, std::this_thread::get_id());
  EXPECT_EQ(name, "tw-test-stack");
  EXPECT_FALSE(main_there);
  EXPECT_GE(stack, kStack);
  EXPECT_TRUE(is_main_thread());
}

}  // namespace
}  // namespace tw::platform
