// The real executable in credential-prompt mode, as git starts it.
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/git_setup.h"

extern char** environ;

namespace {

struct Child {
  int status = -1;
  std::string out, err;
};

// Runs the program with exactly these arguments (after argv[0]) and environment entries.
Child run(const std::vector<std::string>& args, const std::vector<std::string>& env, bool close_stdout_early = false,
          const std::string& program = TW_EXECUTABLE, const std::string& cwd = "") {
  int out[2], err[2];
  EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
  EXPECT_EQ(pipe2(err, O_CLOEXEC), 0);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
  std::vector<std::string> argv_s{program};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv, envp;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_s = env;
  env_s.push_back("PATH=/usr/bin:/bin");
  for (auto& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);
  if (close_stdout_early) ::close(out[0]);
  pid_t pid;
  EXPECT_EQ(posix_spawn(&pid, program.c_str(), &fa, nullptr, argv.data(), envp.data()), 0);
  posix_spawn_file_actions_destroy(&fa);
  ::close(out[1]);
  ::close(err[1]);
  Child r;
  char buf[4096];
  ssize_t n;
  if (!close_stdout_early) {
    while ((n = ::read(out[0], buf, sizeof buf)) > 0) r.out.append(buf, static_cast<std::size_t>(n));
    ::close(out[0]);
  }
  while ((n = ::read(err[0], buf, sizeof buf)) > 0) r.err.append(buf, static_cast<std::size_t>(n));
  ::close(err[0]);
  int st;
  waitpid(pid, &st, 0);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  return r;
}

TEST(CredentialPromptMode, AnswersGitsQuestions) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> env;
    int status;
    std::string out;
  };
  const Case cases[] = {
      {{"Username for 'https://github.com': "}, {"TW_ASKPASS=1"}, 0, "x-access-token\n"},
      {{"Username for 'https://github.com': "}, {"TW_ASKPASS="}, 0, "x-access-token\n"},
      {{"Username for 'https://github.com': "}, {"TW_ASKPASS=0"}, 0, "x-access-token\n"},
      {{"Password for 'https://x-access-token@github.com': "}, {"TW_ASKPASS=1", "TW_ASKPASS_TOKEN=gho_abc"}, 0,
       "gho_abc\n"},
      {{"Password for 'https://x-access-token@github.com': ", "ignored"},
       {"TW_ASKPASS=1", "TW_ASKPASS_TOKEN=gho_abc"}, 0, "gho_abc\n"},
      {{"Password for 'https://x-access-token@example.com': "}, {"TW_ASKPASS=1", "TW_ASKPASS_TOKEN=gho_abc"}, 1, ""},
      {{"Password for 'https://x-access-token@github.com': "}, {"TW_ASKPASS=1"}, 1, ""},
      {{"Password for 'https://x-access-token@github.com': "}, {"TW_ASKPASS=1", "TW_ASKPASS_TOKEN="}, 1, ""},
      {{"Password for 'https://x-access-token@github.com': "}, {"TW_ASKPASS=1", "TW_ASKPASS_TOKEN=\xFF"}, 1, ""},
      {{}, {"TW_ASKPASS=1", "TW_ASKPASS_TOKEN=gho_abc"}, 1, ""},
  };
  for (const Case& c : cases) {
    const Child r = run(c.args, c.env);
    EXPECT_EQ(r.status, c.status) << (c.args.empty() ? "(no argument)" : c.args[0]);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, "");
  }
}

