/*
 * Tests export_brief_pack, which writes a list of text or Base64 entries below a chosen
 * destination folder. It answers with destDir, the written paths as given and the total bytes, or
 * with a refusal holding code, message and sometimes relPath. The tests cover the checks made
 * before writing: the settings store first, then the destination, then the OS repository path read
 * from the store. They also cover per-entry refusals and how each file goes in through a hidden
 * temporary named ".<name>.twexport-<pid>-<counter>". platform::set_replace_observer lets a test
 * change the tree in the middle of an export, and other tests race a folder swap, export in
 * parallel, kill a writer and cap descriptors. The Export fixture runs the command through
 * block_on, and run_export is also called directly with the fake app and arguments.
 */
#include "commands/export/export_args.h"
#include "commands/export/export_commands.h"
#include "commands/export/export_rules.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <thread>

#include "app/settings_store.h"
#include "base/format.h"
#include "platform/files.h"
#include "runtime/runtime.h"
#include "support/fake_app.h"
#include "support/temp_dir.h"
#include "support/temp_writer.h"

namespace tw::commands::brief_export {
namespace {

namespace fs = std::filesystem;
using Files = ExportFiles;
using test::read_file;
using test::TempDir;
using test::write_file;

// Text entries are written byte for byte, and Base64 entries are decoded first.
ExportFileArg text_file(const std::string& rel, const std::string& text) {
  return {rel, ExportFileArg::Kind::Text, text};
}
ExportFileArg base64_file(const std::string& rel, const std::string& b64) {
  return {rel, ExportFileArg::Kind::Base64, b64};
}

// ok mirrors the outcome. value is the parsed answer, kept ordered so that dump shows keys in the
// command's order.
struct Answer {
  bool ok;
  nlohmann::ordered_json value;
};

// Every temporary file left anywhere below a folder.
std::vector<std::string> temp_files(const fs::path& folder) {
  // Matches ".twexport-" anywhere in a name, so leftovers of any process count.
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(folder))
    if (e.path().filename().string().find(".twexport-") != std::string::npos) out.push_back(e.path().string());
  return out;
}

class Export : public ::testing::Test {
 protected:
  TempDir app_dir;
  TempDir dest;
  TempDir outside;
  std::shared_ptr<test::FakeApp> fake = std::make_shared<test::FakeApp>(app_dir.path());

  // destDir goes in as raw text, which lets tests pass blanks and NUL bytes.
  Answer run(const std::string& dest_dir, Files files) {
    app::CommandInput input{fake, {{"destDir", dest_dir}, {"files", app::ShapedArg(std::move(files))}}};
    const app::Outcome o = runtime::block_on(export_brief_pack(std::move(input)));
    return {o.ok, nlohmann::ordered_json::parse(o.json_text)};
  }
  Answer run(Files files) { return run(dest.path().string(), std::move(files)); }
  std::string at(const std::string& rel) const { return (dest.path() / rel).string(); }
};

TEST_F(Export, TheStoreIsReadFirst) {
  // An empty destination would be DEST_EMPTY. Getting STORE_UNREADABLE instead shows the store is
  // read before the destination is looked at.
  fake->store_error = "settings.json is locked";
  const Answer a = run("", Files{});
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.value.dump(), R"({"code":"STORE_UNREADABLE","message":"Could not read the app settings to check the OS )"
                            R"(repo path: settings.json is locked"})");
}

TEST_F(Export, DestinationRefusals) {
  // This is a directory symlink that points at a regular file, and the refusal names the resolved
  // file.txt rather than the link.
  write_file(dest / "file.txt", "x");
  fs::create_directory_symlink(dest / "file.txt", dest / "link-to-file");
  // The destination is not trimmed. Only an all-blank value is DEST_EMPTY, while a leading space
  // makes a different path that is missing and an embedded NUL fails with EINVAL. None of these
  // refusals carries relPath.
  const struct {
    std::string dest_dir;
    const char* code;
    std::string message;
  } cases[] = {
      {" \t ", "DEST_EMPTY", "No destination folder was chosen. Pick the project repo's root folder and try again."},
      {" " + dest.path().string(), "DEST_NOT_FOUND",
       "That destination does not exist or cannot be read ( " + dest.path().string() +
           "): No such file or directory (os error 2)"},
      {dest.path().string() + std::string("\0", 1), "DEST_NOT_FOUND",
       "That destination does not exist or cannot be read (" + dest.path().string() + std::string("\0", 1) +
           "): Invalid argument (os error 22)"},
      {at("link-to-file"), "DEST_NOT_A_DIRECTORY",
       "The export destination must be a folder, and " + at("file.txt") + " is not one."},
  };
  for (const auto& c : cases) {
    const Answer a = run(c.dest_dir, Files{text_file("a.md", "x")});
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.value["code"], c.code);
    EXPECT_EQ(a.value["message"], c.message);
    EXPECT_FALSE(a.value.contains("relPath"));
  }
}

