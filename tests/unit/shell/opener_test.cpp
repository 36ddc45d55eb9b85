// The opener's checks before anything is handed to the desktop.
#include "shell/opener.h"

#include <gtest/gtest.h>

#include "base/format.h"
#include "platform/folders.h"
#include "support/temp_dir.h"

namespace tw::shell::opener {
namespace {

namespace fs = std::filesystem;

// Records each URI the launcher gets and each list the revealer gets; clearing reveal_works makes
// the revealer fail after it records.
struct Recorder {
  std::vector<std::string> launched;
  std::vector<std::vector<std::string>> revealed;
  bool reveal_works = true;
  Launcher launcher() {
    return [this](const std::string& uri) -> Result<Unit, std::string> {
      launched.push_back(uri);
      return Unit{};
    };
  }
  Revealer revealer() {
    return [this](const std::vector<std::string>& uris) -> Result<Unit, std::string> {
      revealed.push_back(uris);
      if (!reveal_works) return Err{std::string("no file manager")};
      return Unit{};
    };
  }
};

// Used as open_url's scope: only these four prefixes pass, and anything else gets the error text
// the first test compares.
Result<Unit, std::string> web_only(std::string_view url) {
  for (std::string_view s : {"https://", "http://", "mailto:", "tel:"})
    if (url.starts_with(s)) return Unit{};
  return Err{base::format("Not allowed to open url {}", url)};
}

TEST(Opener, OpenUrlAsksTheScopeFirst) {
  Recorder r;
  EXPECT_TRUE(open_url(web_only, r.launcher(), {{"url", "https://example.com/a?b=c"}}).ok());
  auto file = open_url(web_only, r.launcher(), {{"url", "file:///etc/passwd"}});
  ASSERT_FALSE(file.ok());
  EXPECT_EQ(file.error(), "Not allowed to open url file:///etc/passwd");
  // A with field naming a program is refused even for an allowed URL.
  auto chosen = open_url(web_only, r.launcher(), {{"url", "https://example.com"}, {"with", "/bin/sh"}});
  ASSERT_FALSE(chosen.ok());
  EXPECT_FALSE(open_url(web_only, r.launcher(), {{"url", 5}}).ok());
  // Only the first call reached the launcher: a refused URL, a with field and a non-text url never
  // do.
  EXPECT_EQ(r.launched, std::vector<std::string>{"https://example.com/a?b=c"});
}

TEST(Opener, RevealShowsTheItemOrElseItsFolder) {
  test::TempDir tmp;
  const fs::path root = *platform::canonical_path(tmp.path());
  test::write_file(root / "my file#1.txt", "x");
  // The expected URI encodes the space as %20 and # as %23, which would otherwise start a
  // fragment.
  const std::string uri = "file://" + root.string() + "/my%20file%231.txt";

  Recorder r;
  ASSERT_TRUE(reveal_item_in_dir(r.revealer(), r.launcher(), {{"paths", {(root / "my file#1.txt").string()}}}).ok());
  EXPECT_EQ(r.revealed, (std::vector<std::vector<std::string>>{{uri}}));
  EXPECT_TRUE(r.launched.empty());

  // Once revealing fails, the opener falls back to launching the item's folder; the singular path
  // key is accepted as well.
  r.reveal_works = false;
  ASSERT_TRUE(reveal_item_in_dir(r.revealer(), r.launcher(), {{"path", (root / "my file#1.txt").string()}}).ok());
  EXPECT_EQ(r.launched, std::vector<std::string>{file_uri(root)});

  // A relative path, a missing file and an empty list are each refused; the missing file's error
  // carries the system's message.
  EXPECT_FALSE(reveal_item_in_dir(r.revealer(), r.launcher(), {{"paths", {"relative.txt"}}}).ok());
  auto missing = reveal_item_in_dir(r.revealer(), r.launcher(), {{"paths", {(root / "nope").string()}}});
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().find("No such file or directory"), std::string::npos);
  EXPECT_FALSE(reveal_item_in_dir(r.revealer(), r.launcher(), {{"paths", nlohmann::json::array()}}).ok());
}

}  // namespace
}  // namespace tw::shell::opener
