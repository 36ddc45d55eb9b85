#include "app/settings_store.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <future>
#include <thread>

#include "app/os_repo_path.h"
#include "platform/fd.h"
#include "platform/files.h"
#include "support/fake_app.h"
#include "support/temp_dir.h"
#include "support/temp_writer.h"

namespace tw::app {
namespace {

using test::read_file;
using test::TempDir;
using test::write_file;
using Value = SettingsStore::Value;

namespace fs = std::filesystem;

// "[[[ ... ]]]" nested `depth` deep, built as text (a value that deep could not be built by recursion).
std::string nested_text(std::size_t depth, std::string_view inner = "") {
  return std::string(depth, '[') + std::string(inner) + std::string(depth, ']');
}

bool wait_until(const std::function<bool()>& done) {
  for (int i = 0; i < 300; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

TEST(StoreRegistry, OneStorePerFileKeepingTheFirstOptions) {
  TempDir dir;
  StoreRegistry registry;
  auto host = registry.open(dir / "settings.json", StoreOptions{});
  auto page = registry.open(dir / "settings.json", StoreOptions{.auto_save = std::nullopt});
  auto other = registry.open(dir / "other.json", StoreOptions{});
  EXPECT_EQ(host, page);
  EXPECT_NE(host, other);
  EXPECT_TRUE(page->options().auto_save.has_value());
  page->set("os_repo_path", "/srv/os");
  EXPECT_EQ(host->get("os_repo_path"), Value("/srv/os"));  // visible before any save
}

TEST(SettingsStore, DamagedFilesOpenEmptyAndAreLeftAloneUntilASave) {
  const std::string damaged[] = {"[1, 2]", "not json", "", "{\"a\": 1", "\"text\"", "\xFF\xFE\x00", "null",
                                 // 100,000 deep under one key, and one level past the limit
                                 "{\"theme\": \"dark\", \"deep\": " + nested_text(100'000) + "}",
                                 "{\"deep\": " + nested_text(SettingsStore::kMaxValueDepth + 1) + "}"};
  for (const std::string& content : damaged) {
    SCOPED_TRACE(content.substr(0, 40));
    TempDir dir;
    write_file(dir / "settings.json", content);
    write_file(dir / "settings.json.damaged", "an earlier damaged file");
    StoreRegistry registry;
    testing::internal::CaptureStderr();
    auto store = registry.open(dir / "settings.json", StoreOptions{.auto_save = std::nullopt});
    const std::string noted = testing::internal::GetCapturedStderr();
    EXPECT_NE(noted.find((dir / "settings.json").string()), std::string::npos) << noted;
    EXPECT_NE(noted.find("settings.json.damaged"), std::string::npos) << noted;
    EXPECT_TRUE(store->damage().has_value());
    EXPECT_EQ(store->length(), 0u);
    EXPECT_EQ(read_file(dir / "settings.json"), content);
    store->set("theme", "dark");
    ASSERT_TRUE(store->save().ok());
    EXPECT_EQ(read_file(dir / "settings.json"), "{\n  \"theme\": \"dark\"\n}");
    // What the damaged file held is kept beside it under the next free number, the earlier copy untouched, and
    // only once.
    EXPECT_EQ(read_file(dir / "settings.json.damaged"), "an earlier damaged file");
    EXPECT_EQ(read_file(dir / "settings.json.damaged.2"), content);
    ASSERT_TRUE(store->save().ok());
    EXPECT_EQ(read_file(dir / "settings.json.damaged.2"), content);
    EXPECT_FALSE(fs::exists(dir / "settings.json.damaged.3"));
  }
}

// Each damaged file of one store, one after another, is kept: none replaces the copy of the one before.
TEST(SettingsStore, EveryDamagedFileIsKept) {
  TempDir dir;
  const std::string damaged[] = {"not json", "[1, 2]", "{\"a\": 1"};
  for (const std::string& content : damaged) {
    write_file(dir / "settings.json", content);
    StoreRegistry registry;
    testing::internal::CaptureStderr();
    auto store = registry.open(dir / "settings.json", StoreOptions{.auto_save = std::nullopt});
    testing::internal::GetCapturedStderr();
    ASSERT_TRUE(store->damage().has_value()) << content;
    ASSERT_TRUE(store->save().ok()) << content;
  }
  EXPECT_EQ(read_file(dir / "settings.json.damaged"), "not json");
  EXPECT_EQ(read_file(dir / "settings.json.damaged.2"), "[1, 2]");
  EXPECT_EQ(read_file(dir / "settings.json.damaged.3"), "{\"a\": 1");
  EXPECT_EQ(read_file(dir / "settings.json"), "{}");
}

// A damaged file passes its own mode on to the new one.
TEST(SettingsStore, AFileMadeInPlaceOfADamagedOneHasTheRightMode) {
  const mode_t umask_before = ::umask(022);
  TempDir dir;
  StoreRegistry registry;
  write_file(dir / "private.json", "not json");
  ::chmod((dir / "private.json").c_str(), 0600);
  testing::internal::CaptureStderr();
  auto secret = registry.open(dir / "private.json", StoreOptions{.auto_save = std::nullopt});
  testing::internal::GetCapturedStderr();
  ASSERT_TRUE(secret->save().ok());
  ::umask(umask_before);

  EXPECT_EQ(fs::status(dir / "private.json").permissions() & fs::perms::mask, fs::perms(0600));
  EXPECT_EQ(read_file(dir / "private.json.damaged"), "not json");
}

// Runs `work` in a forked child that has given up root for the unprivileged id 65534, and gives what the child
// wrote on standard error followed by what `work` returned. The child has no store writer thread (a fork copies
// only the calling thread), so `work` calls the writer's step itself.
std::string as_unprivileged_user(const std::function<std::string()>& work) {
  int report[2];
  EXPECT_EQ(::pipe(report), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(report[0]);
    ::dup2(report[1], 2);
    if (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0)
      ::_exit(3);
    const std::string said = work();
    (void)!::write(2, said.data(), said.size());
    ::_exit(0);
  }
  ::close(report[1]);
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::read(report[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  ::close(report[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << ": " << out;
  return out;
}

// A damaged file in a folder the user may not change (one a run with sudo made) but in a file the user may
// write costs what the damaged file held, never the changes: it cannot be kept beside the file, so the save
// rewrites the file in place and says that the damaged contents are lost.
TEST(SettingsStore, ADamagedFileInAFolderTheUserMayNotChangeIsRewrittenInPlace) {
  for (const std::string content : {"not json", "[1, 2]", ""}) {
    SCOPED_TRACE(content);
    TempDir dir;
    const fs::path folder = dir / "io.tarnwick.os";
    fs::create_directories(folder);
    const fs::path file = folder / "settings.json", good = folder / "good.json";
    write_file(file, content);
    write_file(good, R"({"theme": "light"})");
    for (const fs::path& p : {dir.path(), folder}) ASSERT_EQ(::chmod(p.c_str(), 0755), 0);
    for (const fs::path& p : {file, good}) ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0);
    struct stat before {};
    ASSERT_EQ(::stat(file.c_str(), &before), 0);

    const std::string said = as_unprivileged_user([&] {
      std::string out;
      const auto outcome = [&](const char* step, const Result<Unit, std::string>& r) {
        out += std::string(step) + ": " + (r.ok() ? std::string("saved") : r.error()) + "\n";
      };
      StoreRegistry registry;
      auto store = registry.open(file, StoreOptions{.auto_save = std::nullopt});
      (void)store->set("theme", "dark");
      outcome("first", store->write_snapshot());
      (void)store->set("k", 1);
      outcome("second", store->write_snapshot());
      auto other = registry.open(good, StoreOptions{.auto_save = std::nullopt});
      (void)other->set("theme", "dark");
      outcome("good", other->write_snapshot());
      return out;
    });
    EXPECT_NE(said.find("first: saved\nsecond: saved\ngood: saved\n"), std::string::npos) << said;
    // Said once: the second save finds the store's own file.
    const std::string notice = "the damaged settings file " + file.string() + " could not be kept as " +
                               file.string() +
                               ".damaged: Permission denied (os error 13); it was rewritten with the store's "
                               "contents, and what it held is lost.";
    const std::size_t at = said.find(notice);
    EXPECT_NE(at, std::string::npos) << said;
    EXPECT_EQ(said.find(notice, at + 1), std::string::npos) << said;
    EXPECT_EQ(read_file(file), "{\n  \"theme\": \"dark\",\n  \"k\": 1\n}");
    EXPECT_EQ(read_file(good), "{\n  \"theme\": \"dark\"\n}");
    struct stat after {};
    ASSERT_EQ(::stat(file.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);  // the same file, rewritten
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(folder)) left.push_back(e.path().filename().string());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"good.json", "settings.json"}));
  }
}

// What the settings file is, or leads to, when it is no regular file is never renamed, moved, replaced or
// removed: a save writes into it where it takes a write at once, and otherwise fails naming the file and why.
TEST(SettingsStore, WhatIsNoRegularFileStaysTheSameThingThroughSavesAndExit) {
  TempDir dir;
  const fs::path things = dir / "things";
  fs::create_directories(things / "Documents");
  write_file(things / "Documents/thesis.txt", "chapter one\n");
  // A device like /dev/null, made here so that nothing outside the test is at stake.
  ASSERT_EQ(::mknod((things / "null").c_str(), S_IFCHR | 0666, ::makedev(1, 3)), 0);
  ASSERT_EQ(::mkfifo((things / "pipe").c_str(), 0600), 0);
  fs::create_directories(dir / "folder.json/inside");

  struct Case {
    std::string link;  // the store's file, a link to the thing; empty: the thing itself is the store's file
    fs::path thing;
    std::string refusal;  // what a failed save says; empty: the save writes into it
  };
  const auto refused = [&](const std::string& file, const std::string& what) {
    return "the settings file " + (dir / file).string() + " " + what +
           "; the store never replaces what is not a regular file, so nothing was written";
  };
  const Case cases[] = {
      {"device.json", things / "null", ""},
      {"pipe.json", things / "pipe",
       refused("pipe.json", "leads to " + (things / "pipe").string() + ", a FIFO that no program reads")},
      {"documents.json", things / "Documents",
       refused("documents.json",
               "leads to " + (things / "Documents").string() + ", a folder, which cannot be written as a file")},
      {"", dir / "folder.json", refused("folder.json", "is a folder, which cannot be written as a file")},
  };
  struct Identity {
    dev_t dev;
    ino_t ino;
    mode_t type;
  };
  const auto identity = [](const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return Identity{st.st_dev, st.st_ino, static_cast<mode_t>(st.st_mode & S_IFMT)};
  };
  // A save that waits for the FIFO's reader fails the test, and a reader then lets it go.
  const auto without_waiting = [&](const std::function<void()>& save) {
    auto saved = std::async(std::launch::async, save);
    if (saved.wait_for(std::chrono::seconds(30)) == std::future_status::ready) return;
    ADD_FAILURE() << "a save waited for a reader";
    auto reader = platform::open_path(things / "pipe", platform::OpenFor::Reading, platform::Links::Follow);
    saved.wait();
  };
  StoreRegistry registry;
  std::vector<Identity> before;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.thing.string());
    before.push_back(identity(c.thing));
    const fs::path file = c.link.empty() ? c.thing : dir / c.link;
    if (!c.link.empty()) fs::create_symlink(c.thing, file);
    testing::internal::CaptureStderr();
    auto store = registry.open(file, StoreOptions{.auto_save = std::nullopt});
    const std::string noted = testing::internal::GetCapturedStderr();
    EXPECT_EQ(noted.find(".damaged"), std::string::npos) << noted;
    ASSERT_TRUE(store->set("theme", "dark").ok());
    for (int save = 0; save < 2; ++save) {
      Result<Unit, std::string> result = Unit{};
      without_waiting([&] { result = store->save(); });
      if (c.refusal.empty()) {
        EXPECT_TRUE(result.ok()) << result.error();
        continue;
      }
      if (result.ok()) {
        ADD_FAILURE() << "saved";
        continue;
      }
      EXPECT_EQ(result.error(), c.refusal);
    }
  }
  without_waiting([&] { registry.save_all(); });  // a normal exit

  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.thing.string());
    const Identity after = identity(c.thing);
    EXPECT_EQ(after.dev, before[i].dev);
    EXPECT_EQ(after.ino, before[i].ino);
    EXPECT_EQ(after.type, before[i].type);
    EXPECT_FALSE(fs::exists(fs::symlink_status(c.thing.string() + ".damaged")));
    if (!c.link.empty()) {
      EXPECT_EQ(fs::read_symlink(dir / c.link), c.thing);
    }
  }
  EXPECT_EQ(read_file(things / "Documents/thesis.txt"), "chapter one\n");
  EXPECT_TRUE(fs::is_directory(dir / "folder.json/inside"));
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(things)) left.push_back(e.path().filename().string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"Documents", "null", "pipe"}));
}

