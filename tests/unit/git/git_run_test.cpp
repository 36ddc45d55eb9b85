#include <gtest/gtest.h>
TEST(GitRun, Placeholder) {}