std::string read_text(const std::string& file) {
  std::ifstream in(file);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Whether the process is inside a write to its standard output ("<number> <first argument> ...").
bool writing_to_stdout(pid_t pid) {
  std::istringstream line(read_text("/proc/" + std::to_string(pid) + "/syscall"));
  long number = -1;
  std::string fd;
  line >> number >> fd;
  return number == SYS_write && fd == "0x1";
}

// git's question answered while the process is held inside the write of its answer: its standard output is a
// pipe filled to the brim that is drained only once its threads and mapped files have been looked at.
TEST(CredentialPromptMode, AnswersOnItsOneThreadWithNoToolkitOrWebviewLoaded) {
  int out[2];
  ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
  ASSERT_EQ(fcntl(out[1], F_SETFL, O_NONBLOCK), 0);  // filled without waiting; the read end always waits
  std::string filler(4096, 'f');
  std::size_t filled = 0;
  for (ssize_t n; (n = ::write(out[1], filler.data(), filler.size())) > 0;) filled += static_cast<std::size_t>(n);
  ASSERT_EQ(errno, EAGAIN);
  ASSERT_EQ(fcntl(out[1], F_SETFL, 0), 0);  // the child's write must wait, not fail
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  std::string program = TW_EXECUTABLE, prompt = "Password for 'https://x-access-token@github.com': ";
  char* argv[] = {program.data(), prompt.data(), nullptr};
  // Leak detection is a sanitizer's own work at exit; off, so that nothing but the program can start a thread.
  std::string env_s[] = {"TW_ASKPASS=1", "TW_ASKPASS_TOKEN=gho_abc", "PATH=/usr/bin:/bin", "ASAN_OPTIONS=detect_leaks=0"};
  char* envp[] = {env_s[0].data(), env_s[1].data(), env_s[2].data(), env_s[3].data(), nullptr};
  pid_t pid;
  ASSERT_EQ(posix_spawn(&pid, TW_EXECUTABLE, &fa, nullptr, argv, envp), 0);
  posix_spawn_file_actions_destroy(&fa);
  ::close(out[1]);

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  const auto ended = [pid] {
    siginfo_t info{};
    return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
  };
  bool held = false;
  while (!(held = writing_to_stdout(pid)) && !ended() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const std::string proc = "/proc/" + std::to_string(pid);
  std::size_t threads = 0;
  if (held)
    for ([[maybe_unused]] const auto& task : std::filesystem::directory_iterator(proc + "/task")) ++threads;
  const std::string maps = held ? read_text(proc + "/maps") : "";

  std::string got;
  char buf[4096];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<std::size_t>(n));
  ::close(out[0]);
  int st = 0;
  ::waitpid(pid, &st, 0);

  ASSERT_TRUE(held) << "the program never wrote its answer";
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
  EXPECT_EQ(got.substr(std::min(filled, got.size())), "gho_abc\n");
  // The toolkit, the webview with its script engine and HTTP library, GLib with the credential store's, and any
  // network or TLS library.
  for (const char* library : {"libgtk-3", "libgdk-3", "libwebkit2gtk", "libjavascriptcoregtk", "libsoup", "libglib-2.0",
                              "libgio-2.0", "libsecret-1", "libcurl", "libssl", "libcrypto", "libgnutls", "libnghttp2",
                              "libssh", "libkrb5", "libgssapi", "libldap", "librtmp", "libp11-kit"}) {
    const std::size_t at = maps.find(library);
    if (at == std::string::npos) continue;
    const std::size_t from = maps.rfind(' ', at) + 1;
    ADD_FAILURE() << "loaded: " << maps.substr(from, maps.find('\n', at) - from);
  }
#if defined(__SANITIZE_THREAD__)
  // ThreadSanitizer's runtime starts a thread of its own in every process; the mapped files above still tell.
  GTEST_SKIP() << "threads not counted under ThreadSanitizer";
#else
  EXPECT_EQ(threads, 1u);
#endif
}

TEST(CredentialPromptMode, AClosedStandardOutputIsExitStatusOne) {
  const Child r = run({"Username for 'https://github.com': "}, {"TW_ASKPASS=1"}, /*close_stdout_early=*/true);
  EXPECT_EQ(r.status, 1);
}

TEST(CredentialPromptMode, APromptThatIsNotUtf8IsReportedOnStandardError) {
  const Child r = run({"Password \xFF"}, {"TW_ASKPASS=1", "TW_ASKPASS_TOKEN=t"});
  EXPECT_NE(r.status, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err, "");
}

// git itself asks the program, as in a pull or push whose remote's user name was made to name GitHub: with
// credential.sanitizePrompt off git writes that name raw into its question.
TEST(CredentialPromptMode, GitGetsNoPasswordForAnotherServerDressedAsGithub) {
  struct Case {
    const char* host;
    const char* user;
    bool sanitize;
    bool answered;
  };
  const Case cases[] = {
      {"127.0.0.1:8080", "x@github.com/", false, false},
      {"127.0.0.1:8080", "x@github.com?", false, false},
      {"127.0.0.1:8080", "x@github.com#", false, false},
      {"127.0.0.1:8080", "x@github.com\\", false, false},
      {"127.0.0.1:8080", "x@github.com/", true, false},
      {"github.com", "x-access-token", false, true},
  };
  char home_template[] = "/tmp/tw-askpass-git-XXXXXX";
  ASSERT_NE(::mkdtemp(home_template), nullptr);
  const std::string home = home_template;
  std::string hermetic;
  for (const std::string& var : tw::test::hermetic_git_vars()) hermetic += " " + var;
  for (const Case& c : cases) {
    const std::string input = std::string("protocol=https\nhost=") + c.host + "\nusername=" + c.user + "\n\n";
    const std::string command = "cd " + home + " && printf '%s' '" + input + "' | env -i HOME=" + home +
                                " PATH=/usr/bin:/bin" + hermetic + " GIT_TERMINAL_PROMPT=0 GIT_ASKPASS=" +
                                TW_EXECUTABLE + " TW_ASKPASS=1 TW_ASKPASS_TOKEN=gho_secret git -c credential.helper= " +
                                "-c credential.sanitizePrompt=" + (c.sanitize ? "true" : "false") +
                                " credential fill 2>/dev/null";
    std::string out;
    if (FILE* p = ::popen(command.c_str(), "r")) {
      char buf[4096];
      std::size_t n;
      while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
      ::pclose(p);
    }
    if (c.answered)
      EXPECT_NE(out.find("password=gho_secret\n"), std::string::npos) << c.host << " " << c.user << ": " << out;
    else
      EXPECT_EQ(out.find("gho_secret"), std::string::npos) << c.host << " " << c.user << ": " << out;
  }
  ::rmdir(home.c_str());
}

TEST(ApplicationMode, WithoutTheVariableTheApplicationStartsEvenWithAToken) {
  // No usable display: the application mode is entered and ends at its start-up failure, never answering a prompt.
  const Child r = run({"Password for 'https://github.com': "},
                      {"TW_ASKPASS_TOKEN=gho_abc", "HOME=/nonexistent", "DISPLAY=:65000", "WAYLAND_DISPLAY="});
  EXPECT_EQ(r.out.find("gho_abc"), std::string::npos);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.err.find("Tarnwick OS: the application failed to start"), std::string::npos) << r.err;
}

