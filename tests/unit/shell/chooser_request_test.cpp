/*
 * Checks that chooser_request turns both a host's app::DialogRequest and a page's JSON options
 * into one ChooserRequest. A host request keeps its title, folder flag, filters and start folder.
 * Page options of the wrong type are skipped one by one, and a save request always has its
 * directory flag cleared.
 */
#include "shell/chooser_request.h"

#include <gtest/gtest.h>

namespace tw::shell {
namespace {

TEST(ChooserRequest, AHostRequestKeepsItsTitleKindFiltersAndStartFolder) {
  app::DialogRequest folder;
  folder.title = "Choose this project's Claude Code session folder";
  folder.folder = true;
  folder.start_folder = "/home/ana/.claude/projects";
  // A folder request with no filters and no multiple or save flags: folder maps to directory and
  // start_folder to default_path.
  ChooserRequest r = chooser_request(folder);
  EXPECT_EQ(r.title, folder.title);
  EXPECT_TRUE(r.directory);
  EXPECT_EQ(r.default_path, "/home/ana/.claude/projects");
  EXPECT_FALSE(r.multiple);
  EXPECT_FALSE(r.save);

  app::DialogRequest file;
  file.title = "Pick the signed agreement";
  file.filters = {{"PDF", {"pdf"}}};
  r = chooser_request(file);
  EXPECT_FALSE(r.directory);
  EXPECT_EQ(r.default_path, std::nullopt);  // no start folder: the chooser's own choice
  ASSERT_EQ(r.filters.size(), 1u);
  EXPECT_EQ(r.filters[0].name, "PDF");
  EXPECT_EQ(r.filters[0].extensions, std::vector<std::string>{"pdf"});
}

TEST(ChooserRequest, PageOptionsOfTheWrongTypeArePassedOverAndASaveIsNeverAFolder) {
  const nlohmann::json options = {{"title", 5},
                                  {"directory", true},
                                  {"multiple", "yes"},
                                  {"defaultPath", "/tmp/x"},
                                  {"filters", {{{"name", "Text"}, {"extensions", {"txt", 3}}}, "bad"}}};
  // Here title is a number and multiple a string, so both fall back to their defaults. The second
  // filter is not an object and 3 is not text, so only Text with txt survives.
  ChooserRequest r = chooser_request(options, false);
  EXPECT_EQ(r.title, "");
  EXPECT_TRUE(r.directory);
  EXPECT_FALSE(r.multiple);
  EXPECT_EQ(r.default_path, "/tmp/x");
  ASSERT_EQ(r.filters.size(), 1u);
  EXPECT_EQ(r.filters[0].extensions, std::vector<std::string>{"txt"});

  // The same options with save set: directory true in the options is overridden to false.
  r = chooser_request(options, true);
  EXPECT_TRUE(r.save);
  EXPECT_FALSE(r.directory);
}

}  // namespace
}  // namespace tw::shell
