// Program lookup, run folders, error texts and the interview queue.
#include <sched.h>
#include <sys/mount.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>

#include "commands/proc/child_setup.h"
#include "commands/proc/proc_error.h"
#include "commands/proc/proc_line.h"
#include "commands/proc/stdin_queue.h"
#include "support/fake_bin.h"
#include "support/temp_dir.h"

namespace tw::commands::proc {
namespace {

namespace fs = std::filesystem;

// The resolver's not-found text with a {} slot for the folder list. The tests compare whole
// messages against it, so any change to the wording in the resolver has to be made here too.
const std::string kNotFoundGit =
    "git was not found. This app looked on its own PATH — which is not the PATH your shell sets up, because an app "
    "opened from Finder or the Dock never reads your shell's startup files — and then in these known install "
    "folders: {}. If git runs in your terminal, it is installed somewhere else: install it into one of those "
    "folders, or open the app from a terminal that can already see it.";

// Puts the caller's already-joined folder list into the first "{}". For example, "/x, /y" gives
// "...install folders: /x, /y. If git...", and an empty list leaves "folders: ." in the text.
std::string not_found_for(const std::string& folders) {
  std::string m = kNotFoundGit;
  m.replace(m.find("{}"), 2, folders);
  return m;
}

// PATH entries that are empty, relative, a folder, or a file without execute permission are passed
// over, and only then are the install folders tried in their given order.
TEST(ResolveProgram, SearchesAbsolutePathEntriesThenInstallFolders) {
  test::TempDir t;
  const auto a = t / "a", b = t / "b", i1 = t / "i1", i2 = t / "i2";
  for (const auto& d : {a, b, i1, i2}) fs::create_directories(d);
  fs::create_directories(a / "git");                  // a folder named git: skipped
  test::write_file(b / "git", "#!/bin/sh\n");          // not executable: skipped
  const auto in_i2 = test::install_fake_child(i2, "git");

  // Found through the second install folder after PATH entries that do not count.
  auto r = resolve_program_in(ProcProgram::Git, a.string() + "::" + b.string() + ":relative", {i1, i2});
  // Here "a" holds a folder named git, "b" holds a git that cannot run, the "::" gap and
  // "relative" do not count, and i1 is empty, so i2's copy is the one found.
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(*r, in_i2);

  // PATH wins over the install folders, in its own order.
  const auto in_a2 = test::install_fake_child(t / "a2", "git");
  // a2 comes first in PATH and holds a runnable git, so it is chosen over the copy still present
  // in i2.
  r = resolve_program_in(ProcProgram::Git, (t / "a2").string() + ":" + a.string(), {i2});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, in_a2);

  // The message names every install folder, present or not.
  r = resolve_program_in(ProcProgram::Git, a.string(), {i1, t / "missing"});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, ProcErrorKind::BinNotFound);
  // The folders are joined with ", ", and t/missing is listed even though it does not exist, so
  // the message lists where the resolver looked, not what it found.
  EXPECT_EQ(r.error().message, not_found_for(i1.string() + ", " + (t / "missing").string()));
  EXPECT_FALSE(r.error().exit_code.has_value());

  // An empty PATH with no install folders still fails as BinNotFound, and nothing is put into the
  // folder list.
  r = resolve_program_in(ProcProgram::Git, "", {});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, not_found_for(""));
}

TEST(ResolveProgram, RelativePathEntriesAreNeverUsed) {
  // A client repository holding bin/git must not get it run from inside the repository.
  test::TempDir t;
  test::install_fake_child(t / "bin", "git");
  const auto old = fs::current_path();
  fs::current_path(t.path());
  // "bin", "./bin" and "." would each reach t/bin/git from this working folder if relative entries
  // were used. The old folder is restored before the check, so a failure cannot leave later tests
  // running inside the temp folder.
  auto r = resolve_program_in(ProcProgram::Git, "bin:./bin:.", {});
  fs::current_path(old);
  EXPECT_FALSE(r.ok());
}

