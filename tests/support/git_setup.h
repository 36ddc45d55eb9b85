#pragma once
// Running git in the test process to set up repositories; what the command under test runs goes through its own
// runner instead.
#include <filesystem>
#include <string>

namespace tw::test {

// A text as one word of a shell command line.
std::string shell_quote(const std::string& s);

// Runs `git -C dir args` and gives what it printed (both streams); fails the test on a non-zero exit.
std::string git(const std::filesystem::path& dir, const std::string& args);

}  // namespace tw::test