TEST_F(Export, TheOsRepositoryIsOffLimits) {
  // The stored repository path is a link. Each destination is refused with the link's resolved
  // folder named, whether it is reached directly, below it or through the link.
  fs::create_directories(dest / "os/sub");
  fs::create_directory_symlink(dest / "os", dest / "os-link");
  fake->store()->set(app::kOsRepoPathKey, (dest / "os-link").string());
  const std::string refusal = "That folder is inside the tarnwick-os repo (" + at("os") +
                              "). The brief pack belongs in the client project's repo \u2014 the OS repo is only ever "
                              "changed through a pull request.";
  for (const std::string& inside : {at("os"), at("os/sub"), at("os-link/sub")}) {
    const Answer a = run(inside, Files{});
    EXPECT_EQ(a.value["code"], "DEST_INSIDE_OS_REPO") << inside;
    EXPECT_EQ(a.value["message"], refusal);
  }
  EXPECT_TRUE(run(dest.path().string(), Files{}).ok);  // the parent holds the repository: allowed

  // A stored path that does not exist, or a stored value that is not text, turns the check off, so
  // the same destination is then allowed.
  for (const auto& stored : {app::SettingsStore::Value(at("gone")), app::SettingsStore::Value(7)}) {
    fake->store()->set(app::kOsRepoPathKey, stored);
    EXPECT_TRUE(run(at("os"), Files{}).ok) << stored.dump();
  }
}

TEST_F(Export, WritesEveryFileAndSummarises) {
  write_file(dest / "BRIEF.md", "old brief");
  const Answer empty = run(Files{});
  // An empty list still succeeds, with keys in the order destDir, written, bytes.
  EXPECT_EQ(empty.value.dump(), R"({"destDir":")" + dest.path().string() + R"(","written":[],"bytes":0})");

  // bytes counts decoded bytes: 9 + 6 + 0 + 5 + 6 + 1 = 27. The newline inside the Base64 is
  // ignored, which gives the six bytes checked below.
  const Answer a = run(Files{text_file("BRIEF.md", "# Brief\r\n"),
                                    base64_file("brief-assets/img/logo.png", "iVBO\nRw0K"),
                                    text_file("brief-assets/empty.txt", ""), text_file("a.md", "first"),
                                    text_file("./a.md", "second"), text_file("brief-assets//x/./y.md", "y")});
  ASSERT_TRUE(a.ok) << a.value.dump();
  EXPECT_EQ(a.value.dump(), R"({"destDir":")" + dest.path().string() +
                                R"(","written":["BRIEF.md","brief-assets/img/logo.png","brief-assets/empty.txt",)"
                                R"("a.md","./a.md","brief-assets//x/./y.md"],"bytes":27})");
  // The existing BRIEF.md is replaced, and its CRLF is kept as written.
  EXPECT_EQ(read_file(dest / "BRIEF.md"), "# Brief\r\n");
  EXPECT_EQ(read_file(dest / "brief-assets/img/logo.png"), "\x89PNG\r\n");
  EXPECT_TRUE(fs::is_regular_file(dest / "brief-assets/empty.txt"));
  EXPECT_EQ(fs::file_size(dest / "brief-assets/empty.txt"), 0u);
  // "a.md" and "./a.md" name the same file and the later entry's contents stay there, while
  // written still lists both relPaths unnormalised.
  EXPECT_EQ(read_file(dest / "a.md"), "second");
  // The doubled slash and "." in "brief-assets//x/./y.md" collapse on disk to brief-assets/x/y.md.
  EXPECT_EQ(read_file(dest / "brief-assets/x/y.md"), "y");
  EXPECT_TRUE(temp_files(dest.path()).empty());
}