TEST(ResolveProgram, KnownInstallFolders) {
  test::TempDir home;
  test::ScopedEnv h("HOME", home.path().c_str());
  test::ScopedEnv p("PATH", "");
  // With an absolute HOME, HOME/.local/bin comes first, then the two system folders in that order.
  EXPECT_EQ(known_install_dirs(), (std::vector<fs::path>{home / ".local/bin", "/usr/local/bin", "/usr/bin"}));
  {
    test::ScopedEnv relative_home("HOME", "relative/home");
    // A relative HOME is dropped from the list, not resolved against the current folder.
    EXPECT_EQ(known_install_dirs(), (std::vector<fs::path>{"/usr/local/bin", "/usr/bin"}));
  }

  // $HOME/.local/bin, then the system's own folder with the real git.
  const auto in_home = test::install_fake_child(home / ".local/bin", "git");
  // resolve_program reads the real environment, and PATH was emptied above, so only the known
  // install folders can match.
  auto r = resolve_program(ProcProgram::Git);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, in_home);
  fs::remove(in_home);
  // With the home copy removed, the search falls through to /usr/bin/git, so this check needs git
  // installed there.
  r = resolve_program(ProcProgram::Git);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, fs::path("/usr/bin/git"));
}

// unshare gives this process its own mount table. Making / recursively private keeps the tmpfs
// mount from spreading back to the machine. If any step fails, for example for lack of privilege,
// the test is skipped.
TEST(ResolveProgram, UsrLocalBinInAMountNamespaceOfItsOwn) {
  // This process gets a private view of /usr/local/bin, so the machine's folder is never touched.
  if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      ::mount("tmpfs", "/usr/local/bin", "tmpfs", 0, nullptr) != 0)
    GTEST_SKIP() << "no mount namespace here";
  test::TempDir home;
  test::ScopedEnv h("HOME", home.path().c_str());
  test::ScopedEnv p("PATH", "");
  // The fake program goes only into the tmpfs, which hides whatever the real /usr/local/bin holds.
  test::install_fake_child("/usr/local/bin", "claude");
  // The lookup runs before the unmount because the path it returns points into the tmpfs.
  auto r = resolve_program(ProcProgram::Claude);
  ::umount("/usr/local/bin");
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(*r, fs::path("/usr/local/bin/claude"));
}

TEST(ValidateRunFolder, Refusals) {
  test::TempDir t;
  test::write_file(t / "file", "x");
  fs::create_directories(t / "real");
  fs::create_symlink(t / "real", t / "link");
  const auto canon = fs::canonical(t.path());

  struct Case {
    std::string folder;
    ProcErrorKind kind;
    std::string message;
  };
  // A blank text counts as relative, not empty. The not-found message carries the OS error text
  // and number. The not-a-folder message uses the canonical path, because the temp folder may
  // itself sit behind a link.
  const Case cases[] = {
      {"", ProcErrorKind::CwdNotAbsolute, "No folder was given to run in."},
      {"work/x", ProcErrorKind::CwdNotAbsolute,
       "work/x is a relative path. The folder to run in must be absolute — a desktop app has no meaningful current "
       "directory."},
      {"   ", ProcErrorKind::CwdNotAbsolute,
       "    is a relative path. The folder to run in must be absolute — a desktop app has no meaningful current "
       "directory."},
      {(t / "nope").string(), ProcErrorKind::CwdNotFound,
       "Nothing exists at " + (t / "nope").string() + " (No such file or directory (os error 2))."},
      {(t / "file").string(), ProcErrorKind::CwdNotADirectory, (canon / "file").string() + " is a file, not a folder."},
  };
  for (const auto& c : cases) {
    auto r = validate_run_folder(c.folder);
    ASSERT_FALSE(r.ok()) << c.folder;
    EXPECT_EQ(r.error().kind, c.kind) << c.folder;
    EXPECT_EQ(r.error().message, c.message);
  }
  // t/link/../link resolves link to real, steps up to t, and resolves link again. The result is
  // the fully resolved canon/real, with no link or ".." left in it.
  auto r = validate_run_folder((t / "link" / "..").string() + "/link");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, canon / "real");
}

// The names are wire codes: a run's failed state carries them.
TEST(ProcErrors, KindNames) {
  const std::pair<ProcErrorKind, std::string_view> cases[] = {
      {ProcErrorKind::BinNotFound, "BinNotFound"},   {ProcErrorKind::CwdNotAbsolute, "CwdNotAbsolute"},
      {ProcErrorKind::CwdNotFound, "CwdNotFound"},   {ProcErrorKind::CwdNotADirectory, "CwdNotADirectory"},
      {ProcErrorKind::InvalidArgument, "InvalidArgument"}, {ProcErrorKind::SpawnFailed, "SpawnFailed"},
      {ProcErrorKind::Timeout, "Timeout"},           {ProcErrorKind::Killed, "Killed"},
      {ProcErrorKind::NonzeroExit, "NonzeroExit"},   {ProcErrorKind::IoFailed, "IoFailed"},
  };
  for (const auto& [kind, name] : cases) EXPECT_EQ(kind_name(kind), name);
  // A value outside the enum falls back to "IoFailed", so a failed state always carries a known
  // code.
  EXPECT_EQ(kind_name(static_cast<ProcErrorKind>(99)), "IoFailed");
}

