#include "support/git_setup.h"

#include <gtest/gtest.h>

#include <cstdio>

namespace tw::test {

std::string shell_quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

std::string git(const std::filesystem::path& dir, const std::string& args) {
  const std::string cmd = "git -C " + shell_quote(dir.string()) + " " + args + " 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  std::string out;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  EXPECT_EQ(::pclose(p), 0) << cmd << "\n" << out;
  return out;
}

}  // namespace tw::test