TEST_F(Export, APackSpreadOverManyFolders) {
  Files files;
  // i % 300 gives 300 top folders, each holding two g folders, so one export makes 900 folders.
  for (int i = 0; i < 600; ++i) files.push_back(text_file(base::format("f{}/g{}/x.md", i % 300, i), "x"));
  const Answer a = run(files);
  ASSERT_TRUE(a.ok) << a.value.dump();
  EXPECT_EQ(a.value["written"].size(), 600u);
  EXPECT_EQ(read_file(dest / "f299/g599/x.md"), "x");
  EXPECT_EQ(read_file(dest / "f0/g0/x.md"), "x");
}

TEST_F(Export, EntryRefusals) {
  write_file(outside / "target.md", "outside");
  fs::create_directory_symlink(outside.path(), dest / "linked");
  fs::create_symlink(outside / "target.md", dest / "link.md");
  fs::create_symlink(outside / "nothing.md", dest / "dangling.md");
  write_file(dest / "plain.md", "x");
  const std::string link_folder =
      " is a symbolic link. The export refuses to write through one, because where it points is not the folder you "
      "chose.";
  // Each case is one refusal. Duplicates are compared ignoring case and the later name is
  // reported, and a ".." component is refused. "C:" counts as leaving the destination. A link is
  // refused as a folder on the way, deeper down, or as the target itself, dangling or not. A file
  // on the way is an I/O failure, and NUL bytes fail with EINVAL when the folder is made or the
  // file is written.
  const struct {
    Files files;
    const char* code;
    std::string message;
    std::optional<std::string> rel_path;
  } cases[] = {
      {{text_file("BRIEF.md", "a"), text_file("brief.md", "b")}, "REL_PATH_DUPLICATE",
       "brief.md appears twice in one export; the second would overwrite the first.", "brief.md"},
      {{text_file("../x.md", "a")}, "REL_PATH_PARENT_ESCAPE", "Export paths may not contain `..`; ../x.md does.",
       "../x.md"},
      {{text_file("a/C:b", "a")}, "ESCAPES_DESTINATION", "C: is not inside the chosen folder.", std::nullopt},
      {{text_file("linked/x.md", "a")}, "SYMLINK_REFUSED", at("linked") + link_folder, std::nullopt},
      {{text_file("linked/deeper/x.md", "a")}, "SYMLINK_REFUSED", at("linked") + link_folder, std::nullopt},
      {{text_file("link.md", "a")}, "SYMLINK_REFUSED",
       at("link.md") + " already exists as a symbolic link; writing it would write wherever it points.", "link.md"},
      {{text_file("dangling.md", "a")}, "SYMLINK_REFUSED",
       at("dangling.md") + " already exists as a symbolic link; writing it would write wherever it points.",
       "dangling.md"},
      {{text_file("plain.md/x.png", "a")}, "IO_FAILED", at("plain.md") + " already exists and is not a folder.",
       std::nullopt},
      {{text_file(std::string("a\0b/c.md", 8), "a")}, "IO_FAILED",
       "Could not create " + at(std::string("a\0b", 3)) + ": Invalid argument (os error 22)", std::nullopt},
      {{text_file(std::string("c\0.md", 5), "a")}, "IO_FAILED",
       "Could not write " + at(std::string("c\0.md", 5)) + ": Invalid argument (os error 22)", std::nullopt},
      {{base64_file("x.png", "QQ=A")}, "BAD_BASE64", "The attachment for x.png is not valid base64: data after the padding",
       "x.png"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.files.front().rel_path);
    const Answer a = run(c.files);
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.value["code"], c.code);
    EXPECT_EQ(a.value["message"], c.message);
    // relPath is present only in the cases that list one, and the refusals raised while resolving
    // a path leave it out.
    EXPECT_EQ(a.value.contains("relPath"), c.rel_path.has_value());
    if (c.rel_path) {
      EXPECT_EQ(a.value["relPath"], *c.rel_path);
    }
  }
  // Nothing went through a link: the outside file is unchanged, and no path below a link appeared
  // outside.
  EXPECT_EQ(read_file(outside / "target.md"), "outside");
  EXPECT_FALSE(fs::exists(outside / "x.md"));
  EXPECT_FALSE(fs::exists(outside / "deeper"));
  EXPECT_FALSE(fs::exists(outside / "nothing.md"));
  // No entry named a or c exists. The names with NUL bytes were not cut short at the NUL, and
  // "a/C:b" made no folder before its refusal.
  EXPECT_FALSE(fs::exists(dest / "a"));
  EXPECT_FALSE(fs::exists(dest / "c"));
  EXPECT_TRUE(temp_files(dest.path()).empty());
}