TEST(ProcErrors, Texts) {
  EXPECT_EQ(fmt_proc_error(error_from_text(ProcErrorKind::CwdNotAbsolute, "No folder was given to run in.")),
            "CwdNotAbsolute: No folder was given to run in.");
  // With stderr that is only whitespace, nothing is quoted. The negative code is kept both in the
  // text and in exit_code.
  const auto e = exit_code_error(ProcProgram::Claude, -5, "  \n");
  EXPECT_EQ(e.message, "claude ended with exit code -5.");
  EXPECT_EQ(e.exit_code, -5);
  // The shown value is quoted, with the tab written as \t, and the reason is followed by a full
  // stop.
  EXPECT_EQ(invalid_argument("branch name", "a\tb", "it holds a tab").message,
            "branch name \"a\\tb\" is not usable: it holds a tab.");
  // Keys come out in the order seq, stream, text, and the embedded newline is escaped as \n.
  EXPECT_EQ(proc_line_json({7, ProcStream::Stderr, "x\ny"}), R"({"seq":7,"stream":"stderr","text":"x\ny"})");
}

// The payload is written by hand for speed; it must stay what a JSON writer makes of the same line.
TEST(ProcLineJson, IsWhatAJsonWriterWritesForEveryKindOfText) {
  // The texts cover: empty, quote, backslash and slash, each short control escape, raw control
  // bytes including NUL and DEL, multi-byte UTF-8, the replacement character, a quote after eight
  // bytes, and a long text ending in a backslash.
  const std::string texts[] = {"",         "plain",       "q\"\\/",  "\b\t\n\f\r", std::string("\0\x01\x1f\x7f", 4),
                               "é — 日本 😀", "\xEF\xBF\xBD", "12345678\"12345678\n", std::string(300, 'x') + "\\"};
  for (const ProcStream stream : {ProcStream::Stdout, ProcStream::Stderr})
    for (const std::uint64_t seq : {std::uint64_t{0}, std::uint64_t{42}, ~std::uint64_t{0}})
      for (const std::string& text : texts) {
        // ordered_json keeps insertion order, so dump() lists seq, stream, text in the same order
        // as the hand-written payload. By default dump() escapes only what JSON requires, leaving
        // "/" and non-ASCII bytes as they are.
        nlohmann::ordered_json j;
        j["seq"] = seq;
        j["stream"] = stream == ProcStream::Stdout ? "stdout" : "stderr";
        j["text"] = text;
        EXPECT_EQ(proc_line_json({seq, stream, text}), j.dump()) << text;
      }
}

TEST(StdinQueue, BoundedOffersTellFullFromDisconnected) {
  // The queue holds two entries, counting close markers as well as lines.
  StdinQueue queue(2);
  EXPECT_TRUE(queue_stdin_line(queue, {false, "1"}).ok());
  EXPECT_TRUE(queue_stdin_line(queue, {false, "2"}).ok());
  // The third offer fails as IoFailed with the queue-is-full text, which is different from the
  // disconnected text checked at the end.
  auto full = queue_stdin_line(queue, {false, "3"});
  ASSERT_FALSE(full.ok());
  EXPECT_EQ(full.error().kind, ProcErrorKind::IoFailed);
  EXPECT_EQ(full.error().message,
            "The session has not read the messages already queued for it, so this one was not sent. Wait for it to "
            "answer.");
  EXPECT_EQ(queue.receive(std::chrono::milliseconds(0))->text, "1");  // first in, first out
  // The receive freed one slot, and the close marker takes it.
  EXPECT_TRUE(queue_stdin_line(queue, {true, ""}).ok());
  queue.disconnect_receiver();
  auto gone = queue_stdin_line(queue, {false, "4"});
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error().message, "The session is no longer running, so there is nothing to send to.");
}

}  // namespace
}  // namespace tw::commands::proc
