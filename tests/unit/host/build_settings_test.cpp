// The configure-time check of the deployment values, run as the script it also is.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdlib>
#include <string>

#include "support/git_setup.h"
#include "support/temp_dir.h"

namespace {

struct ConfigureCheck {
  int status;
  std::string error;
};

ConfigureCheck check_web_host(const std::string& value) {
  tw::test::TempDir tmp;
  const std::string err = (tmp / "err.txt").string();
  const std::string cmd = tw::test::shell_quote(TW_CMAKE_COMMAND) + " " +
                          tw::test::shell_quote("-DTW_GITHUB_WEB_HOST=" + value) + " -P " +
                          tw::test::shell_quote(TW_BUILD_SETTINGS_CHECK) + " 2>" + tw::test::shell_quote(err) +
                          " >/dev/null";
  const int raw = std::system(cmd.c_str());
  return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, tw::test::read_file(tmp / "err.txt")};
}

// The credential prompt hands the token over only on https's own port, so a web host with a port would build a
// program that never signs git in: configuring with one fails and says why.
TEST(BuildSettings, TheGithubWebHostTakesNoPort) {
  for (const char* host : {"github.com", "GitHub.example.com", "ghe-1.example.com"}) {
    const ConfigureCheck r = check_web_host(host);
    EXPECT_EQ(r.status, 0) << host << ": " << r.error;
  }
  for (const char* value : {"ghe.example.com:8443", "127.0.0.1:8080", "github.com:443", "https://github.com"}) {
    const ConfigureCheck r = check_web_host(value);
    EXPECT_NE(r.status, 0) << value;
    EXPECT_NE(r.error.find("TW_GITHUB_WEB_HOST takes a host name without a port"), std::string::npos)
        << value << ": " << r.error;
    EXPECT_NE(r.error.find(value), std::string::npos) << r.error;
  }
}

}  // namespace