// What a test does to the tree once, right after the first file of an export is in place: the replacement
// observer is a plain function, so the change waits here.
std::function<void()> change_after_first_file;
// Only the Rename step triggers the change. std::exchange clears the function before calling it,
// so the change runs once even though later files pass the same step.
void change_once(platform::ReplaceStep step) {
  if (step == platform::ReplaceStep::Rename && change_after_first_file) std::exchange(change_after_first_file, nullptr)();
}

// Every file below a folder, as paths relative to it.
std::vector<std::string> files_below(const fs::path& folder) {
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(folder))
    if (e.is_regular_file()) out.push_back(fs::relative(e.path(), folder).string());
  std::sort(out.begin(), out.end());
  return out;
}

// This is what is put where the moved entry stood: nothing, a directory symlink to where it went,
// or a fresh empty folder.
enum class InItsPlace { Nothing, Link, NewFolder };

TEST_F(Export, EachFileGoesWhereItsFoldersStandWhenItIsWritten) {
  using enum InItsPlace;
  const std::string link_on_the_way =
      " is a symbolic link. The export refuses to write through one, because where it points is not the folder you "
      "chose.";
  const struct {
    const char* what;
    std::string folder;  // of all six files, below the destination
    std::string moved;   // what is moved away, below the destination ("" for the destination itself)
    InItsPlace put_in_its_place;
    const char* code;     // null: the export succeeds
    std::string message;  // of the refusal, "@" standing for the destination
  } cases[] = {
      {"a folder moved away", "a/", "a", Nothing, nullptr, ""},
      {"a folder on the way moved away", "a/b/", "a", Nothing, nullptr, ""},
      {"a link in a moved folder's place", "a/", "a", Link, "SYMLINK_REFUSED", "@/a" + link_on_the_way},
      {"a link in the place of a folder on the way", "a/b/", "a", Link, "SYMLINK_REFUSED", "@/a" + link_on_the_way},
      {"the destination moved away", "a/", "", Nothing, "IO_FAILED",
       "Could not create @/a: No such file or directory (os error 2)"},
      {"the destination moved away from under its own files", "", "", Nothing, "IO_FAILED",
       "Could not resolve @: No such file or directory (os error 2)"},
      {"a new folder in the destination's place", "a/", "", NewFolder, nullptr, ""},
      {"a link in the destination's place", "a/", "", Link, "SYMLINK_REFUSED", "@" + link_on_the_way},
  };
  // The observer is process-wide, so it is installed around the loop and cleared at the end.
  platform::set_replace_observer(change_once);
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case gets its own chosen folder dest/n and its own place outside/n to move things to.
    const fs::path chosen = dest / std::to_string(n);
    const fs::path moved_to = outside / std::to_string(n++);
    fs::create_directory(chosen);
    const fs::path moved = c.moved.empty() ? chosen : chosen / c.moved;
    // The lambda holds this iteration's paths by reference. It runs inside run_export, still
    // within the loop body.
    change_after_first_file = [&] {
      fs::rename(moved, moved_to);
      if (c.put_in_its_place == Link) fs::create_directory_symlink(moved_to, moved);
      if (c.put_in_its_place == NewFolder) fs::create_directory(moved);
    };
    Files files;
    for (int i = 0; i < 6; ++i) files.push_back(text_file(c.folder + "f" + std::to_string(i) + ".md", "x"));
    const app::Outcome o = run_export(*fake, {{"destDir", chosen.string()}, {"files", app::ShapedArg(files)}});
    const auto answer = nlohmann::ordered_json::parse(o.json_text);
    // An empty function here proves the observer fired and the tree was changed.
    EXPECT_FALSE(change_after_first_file) << "the tree was never changed";

    // The first file went with the folder it was written into; no later one followed it there.
    const std::string first_file = (c.moved.empty() ? c.folder : c.folder.substr(c.moved.size() + 1)) + "f0.md";
    EXPECT_EQ(files_below(moved_to), std::vector<std::string>{first_file});
    // Successful cases show that files 1 to 5 went where the folders stand now, and that folders
    // are made again after a plain move.
    if (!c.code) {
      EXPECT_TRUE(o.ok) << o.json_text;
      EXPECT_EQ(answer.value("written", nlohmann::ordered_json::array()).size(), 6u);
      for (int i = 1; i < 6; ++i) EXPECT_EQ(read_file(chosen / (c.folder + "f" + std::to_string(i) + ".md")), "x") << i;
    } else {
      std::string message = c.message;
      message.replace(message.find('@'), 1, chosen.string());
      // Refusals are compared as whole text, code and message only, with no relPath.
      EXPECT_EQ(answer.dump(), nlohmann::ordered_json({{"code", c.code}, {"message", message}}).dump());
    }
  }
  platform::set_replace_observer(nullptr);
}