// A FIFO that a program reads gets the file's text written into it.
TEST(SettingsStore, AFifoWithAReaderIsWrittenInto) {
  TempDir dir;
  ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
  fs::create_symlink(dir / "pipe", dir / "settings.json");
  auto reader = platform::open_path(dir / "pipe", platform::OpenFor::Reading, platform::Links::Follow);
  ASSERT_TRUE(reader.ok());
  StoreRegistry registry;
  testing::internal::CaptureStderr();
  auto store = registry.open(dir / "settings.json", StoreOptions{.auto_save = std::nullopt});
  testing::internal::GetCapturedStderr();
  ASSERT_TRUE(store->set("theme", "dark").ok());
  const auto saved = store->save();
  ASSERT_TRUE(saved.ok()) << saved.error();
  auto text = platform::read_up_to(*reader, 1 << 16);
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text, "{\n  \"theme\": \"dark\"\n}");
  EXPECT_TRUE(fs::is_fifo(fs::symlink_status(dir / "pipe")));
}

TEST(SettingsStore, AValueNestedPastTheLimitIsRefusedAndChangesNothing) {
  TempDir dir;
  StoreRegistry registry;
  auto store = registry.open(dir / "settings.json", StoreOptions{.auto_save = std::nullopt});
  ASSERT_TRUE(store->set("theme", "dark").ok());
  const std::size_t limit = SettingsStore::kMaxValueDepth;
  ASSERT_TRUE(store->set("deepest", Value::parse(nested_text(limit, "1"))).ok());
  ASSERT_TRUE(store->set("object", Value::parse("{\"a\": " + nested_text(limit - 1) + "}")).ok());
  for (const std::string& text : {nested_text(limit + 1), nested_text(20'000), "{\"a\": " + nested_text(limit) + "}"}) {
    auto refused = store->set("theme", Value::parse(text));
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(),
              "The value for \"theme\" nests arrays and objects deeper than 128 levels, which the settings store "
              "does not keep; nothing was changed.");
  }
  EXPECT_EQ(store->get("theme"), Value("dark"));
  ASSERT_TRUE(store->save().ok());
  StoreRegistry next;
  auto reopened = next.open(dir / "settings.json", StoreOptions{.auto_save = std::nullopt});
  EXPECT_FALSE(reopened->damage().has_value());
  EXPECT_EQ(reopened->length(), 3u);
  EXPECT_EQ(reopened->get("deepest"), Value::parse(nested_text(limit, "1")));
}

TEST(SettingsStore, WhatItWritesOpensAgainAndAChangePastTheReadLimitIsRefused) {
  TempDir dir;
  {
    // A 65 MiB text, past what the store once read, is there at the next start.
    const std::string big(65u << 20, 'x');
    StoreRegistry registry;
    auto store = registry.open(dir / "big.json", StoreOptions{.auto_save = std::nullopt});
    ASSERT_TRUE(store->set("os_repo_path", "/srv/os").ok());
    ASSERT_TRUE(store->set("notes", big).ok());
    ASSERT_TRUE(store->save().ok());
    StoreRegistry next;
    auto reopened = next.open(dir / "big.json", StoreOptions{.auto_save = std::nullopt});
    EXPECT_EQ(reopened->get("os_repo_path"), Value("/srv/os"));
    EXPECT_TRUE(reopened->get("notes") == Value(big));
  }
  // The store counts the bytes of the file it would write exactly: a limit of exactly that size takes the
  // values, and one byte less refuses the last of them.
  const std::pair<std::string, Value> values[] = {{"theme", "dark"},
                                                  {"github_identity", Value::parse(R"({"login": "ana", "scopes": ["repo", "gist"], "n": [1.5, null, {"k": []}]})")},
                                                  {"t\u00e9st \"q\"", "line\nbreak \u00e9"}};
  StoreRegistry sizing;
  auto measured = sizing.open(dir / "measured.json", StoreOptions{.auto_save = std::nullopt});
  for (const auto& [k, v] : values) ASSERT_TRUE(measured->set(k, v).ok());
  ASSERT_TRUE(measured->save().ok());
  const std::size_t size = fs::file_size(dir / "measured.json");
  for (const std::size_t limit : {size, size - 1}) {
    StoreRegistry registry;
    auto store = registry.open(dir / ("limit-" + std::to_string(limit) + ".json"),
                               StoreOptions{.auto_save = std::nullopt, .file_limit = limit});
    ASSERT_TRUE(store->set(values[0].first, values[0].second).ok());
    ASSERT_TRUE(store->set(values[1].first, values[1].second).ok());
    auto last = store->set(values[2].first, values[2].second);
    if (limit == size) {
      EXPECT_TRUE(last.ok());
      continue;
    }
    ASSERT_FALSE(last.ok());
    EXPECT_EQ(last.error(), "The value for \"t\u00e9st \\\"q\\\"\" would make the settings file larger than the " +
                                std::to_string(limit) + " bytes the store reads back; nothing was changed.");
    EXPECT_EQ(store->length(), 2u);
  }
  // A file over the limit is damaged, not read.
  StoreRegistry small;
  testing::internal::CaptureStderr();
  auto over = small.open(dir / "measured.json", StoreOptions{.auto_save = std::nullopt, .file_limit = size - 1});
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(over->length(), 0u);
  EXPECT_TRUE(over->damage().has_value());
}

TEST(SettingsStore, ASaveWritesWhereALinkLeadsAndKeepsTheMode) {
  TempDir dir;
  fs::create_directories(dir / "dotfiles");
  fs::create_directories(dir / "config");
  write_file(dir / "dotfiles/settings.json", R"({"theme": "light"})");
  ::chmod((dir / "dotfiles/settings.json").c_str(), 0600);
  fs::create_symlink("../dotfiles/settings.json", dir / "config/settings.json");
  // A dangling link: the file is created where it points, its folder too.
  fs::create_symlink(dir / "dotfiles/new/other.json", dir / "config/other.json");

  StoreRegistry registry;
  auto linked = registry.open(dir / "config/settings.json", StoreOptions{.auto_save = std::nullopt});
  auto dangling = registry.open(dir / "config/other.json", StoreOptions{.auto_save = std::nullopt});
  EXPECT_EQ(linked->get("theme"), Value("light"));
  ASSERT_TRUE(linked->set("theme", "dark").ok());
  ASSERT_TRUE(linked->save().ok());
  ASSERT_TRUE(dangling->set("k", 1).ok());
  ASSERT_TRUE(dangling->save().ok());

  EXPECT_TRUE(fs::is_symlink(dir / "config/settings.json"));
  EXPECT_EQ(read_file(dir / "dotfiles/settings.json"), "{\n  \"theme\": \"dark\"\n}");
  EXPECT_EQ(fs::status(dir / "dotfiles/settings.json").permissions() & fs::perms::mask, fs::perms(0600));
  EXPECT_TRUE(fs::is_symlink(dir / "config/other.json"));
  EXPECT_EQ(read_file(dir / "dotfiles/new/other.json"), "{\n  \"k\": 1\n}");
  for (const auto& e : fs::directory_iterator(dir / "dotfiles"))
    EXPECT_FALSE(e.path().filename().string().starts_with(".")) << e.path();
}

TEST(SettingsStore, AFolderThatCannotBeWrittenFallsBackToRewritingTheFileInPlace) {
  TempDir dir;
  write_file(dir / "settings.json", R"({"theme": "light", "long": "a value longer than what replaces it"})");
  struct stat before {};
  ASSERT_EQ(::stat((dir / "settings.json").c_str(), &before), 0);
  // Tests run as root, so the folder's lack of write access is told by the check the store asks.
  static fs::path folder;
  folder = dir.path();
  platform::set_writable_check([](const fs::path& p) { return p != folder; });
  StoreRegistry registry;
  auto store = registry.open(dir / "settings.json", StoreOptions{.auto_save = std::nullopt});
  ASSERT_TRUE(store->remove("long"));
  ASSERT_TRUE(store->set("theme", "dark").ok());
  const auto saved = store->save();
  platform::set_writable_check(nullptr);
  ASSERT_TRUE(saved.ok()) << saved.error();
  struct stat after {};
  ASSERT_EQ(::stat((dir / "settings.json").c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);  // the same file, rewritten
  EXPECT_EQ(read_file(dir / "settings.json"), "{\n  \"theme\": \"dark\"\n}");
}

TEST(SettingsStore, LeftoversOfAKilledWriterGoAtTheNextOpenALiveWritersStay) {
  TempDir dir;
  write_file(dir / "settings.json", R"({"theme": "dark"})");
  write_file(dir / ".settings.json.tmp-4242-7", "{\"half");  // a writer killed long ago
  const std::string kept[] = {".other.json.tmp-1-2", "settings.json.tmp-1-2", ".settings.json.tmp-x-2", "notes.txt"};
  for (const std::string& name : kept) write_file(dir / name, "not the store's");
  {
    test::TempWriter live(dir.path(), ".settings.json.tmp-4243-0");
    StoreRegistry registry;
    registry.open(dir / "settings.json", StoreOptions{.auto_save = std::nullopt});
    // While a writer holds the folder nothing of its kind is taken away.
    EXPECT_TRUE(fs::exists(live.file()));
    EXPECT_TRUE(fs::exists(dir / ".settings.json.tmp-4242-7"));
    live.kill();
    StoreRegistry next;
    auto store = next.open(dir / "settings.json", StoreOptions{.auto_save = std::nullopt});
    EXPECT_FALSE(fs::exists(live.file()));
    EXPECT_EQ(store->get("theme"), Value("dark"));
  }
  EXPECT_FALSE(fs::exists(dir / ".settings.json.tmp-4242-7"));
  for (const std::string& name : kept) EXPECT_TRUE(fs::exists(dir / name)) << name;
}

TEST(SettingsStore, LoadsAnObjectAndSavesWholeWithTwoSpaces) {
  TempDir dir;
  write_file(dir / "settings.json", R"({"os_repo_path": "/srv/os", "github_identity": {"login": "ana", "scopes": []}})");
  StoreRegistry registry;
  auto store = registry.open(dir / "settings.json", StoreOptions{.auto_save = std::nullopt});
  EXPECT_EQ(store->length(), 2u);
  EXPECT_EQ(store->get("github_identity")->at("login"), "ana");
  EXPECT_TRUE(store->remove("os_repo_path"));
  EXPECT_FALSE(store->remove("os_repo_path"));
  ASSERT_TRUE(store->save().ok());
  EXPECT_EQ(read_file(dir / "settings.json"),
            "{\n  \"github_identity\": {\n    \"login\": \"ana\",\n    \"scopes\": []\n  }\n}");
  // The write went through a temporary file that is gone again.
  int entries = 0;
  for (auto& e : std::filesystem::directory_iterator(dir.path())) (void)e, ++entries;
  EXPECT_EQ(entries, 1);
}

TEST(SettingsStore, AutoSavesAfterTheQuietPeriod) {
  TempDir dir;
  StoreRegistry registry;
  const auto file = dir / "nested" / "io.tarnwick.os" / "settings.json";
  auto store = registry.open(file, StoreOptions{});
  ASSERT_EQ(store->options().auto_save, std::chrono::milliseconds(100));
  // Changes closer together than the quiet period, spanning more than it.
  std::filesystem::file_time_type last_change;
  for (int i = 0; i < 8; ++i) {
    if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    last_change = std::filesystem::file_time_type::clock::now();
    store->set("n", i);
  }
  ASSERT_TRUE(wait_until([&] { return std::filesystem::exists(file) && read_file(file) == "{\n  \"n\": 7\n}"; }));
  // The wait restarted with each change: the file was written a quiet period after the last one, however the
  // changes were spread. File times come from a coarse clock that may lag by a tick, hence the margin.
  const auto written = std::filesystem::last_write_time(file);
  EXPECT_GE(written - last_change, std::chrono::milliseconds(100) - std::chrono::milliseconds(15));

  // Removing an absent key is no change; removing a present one saves again.
  EXPECT_FALSE(store->remove("absent"));
  EXPECT_TRUE(store->remove("n"));
  ASSERT_TRUE(wait_until([&] { return read_file(file) == "{}"; }));
}

TEST(SettingsStore, NoAutoSaveWhenSwitchedOff) {
  TempDir dir;
  StoreRegistry registry;
  auto store = registry.open(dir / "s.json", StoreOptions{.auto_save = std::nullopt});
  auto witness = registry.open(dir / "witness.json", StoreOptions{});
  store->set("a", 1);
  // One writer serves every store in the order they fall due: once the store changed after this one with the
  // default quiet period is written, this one would have been too.
  witness->set("a", 1);
  ASSERT_TRUE(wait_until([&] { return std::filesystem::exists(dir / "witness.json"); }));
  EXPECT_FALSE(std::filesystem::exists(dir / "s.json"));
}

TEST(StoreRegistry, SaveAllWritesEveryOpenStoreEvenUnchanged) {
  TempDir dir;
  StoreRegistry registry;
  registry.open(dir / "a" / "settings.json", StoreOptions{.auto_save = std::nullopt});
  registry.open(dir / "b.json", StoreOptions{.auto_save = std::nullopt})->set("k", true);
  registry.save_all();
  EXPECT_EQ(read_file(dir / "a" / "settings.json"), "{}");
  EXPECT_EQ(read_file(dir / "b.json"), "{\n  \"k\": true\n}");
}

TEST(SettingsStore, ASaveThatCannotWriteIsReported) {
  TempDir dir;
  write_file(dir / "blocker", "a file where the folder should be");
  StoreRegistry registry;
  auto store = registry.open(dir / "blocker" / "settings.json", StoreOptions{.auto_save = std::nullopt});
  auto saved = store->save();
  ASSERT_FALSE(saved.ok());
  EXPECT_NE(saved.error().find("(os error "), std::string::npos);
}

TEST(SettingsStore, ListenersHearSetsAndRemovals) {
  TempDir dir;
  StoreRegistry registry;
  auto store = registry.open(dir / "s.json", StoreOptions{.auto_save = std::nullopt});
  std::vector<std::string> heard;
  const auto id = store->add_listener([&](const std::string& key, const std::optional<Value>& v) {
    heard.push_back(key + "=" + (v ? v->dump() : "none"));
  });
  store->set("a", 1);
  store->set("b", "x");
  store->remove("a");
  store->clear();
  store->remove_listener(id);
  store->set("c", 2);
  EXPECT_EQ(heard, (std::vector<std::string>{"a=1", "b=\"x\"", "a=none", "b=none"}));
}

TEST(SettingsFile, LivesInTheConfigFolderUnderTheIdentifier) {
  TempDir dir;
  {
    test::ScopedEnv xdg("XDG_CONFIG_HOME", dir.path().c_str());
    EXPECT_EQ(*resolve_store_file("settings.json"), dir / "io.tarnwick.os" / "settings.json");
  }
  {
    test::ScopedEnv xdg("XDG_CONFIG_HOME", "relative/ignored");
    test::ScopedEnv home("HOME", dir.path().c_str());
    EXPECT_EQ(*resolve_store_file("settings.json"), dir / ".config" / "io.tarnwick.os" / "settings.json");
  }
}

TEST(ReadOsRepoPath, OnlyAJsonStringCountsAndIsReturnedAsStored) {
  struct Case {
    std::optional<Value> stored;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt},
      {Value(nullptr), std::nullopt},
      {Value(true), std::nullopt},
      {Value(5), std::nullopt},
      {Value(2.5), std::nullopt},
      {Value::array({"/srv/os"}), std::nullopt},
      {Value::object({{"path", "/srv/os"}}), std::nullopt},
      {Value(""), std::string("")},
      {Value("  /srv/os  "), std::string("  /srv/os  ")},
      {Value("relative/os"), std::string("relative/os")},
  };
  for (const Case& c : cases) {
    TempDir dir;
    test::FakeApp app(dir.path());
    if (c.stored) app.store()->set(kOsRepoPathKey, *c.stored);
    auto got = read_os_repo_path(app);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(*got, c.expected) << (c.stored ? c.stored->dump() : "absent");
  }
}

TEST(ReadOsRepoPath, AStoreThatCannotBeOpened) {
  TempDir dir;
  test::FakeApp app(dir.path());
  app.store_error = "the store is gone";
  auto got = read_os_repo_path(app);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error(), "Could not read the app settings to check the OS repo path: the store is gone");
}

TEST(ReadOsRepoPath, ReadsFromMemoryWithoutWriting) {
  TempDir dir;
  test::FakeApp app(dir.path());
  auto got = read_os_repo_path(app);
  ASSERT_TRUE(got.ok());
  EXPECT_FALSE(got->has_value());
  EXPECT_FALSE(std::filesystem::exists(dir / "settings.json"));
}

}  // namespace
}  // namespace tw::app