// The application is opened from the library beside the executable alone: a copy of the executable in a folder
// of its own, with the library missing there or replaced by another file, stops with a report and a failure
// status, even when the library is in the current folder and on LD_LIBRARY_PATH.
TEST(ApplicationMode, AMissingOrBrokenLibraryBesideTheExecutableIsAReportedStartFailure) {
  namespace fs = std::filesystem;
  const fs::path library = TW_APPLICATION_LIBRARY;
  struct Case {
    const char* name;
    std::optional<fs::path> beside;  // what lies beside the copy under the library's name
    std::string beside_text;         // or this text, when there is no file to copy
    const char* why;
  };
  const Case cases[] = {
      {"missing", std::nullopt, "", "No such file or directory"},
      {"not a library", std::nullopt, "not a library\n", ""},
      {"a library without the entry", fs::path(TW_LIBRARY_WITHOUT_ENTRY), "", "holds no function tw_run_application"},
  };
  char folder_template[] = "/tmp/tw-app-library-XXXXXX";
  ASSERT_NE(::mkdtemp(folder_template), nullptr);
  const fs::path folder = folder_template;
  const fs::path program = folder / "bin" / "tarnwick-os";
  fs::create_directories(program.parent_path());
  fs::copy_file(TW_EXECUTABLE, program);
  // Where a loader's search would find the real library; the program must not take it from there.
  fs::copy_file(library, folder / library.filename());
  const std::string search = "LD_LIBRARY_PATH=" + library.parent_path().string() + ":" + folder.string();
  for (const Case& c : cases) {
    const fs::path beside = program.parent_path() / library.filename();
    fs::remove(beside);
    if (c.beside) fs::copy_file(*c.beside, beside);
    else if (!c.beside_text.empty()) std::ofstream(beside) << c.beside_text;
    const Child r = run({}, {"HOME=/nonexistent", "DISPLAY=:65000", "WAYLAND_DISPLAY=", search}, false, program.string(),
                        folder.string());
    EXPECT_EQ(r.status, 1) << c.name << ": " << r.err;
    EXPECT_EQ(r.out, "") << c.name;
    EXPECT_EQ(r.err.rfind("Tarnwick OS: the application failed to start: " + beside.string(), 0), 0u) << c.name << ": " << r.err;
    EXPECT_NE(r.err.find(c.why), std::string::npos) << c.name << ": " << r.err;
    if (c.beside) continue;
    // A file that cannot be opened is reported in the loader's own words.
    ASSERT_EQ(::dlopen(beside.c_str(), RTLD_NOW | RTLD_LOCAL), nullptr) << c.name;
    const std::string loader_says = ::dlerror();
    EXPECT_EQ(r.err, "Tarnwick OS: the application failed to start: " + beside.string() + " could not be opened: " +
                         loader_says + "\n")
        << c.name;
  }
  fs::remove_all(folder);
}