// A folder on the way that is swapped for a link and back again, as fast as it goes, while one-file exports
// run through it: each is written into the folder or refused as going through a link, never anything else.
TEST_F(Export, AFolderSwappedForALinkOnTheWayIsRefusedAsALink) {
  // dest/a is a real folder and dest/swap is a link to outside. RENAME_EXCHANGE swaps the two
  // entries atomically, so dest/a is at every moment either the folder or the link.
  fs::create_directory(dest / "a");
  fs::create_directory_symlink(outside.path(), dest / "swap");
  // This first exchange only probes for support, and which entry stands at dest/a when the race
  // starts does not matter.
  if (::renameat2(AT_FDCWD, (dest / "a").c_str(), AT_FDCWD, (dest / "swap").c_str(), RENAME_EXCHANGE) != 0)
    GTEST_SKIP() << "the file system cannot exchange two entries";
  std::atomic<bool> stop{false};
  std::thread swapper([&] {
    while (!stop)
      ::renameat2(AT_FDCWD, (dest / "a").c_str(), AT_FDCWD, (dest / "swap").c_str(), RENAME_EXCHANGE);
  });
  const app::CommandArgs args = {{"destDir", dest.path().string()},
                                 {"files", app::ShapedArg(Files{text_file("a/x.md", "x")})}};
  int written = 0, refused = 0;
  std::vector<std::string> other;
  // The loop stops early once five unexpected answers are collected.
  for (int i = 0; i < 1000 && other.size() < 5; ++i) {
    const app::Outcome o = run_export(*fake, args);
    if (o.ok) ++written;
    else if (nlohmann::json::parse(o.json_text)["code"] == "SYMLINK_REFUSED") ++refused;
    else other.push_back(o.json_text);
  }
  stop = true;
  swapper.join();
  EXPECT_THAT(other, ::testing::IsEmpty());
  // Both outcomes must occur, so the export met the path in both states, and nothing may land
  // outside through the link.
  EXPECT_GT(written, 0);
  EXPECT_GT(refused, 0);
  EXPECT_FALSE(fs::exists(outside / "x.md"));
}

TEST_F(Export, WriteFailuresLeaveEarlierFilesCompleteAndNoTemporaryFile) {
  fs::create_directories(dest / "folder.md");
  // folder.md is already a directory, so putting the temporary in its place fails with EISDIR as
  // "Could not finish writing". a.md, written before, stays complete.
  Answer a = run(Files{text_file("a.md", "one"), text_file("folder.md", "x")});
  EXPECT_EQ(a.value.dump(), R"({"code":"IO_FAILED","message":"Could not finish writing )" + at("folder.md") +
                                R"x(: Is a directory (os error 21)"})x");

  // A file name too long for its temporary name fails at the first write.
  const std::string long_name(250, 'n');
  // The 250-byte name plus the temporary's dot and suffix passes the 255-byte limit on a name,
  // which gives ENAMETOOLONG.
  a = run(Files{text_file("b.md", "two"), text_file("deep/" + long_name, "x")});
  EXPECT_EQ(a.value["message"], "Could not write " + at("deep/" + long_name) + ": File name too long (os error 36)");

  // "Q" alone decodes to no whole byte. The failure comes after assets/new was made for the entry.
  a = run(Files{text_file("c.md", "three"), text_file("assets/d.md", "four"),
                       base64_file("assets/new/e.png", "Q")});
  EXPECT_EQ(a.value["code"], "BAD_BASE64");
  EXPECT_EQ(a.value["message"],
            "The attachment for assets/new/e.png is not valid base64: truncated base64: a lone trailing character is "
            "not a byte");
  EXPECT_EQ(read_file(dest / "a.md"), "one");
  EXPECT_EQ(read_file(dest / "b.md"), "two");
  EXPECT_EQ(read_file(dest / "c.md"), "three");
  EXPECT_EQ(read_file(dest / "assets/d.md"), "four");
  EXPECT_TRUE(fs::is_directory(dest / "assets/new"));  // folders made for the failing entry stay
  EXPECT_FALSE(fs::exists(dest / "assets/new/e.png"));
  EXPECT_TRUE(temp_files(dest.path()).empty());
}

