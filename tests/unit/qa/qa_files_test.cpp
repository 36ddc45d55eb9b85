/*
 * Tests for the QA commands' file checks: validating a project folder, reading the modification
 * time of QA-REPORT.md, reading the report itself, and writing preflight rows as JSON. Project
 * validation trims the path, requires an existing folder with a .git entry, resolves links, and
 * refuses folders inside a configured OS repository, whose setting may itself be a link. Reading
 * the report is checked against its size cap, a file that grows during the read, entries that are
 * not regular files, symlinks that lead outside the root, and permission denial. When run as root,
 * the denial is checked from a forked child that has dropped to an ordinary user.
 */
#include "commands/qa/qa_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <thread>

#include "support/temp_dir.h"

namespace tw::commands::qa {
namespace {
namespace fs = std::filesystem;

// A project folder with a .git entry inside a temp folder.
struct Project {
  test::TempDir dir;
  // The root is canonical, so expected paths match the resolved folders the validator returns.
  fs::path root = fs::canonical(dir.path()) / "proj";
  Project() { fs::create_directories(root / ".git"); }
};

TEST(ValidateQaProject, EachRefusalAndWhatPasses) {
  Project p;
  const fs::path base = p.root.parent_path();
  test::write_file(base / "file.txt", "x");
  fs::create_directories(base / "worktree");
  test::write_file(base / "worktree" / ".git", "gitdir: /elsewhere\n");
  fs::create_directories(base / "plain");
  fs::create_directories(p.root / "os" / ".git");
  fs::create_symlink(p.root, base / "link");

  struct Case {
    std::string path;
    std::optional<std::string> os_repo;
    std::optional<QaErrorCode> code;
    std::string message;  // or the canonical folder
  };
  const std::string root = p.root.string();
  // The cases show four things. A blank path after trimming counts as empty. A path with NUL fails
  // with EINVAL, yet is reported as not found. A .git file, as a worktree has, passes as a
  // repository. The OS repository setting is resolved before comparing, so p.root/os counts as
  // inside when the setting is a link to p.root, while a folder containing the OS repo, a missing
  // setting and a sibling sharing the name prefix all pass.
  const Case cases[] = {
      {" \t\n", std::nullopt, QaErrorCode::PathEmpty,
       "No project folder was given. Pick the project repo's root folder and try again."},
      {"", std::nullopt, QaErrorCode::PathEmpty,
       "No project folder was given. Pick the project repo's root folder and try again."},
      {(base / "gone").string(), std::nullopt, QaErrorCode::PathNotFound,
       "Nothing exists at " + (base / "gone").string() + " (No such file or directory (os error 2)). The folder may have been moved."},
      {root + std::string("\0x", 2), std::nullopt, QaErrorCode::PathNotFound,
       "Nothing exists at " + root + std::string("\0x", 2) + " (Invalid argument (os error 22)). The folder may have been moved."},
      {(base / "file.txt").string(), std::nullopt, QaErrorCode::PathNotADirectory,
       (base / "file.txt").string() + " is a file, not a folder."},
      {(base / "plain").string(), std::nullopt, QaErrorCode::NotAGitRepo,
       (base / "plain").string() +
           " has no .git entry, so it is not a git repository. QA runs against a project's repo root."},
      {root, root, QaErrorCode::InsideOsRepo,
       "That folder is inside the tarnwick-os repo (" + root +
           "). QA sessions run against client project repos — the OS repo is only ever changed through a pull request."},
      {(p.root / "os").string(), (base / "link").string(), QaErrorCode::InsideOsRepo,
       "That folder is inside the tarnwick-os repo (" + root +
           "). QA sessions run against client project repos — the OS repo is only ever changed through a pull request."},
      {root, (p.root / "os").string(), std::nullopt, root},          // containing the OS repository is fine
      {root, (base / "missing").string(), std::nullopt, root},       // a stale setting is ignored
      {root, (p.root.string() + "x"), std::nullopt, root},           // a sibling name is not inside
      {(base / "link").string(), std::nullopt, std::nullopt, root},  // links resolve
      {(base / "worktree").string(), std::nullopt, std::nullopt, (base / "worktree").string()},
  };
  for (const Case& c : cases) {
    // Without an expected code, the message field holds the canonical folder the validator must
    // return.
    auto r = validate_qa_project(c.path, c.os_repo);
    if (c.code) {
      ASSERT_FALSE(r) << c.path;
      EXPECT_EQ(r.error().code, *c.code) << c.path;
      EXPECT_EQ(r.error().message, c.message);
    } else {
      ASSERT_TRUE(r) << c.path << ": " << r.error().message;
      EXPECT_EQ(r->string(), c.message);
    }
  }
}

TEST(ValidateQaProject, ARelativePathResolvesAgainstTheCurrentFolder) {
  Project p;
  const fs::path before = fs::current_path();
  fs::current_path(p.root.parent_path());
  // The working folder is restored before the checks, so a failure cannot strand later tests in
  // the temp folder.
  auto r = validate_qa_project("proj", std::nullopt);
  fs::current_path(before);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, p.root);
}

TEST(ReportTime, AbsentWithoutAReportAndPresentForAnyEntry) {
  Project p;
  EXPECT_EQ(report_mtime_ms(p.root), std::nullopt);
  // Any entry counts for the time, even a folder, unlike read_qa_report below, which refuses one.
  fs::create_directories(p.root / "QA-REPORT.md");
  EXPECT_TRUE(report_mtime_ms(p.root).has_value());
}

void set_mtime(const fs::path& file, time_t seconds) {
  // Sets both access and modification time to whole seconds.
  const timeval times[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(::utimes(file.c_str(), times), 0);
}

TEST(ReadQaReport, ReturnsTheTextItsSizeAndTime) {
  Project p;
  test::write_file(p.root / "QA-REPORT.md", "ok \xff\xfe end");
  set_mtime(p.root / "QA-REPORT.md", 1700000000);
  auto r = read_qa_report(p.root);
  ASSERT_TRUE(r) << r.error().message;
  // The 9 raw bytes are counted as read. Each of 0xff and 0xfe becomes a replacement character in
  // contents. mtimeMs is 1700000000 × 1000, and the keys come out as contents, mtimeMs, bytes.
  EXPECT_EQ(to_json(*r).dump(), "{\"contents\":\"ok \xef\xbf\xbd\xef\xbf\xbd end\",\"mtimeMs\":1700000000000,\"bytes\":9}");

  // A time before the epoch is reported as 0.
  set_mtime(p.root / "QA-REPORT.md", -5);
  EXPECT_EQ(read_qa_report(p.root)->mtime_ms, 0u);
}

TEST(ReadQaReport, TheSizeCapIsExactlyTwoMebibytes) {
  Project p;
  const fs::path report = p.root / "QA-REPORT.md";
  // The cap includes its limit: 2097152 bytes is read whole, and one byte more is refused with the
  // exact size in the message.
  test::write_file(report, std::string(2097152, 'a'));
  auto at_cap = read_qa_report(p.root);
  ASSERT_TRUE(at_cap);
  EXPECT_EQ(at_cap->bytes, 2097152u);
  EXPECT_EQ(at_cap->contents.size(), 2097152u);

  test::write_file(report, std::string(2097153, 'a'));
  auto over = read_qa_report(p.root);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().code, QaErrorCode::ReportTooLarge);
  EXPECT_EQ(over.error().message, report.string() + " is 2097153 bytes, over the 2 MiB cap. That is not a QA report.");
}

TEST(ReadQaReport, AFileThatGrowsWhileBeingReadIsNeverReadPastTheCap) {
  Project p;
  const fs::path report = p.root / "QA-REPORT.md";
  const std::size_t cap = 64 * 1024;
  // The file starts 4096 bytes under a 64 KiB cap while the writer appends 64-byte pieces. A size
  // checked before reading can therefore be under the cap and grow during the read, yet each
  // result must be at most the cap or else a refusal.
  test::write_file(report, std::string(cap - 4096, 'a'));
  std::atomic<bool> done{false};
  std::thread writer([&] {
    FILE* f = std::fopen(report.c_str(), "ab");
    // The writer stops at three times the cap, or as soon as the reads are done.
    for (std::size_t written = 0; written < 3 * cap && !done; written += 64) {
      std::fwrite(std::string(64, 'b').data(), 1, 64, f);
      std::fflush(f);
    }
    std::fclose(f);
  });
  for (int i = 0; i < 200; ++i) {
    auto r = read_qa_report(p.root, cap);
    if (r) {
      EXPECT_LE(r->contents.size(), cap);
    } else {
      EXPECT_EQ(r.error().code, QaErrorCode::ReportTooLarge);
    }
  }
  done = true;
  writer.join();
}

TEST(ReadQaReport, RefusesWhatIsNotARegularFileInsideTheRoot) {
  Project p;
  const fs::path report = p.root / "QA-REPORT.md";
  const std::string root = p.root.string();

  auto missing = read_qa_report(p.root);
  EXPECT_EQ(missing.error().code, QaErrorCode::ReportMissing);
  EXPECT_EQ(missing.error().message, "No QA-REPORT.md exists at " + root + " yet.");

  fs::create_directories(report);
  auto folder = read_qa_report(p.root);
  EXPECT_EQ(folder.error().code, QaErrorCode::ReportNotAFile);
  EXPECT_EQ(folder.error().message, report.string() + " is not a regular file.");
  fs::remove(report);

  // A FIFO must be refused at once, never waited on.
  ASSERT_EQ(::mkfifo(report.c_str(), 0600), 0);
  EXPECT_EQ(read_qa_report(p.root).error().code, QaErrorCode::ReportNotAFile);
  fs::remove(report);

  test::TempDir outside;
  // The target is canonical, so the message's resolved path matches what the reader reports.
  const fs::path target = fs::canonical(outside.path()) / "stolen.md";
  test::write_file(target, "secret");
  fs::create_symlink(target, report);
  auto out = read_qa_report(p.root);
  EXPECT_EQ(out.error().code, QaErrorCode::ReportOutsideRoot);
  EXPECT_EQ(out.error().message, "QA-REPORT.md at " + root + " resolves outside the project (" + target.string() +
                                     "). A report is only ever read from inside the validated root.");
  fs::remove(report);

  // A link that resolves to a file inside the root is followed and read.
  test::write_file(p.root / "docs" / "real.md", "inside");
  fs::create_symlink(p.root / "docs" / "real.md", report);
  auto inside = read_qa_report(p.root);
  ASSERT_TRUE(inside);
  EXPECT_EQ(inside->contents, "inside");
}

TEST(ReadQaReport, AnUnreadableReportSaysWhy) {
  Project p;
  test::write_file(p.root / "QA-REPORT.md", "x");
  fs::permissions(p.root / "QA-REPORT.md", fs::perms::none);
  // The expected text carries EACCES as the OS reports it.
  const std::string expected = (p.root / "QA-REPORT.md").string() + " could not be read (Permission denied (os error 13)).";
  auto read_is_refused = [&] {
    auto r = read_qa_report(p.root);
    return !r && r.error().code == QaErrorCode::ReportUnreadable && r.error().message == expected;
  };
  if (::geteuid() != 0) {
    EXPECT_TRUE(read_is_refused());
    return;
  }
  // Root reads every file, so the read is made by a child that has become an ordinary user.
  fs::permissions(p.root.parent_path(), fs::perms::others_exec, fs::perm_options::add);
  fs::permissions(p.root, fs::perms::others_exec, fs::perm_options::add);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The group is set before the user, because after giving up root the process could no longer
  // change its group. The exit status carries the result back.
  if (child == 0) ::_exit(::setgid(65534) == 0 && ::setuid(65534) == 0 && read_is_refused() ? 0 : 1);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the ordinary user's read was not refused as expected";
}

TEST(PreflightRows, WireForm) {
  // Each row is written as key, ok, detail in that order, and rows keep their given order.
  EXPECT_EQ(to_json({{"path", true, "/p"}, {"git", false, "no"}}).dump(),
            R"([{"key":"path","ok":true,"detail":"/p"},{"key":"git","ok":false,"detail":"no"}])");
}

}  // namespace
}  // namespace tw::commands::qa