// Started with its standard streams closed, the program opens them onto /dev/null before anything else can take
// their numbers: what it writes to them then goes nowhere rather than into a file or connection of its own.
TEST(ApplicationMode, ClosedStandardStreamsAreOpenedOntoTheNullDevice) {
  namespace fs = std::filesystem;
  char folder_template[] = "/tmp/tw-streams-XXXXXX";
  ASSERT_NE(::mkdtemp(folder_template), nullptr);
  const fs::path folder = folder_template;
  const fs::path program = folder / "tarnwick-os";
  fs::copy_file(TW_EXECUTABLE, program);
  fs::copy_file(TW_STANDARD_STREAMS_LIBRARY, folder / fs::path(TW_APPLICATION_LIBRARY).filename());
  const fs::path report = folder / "report.txt";
  struct Case {
    std::vector<int> closed;
    bool early_open;  // a library initialiser opens a file before main
    std::string expected;
  };
  const Case cases[] = {
      {{0, 1, 2}, false, "/dev/null\n/dev/null\n/dev/null\n"},
      {{1}, false, "stdin\n/dev/null\nstderr\n"},
      {{0, 1, 2}, true, "/dev/null\n/dev/null\n/dev/null\n"},
  };
  for (const Case& c : cases) {
    fs::remove(report);
    // Descriptors 0 and 2 of the open cases are pipes of their own, told apart by name below.
    int in[2], err[2];
    ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(err, O_CLOEXEC), 0);
    std::string program_s = program.string();
    char* argv[] = {program_s.data(), nullptr};
    // The sanitizer runtime would refuse a library preloaded ahead of it.
    std::string env_s[] = {"TW_TEST_REPORT=" + report.string(), "PATH=/usr/bin:/bin",
                           "ASAN_OPTIONS=detect_leaks=0:verify_asan_link_order=0",
                           std::string("LD_PRELOAD=") + (c.early_open ? TW_OPENING_INITIALISER : "")};
    char* envp[] = {env_s[0].data(), env_s[1].data(), env_s[2].data(), env_s[3].data(), nullptr};
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::dup2(in[0], 0);
      ::dup2(err[1], 2);
      for (const int fd : c.closed) ::close(fd);
      ::execve(argv[0], argv, envp);
      ::_exit(127);
    }
    for (const int fd : {in[0], in[1], err[0], err[1]}) ::close(fd);
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    std::string got = read_text(report.string());
    // The pipes show as "pipe:[inode]"; which one is which matters less than that they stayed.
    std::string named;
    for (std::size_t at = 0; at < got.size();) {
      const std::size_t end = got.find('\n', at);
      const std::string line = got.substr(at, end - at);
      const std::size_t index = static_cast<std::size_t>(std::count(named.begin(), named.end(), '\n'));
      named += line.starts_with("pipe:") ? (index == 0 ? "stdin" : "stderr") : line;
      named += '\n';
      at = end == std::string::npos ? got.size() : end + 1;
    }
    EXPECT_EQ(named, c.expected) << (c.early_open ? "with a library initialiser that opens a file" : "");
  }
  fs::remove_all(folder);
}

}  // namespace