TEST_F(Export, ConcurrentExportsShareNewFolders) {
  // Each round, six threads export into the same new folders r<round>/a/b, each writing its own
  // file. All six must succeed, so a folder that another export made between check and creation is
  // not an error.
  for (int round = 0; round < 20; ++round) {
    std::vector<std::thread> threads;
    std::atomic<int> ok{0};
    for (int t = 0; t < 6; ++t)
      threads.emplace_back([&, t] {
        app::CommandArgs args = {{"destDir", dest.path().string()},
                     {"files", app::ShapedArg(Files{text_file("r" + std::to_string(round) + "/a/b/f" + std::to_string(t), "x")})}};
        if (run_export(*fake, args).ok) ++ok;
      });
    for (auto& th : threads) th.join();
    EXPECT_EQ(ok, 6) << "round " << round;
  }
}

// A process killed in the middle of a large file leaves the old target whole and no partial target.
TEST_F(Export, KilledInTheMiddleOfALargeFile) {
  write_file(dest / "big.bin", "the old contents");
  // 64 MiB, so that the writer takes long enough to be caught partway through.
  const std::size_t size = 64u << 20;
  for (int attempt = 0; attempt < 5; ++attempt) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child uses its own FakeApp, and _exit ends it without running destructors or test
    // teardown copied from the parent.
    if (child == 0) {
      test::FakeApp app(app_dir.path());
      app::CommandArgs args = {{"destDir", dest.path().string()},
                               {"files", app::ShapedArg(Files{text_file("big.bin", std::string(size, 'n'))})}};
      run_export(app, args);
      ::_exit(0);
    }
    // Wait until the child's temporary file holds part of the data, then kill the writer. The wait is long:
    // under a sanitizer on a loaded machine the child takes seconds to build its arguments.
    const std::string prefix = ".big.bin.twexport-" + std::to_string(child) + "-";
    bool caught = false;
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    const auto old_size = fs::file_size(dest / "big.bin");
    // Polling ends when the temporary holds data, when the target's size changes, or after two
    // minutes, with a 500-microsecond sleep between scans.
    while (!caught && fs::file_size(dest / "big.bin") == old_size && std::chrono::steady_clock::now() < give_up) {
      for (const auto& e : fs::directory_iterator(dest.path())) {
        struct stat st {};
        if (e.path().filename().string().starts_with(prefix) && ::stat(e.path().c_str(), &st) == 0 && st.st_size > 0)
          caught = true;
      }
      if (!caught) std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    if (read_file(dest / "big.bin") != "the old contents") {
      // The child got all the way to the rename before the kill: the new file must then be whole.
      ASSERT_EQ(fs::file_size(dest / "big.bin"), size);
      write_file(dest / "big.bin", "the old contents");
      continue;
    }
    // On this path the kill came before the rename. The temporary must have been seen and the
    // child must have died by signal, leaving only big.bin and that leftover in the folder.
    EXPECT_TRUE(caught);
    EXPECT_TRUE(WIFSIGNALED(status));
    for (const auto& e : fs::directory_iterator(dest.path()))
      EXPECT_TRUE(e.path().filename() == "big.bin" || e.path().filename().string().starts_with(".big.bin.twexport-"))
          << e.path();
    return;
  }
  FAIL() << "the writer finished before it could be killed in five attempts";
}

TEST_F(Export, NoFileGoesIntoTheOsRepositoryThroughAParentDestination) {
  fs::create_directories(dest / "osrepo/docs");
  fake->store()->set(app::kOsRepoPathKey, at("osrepo"));
  // The refusal names the entry: the destination itself is not inside the repository.
  for (const std::string planted : {"osrepo/docs/planted.md", "osrepo/planted.md", "./osrepo//new/planted.md", "osrepo"}) {
    const Answer a = run(Files{text_file("BRIEF.md", "# Brief"), text_file(planted, "x")});
    EXPECT_FALSE(a.ok) << planted;
    const std::string refusal = planted + " is inside the tarnwick-os repo (" + at("osrepo") +
                                "). The brief pack belongs in the client project's repo \u2014 the OS repo is only "
                                "ever changed through a pull request.";
    EXPECT_EQ(a.value.dump(), nlohmann::ordered_json(
                                  {{"code", "DEST_INSIDE_OS_REPO"}, {"message", refusal}, {"relPath", planted}})
                                  .dump())
        << planted;
  }
  EXPECT_FALSE(fs::exists(dest / "osrepo/docs/planted.md"));
  EXPECT_FALSE(fs::exists(dest / "osrepo/planted.md"));
  EXPECT_FALSE(fs::exists(dest / "osrepo/new"));
  // The repository folder is still a folder and was not replaced by a file.
  EXPECT_EQ(fs::status(dest / "osrepo").type(), fs::file_type::directory);
  // Beside the repository everything else is written, a name that merely starts like it too.
  const Answer a = run(Files{text_file("osrepo-notes/a.md", "a"), text_file("brief-assets/b.md", "b")});
  EXPECT_TRUE(a.ok) << a.value.dump();
}

TEST_F(Export, ALeftoverTempOfTheSameNameIsReplaced) {
  // While another export writes in the folder its leftovers are not swept, so a stale file can hold the very
  // name this process gives its next temporary (a killed writer whose process id came back).
  test::TempWriter live(dest.path(), ".other.md.twexport-1-1");
  // Stale files take the names for counters 0 to 31 of this process. The export must still succeed
  // over an existing temporary of its own name.
  for (int counter = 0; counter < 32; ++counter)
    write_file(dest / export_temp_name("BRIEF.md", static_cast<long>(::getpid()), counter), "stale");
  const Answer a = run(Files{text_file("BRIEF.md", "# Brief")});
  ASSERT_TRUE(a.ok) << a.value.dump();
  EXPECT_EQ(read_file(dest / "BRIEF.md"), "# Brief");
}

TEST_F(Export, LeftoversOfAKilledExportGoWithTheNextExportIntoTheFolderALiveOnesStay) {
  fs::create_directories(dest / "brief-assets");
  // These are stale leftovers of process 4242 at the root and in brief-assets, a ".tmp-" name
  // outside the export's pattern, and one leftover outside the destination.
  write_file(dest / ".BRIEF.md.twexport-4242-0", "half a brief");
  write_file(dest / "brief-assets/.logo.png.twexport-4242-1", "half a logo");
  write_file(dest / "brief-assets/.logo.png.tmp-4242-1", "not the export's");
  write_file(outside / ".x.md.twexport-4242-2", "another folder");
  {
    test::TempWriter live(dest.path(), ".a.md.twexport-4243-0");
    ASSERT_TRUE(run(Files{text_file("BRIEF.md", "# Brief")}).ok);
    // While its writer stands, the live temporary survives an export into the same folder. After
    // kill(), the next export removes it.
    EXPECT_TRUE(fs::exists(live.file()));
    live.kill();
    ASSERT_TRUE(run(Files{text_file("BRIEF.md", "# Brief")}).ok);
    EXPECT_FALSE(fs::exists(live.file()));
  }
  EXPECT_FALSE(fs::exists(dest / ".BRIEF.md.twexport-4242-0"));
  EXPECT_TRUE(fs::exists(dest / "brief-assets/.logo.png.twexport-4242-1"));  // no file of this export went there
  ASSERT_TRUE(run(Files{base64_file("brief-assets/logo.png", "iVBO")}).ok);
  // Once an export writes into brief-assets, that folder's leftover goes. The ".tmp-" file and the
  // one outside stay.
  EXPECT_FALSE(fs::exists(dest / "brief-assets/.logo.png.twexport-4242-1"));
  EXPECT_TRUE(fs::exists(dest / "brief-assets/.logo.png.tmp-4242-1"));
  EXPECT_TRUE(fs::exists(outside / ".x.md.twexport-4242-2"));
}

// Lowers the soft descriptor limit so that exactly `spare` more descriptors can be opened; restored at the end.
class SpareDescriptors {
 public:
  explicit SpareDescriptors(int spare) {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    std::vector<int> open;
    for (const auto& e : fs::directory_iterator("/proc/self/fd")) open.push_back(std::stoi(e.path().filename()));
    // F_DUPFD below copies stderr to the lowest free number at or above fd, which fills each
    // closed gap.
    const int highest = *std::max_element(open.begin(), open.end());
    // Fill the gaps below the highest descriptor, so the limit counts only descriptors opened from now on.
    for (int fd = 0; fd < highest; ++fd)
      if (std::find(open.begin(), open.end(), fd) == open.end() && ::fcntl(fd, F_GETFD) < 0)
        if (const int filler = ::fcntl(STDERR_FILENO, F_DUPFD, fd); filler >= 0) fillers_.push_back(filler);
    rlimit lowered = saved_;
    // Descriptors 0 to highest take highest + 1 slots, so this limit leaves exactly spare numbers
    // free. For highest 9 and spare 16 the limit is 26, leaving descriptors 10 to 25.
    lowered.rlim_cur = static_cast<rlim_t>(highest + 1 + spare);
    ::setrlimit(RLIMIT_NOFILE, &lowered);
  }
  // The saved limit comes back first, and then the filler copies are closed.
  ~SpareDescriptors() {
    ::setrlimit(RLIMIT_NOFILE, &saved_);
    for (const int fd : fillers_) ::close(fd);
  }

 private:
  rlimit saved_{};
  std::vector<int> fillers_;
};

TEST_F(Export, ADeepOrWidePackNeedsAtMostSixteenDescriptors) {
  // Warm-up: the runtime's threads and the store are in place before the limit comes down.
  ASSERT_TRUE(run(Files{text_file("warm.md", "x")}).ok);
  std::string deep;
  // The path goes 400 levels deep. Its two files come first and last, with 400 wide folders
  // between, so the export cannot keep a descriptor open per level or per folder.
  for (int i = 0; i < 400; ++i) deep += "d/";
  Files files = Files{text_file(deep + "deep.md", "deep")};
  for (int i = 0; i < 400; ++i) files.push_back(text_file(base::format("w{}/x/f.md", i), "wide"));
  files.push_back(text_file(deep + "again.md", "again"));
  Answer a;
  {
    // The limit holds only while this single export runs.
    SpareDescriptors spare(16);
    a = run(files);
  }
  ASSERT_TRUE(a.ok) << a.value.dump();
  EXPECT_EQ(a.value["written"].size(), 402u);
  EXPECT_EQ(read_file(dest.path().string() + "/" + deep + "again.md"), "again");
  EXPECT_EQ(read_file(dest / "w399/x/f.md"), "wide");
}

// With the soft limit at 1024, four threads each make 400 folders e<t>/f<i> at the same time, and
// all four must succeed. The limit is restored after the threads join.
TEST_F(Export, FourConcurrentExportsOfFourHundredFoldersAtTheUsualLimit) {
  ASSERT_TRUE(run(Files{text_file("warm.md", "x")}).ok);
  std::atomic<int> ok{0};
  std::vector<std::string> failures(4);
  {
    rlimit saved{};
    ::getrlimit(RLIMIT_NOFILE, &saved);
    rlimit usual = saved;
    usual.rlim_cur = 1024;
    ::setrlimit(RLIMIT_NOFILE, &usual);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
      threads.emplace_back([&, t] {
        Files files;
        for (int i = 0; i < 400; ++i)
          files.push_back(text_file(base::format("e{}/f{}/a.md", t, i), "a"));
        const app::Outcome o = run_export(*fake, {{"destDir", dest.path().string()}, {"files", app::ShapedArg(files)}});
        if (o.ok) ++ok;
        else failures[t] = o.json_text;
      });
    for (auto& th : threads) th.join();
    ::setrlimit(RLIMIT_NOFILE, &saved);
  }
  EXPECT_EQ(ok, 4) << failures[0] << failures[1] << failures[2] << failures[3];
}

}  // namespace
}  // namespace tw::commands::brief_export
