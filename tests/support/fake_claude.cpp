// A stand-in for the claude command-line program. It records how it was started to the folder named by
// FAKE_CLAUDE_LOG (outside its working folder) and then acts by FAKE_CLAUDE_MODE, or by
// FAKE_CLAUDE_VERSION when asked for --version.
//
// FAKE_CLAUDE_MODE=flood writes numbered lines as fast as the pipe takes them: as many as the working folder's
// file "flood" says ("<lines> [<bytes per line>]", or "for <seconds> [<bytes per line>]"), then ends; with no
// such file it waits like "hang".
//
// Records: <p>args (each argument and a line feed), <p>cwd, <p>env (presence of the scrubbed variables),
// <p>stdin (standard input as it was read), started; <p> is "probe-" for --version and empty otherwise.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

namespace {

std::string log_dir() {
  const char* d = std::getenv("FAKE_CLAUDE_LOG");
  return d ? d : "";
}

void write_all(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    done += static_cast<std::size_t>(n);
  }
}

void append_log(const std::string& name, const std::string& bytes) {
  if (log_dir().empty()) return;
  const int fd = ::open((log_dir() + "/" + name).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  write_all(fd, bytes);
  ::close(fd);
}

void out(const std::string& s) { write_all(1, s); }
void err(const std::string& s) { write_all(2, s); }

// Long enough for any test, short enough that a leaked fake goes away on its own.
[[noreturn]] void hang() {
  for (int i = 0; i < 120; ++i) ::sleep(1);
  std::_Exit(0);
}

std::string read_to_end(const std::string& prefix) {
  std::string all;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(0, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    all.append(buf, static_cast<std::size_t>(n));
    append_log(prefix + "stdin", std::string(buf, static_cast<std::size_t>(n)));
  }
  return all;
}

// One line of standard input (without its line feed); false at the end.
bool read_line(std::string& line) {
  line.clear();
  char c;
  for (;;) {
    const ssize_t n = ::read(0, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return !line.empty();
    if (c == '\n') return true;
    line += c;
  }
}

int version(const std::string& how) {
  if (how == "fail") {
    err("version check broke\n");
    return 3;
  }
  if (how == "invalid") {
    out("1.0\xff\n");
    return 0;
  }
  if (how == "hang") hang();
  out("  2.0.14 (Claude Code) \t\r\n");
  return 0;
}

int qa_run() {
  read_to_end("");
  out("{\"type\":\"system\",\"subtype\":\"init\"}\n");
  err("warming up\r\n");
  out("{\"type\":\"assistant\",\"text\":\"crlf\"}\r\n");
  out(std::string(200000, 'x') + "\n");
  err("last words");
  const int fd = ::open("QA-REPORT.md", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd >= 0) {
    write_all(fd, "# QA report\n\nNo findings.\n");
    ::close(fd);
  }
  out("{\"type\":\"result\",\"subtype\":\"success\"}");
  const char* code = std::getenv("FAKE_CLAUDE_EXIT");
  return code ? std::atoi(code) : 0;
}

// Line n is "n" zero-padded to ten digits, a blank and filler up to `width` bytes, then a line feed.
int flood() {
  read_to_end("");
  const int fd = ::open("flood", O_RDONLY | O_CLOEXEC);
  if (fd < 0) hang();
  char spec[128] = {};
  const ssize_t got = ::read(fd, spec, sizeof spec - 1);
  ::close(fd);
  if (got <= 0) hang();
  const bool timed = std::strncmp(spec, "for ", 4) == 0;
  char* rest = nullptr;
  const unsigned long long amount = std::strtoull(spec + (timed ? 4 : 0), &rest, 10);
  const unsigned long width_given = std::strtoul(rest, nullptr, 10);
  const std::size_t width = width_given > 11 ? width_given : 11;
  timespec start{};
  ::clock_gettime(CLOCK_MONOTONIC, &start);
  std::string chunk;
  char number[16];
  for (unsigned long long n = 0;; ++n) {
    if (timed ? (n % 1024 == 0 && [&] {
          timespec now{};
          ::clock_gettime(CLOCK_MONOTONIC, &now);
          return static_cast<unsigned long long>(now.tv_sec - start.tv_sec) >= amount;
        }())
              : n >= amount)
      break;
    std::snprintf(number, sizeof number, "%010llu", n);
    chunk.append(number, 10);
    chunk.push_back(' ');
    chunk.append(width - 11, 'x');
    chunk.push_back('\n');
    if (chunk.size() >= 65536) {
      out(chunk);
      chunk.clear();
    }
  }
  out(chunk);
  return 0;
}

// Answers each stream-json line with an assistant event quoting it and a result line.
int interview(bool stop_after_first, bool ignore_eof) {
  std::string line;
  int n = 0;
  while (read_line(line)) {
    append_log("stdin", line + "\n");
    ++n;
    out("{\"type\":\"assistant\",\"quote\":" + line + "}\n");
    out("{\"type\":\"result\",\"n\":" + std::to_string(n) + "}\n");
    if (stop_after_first) return 0;
  }
  append_log("eof", "eof\n");
  if (ignore_eof) hang();
  return 0;
}

[[noreturn]] void grandchild() {
  const pid_t pid = ::fork();
  if (pid == 0) {
    for (int i = 0; i < 6000; ++i) {
      append_log("heartbeat", "beat\n");
      ::usleep(20000);
    }
    std::_Exit(0);
  }
  append_log("grandchild", std::to_string(pid) + "\n");
  hang();
}

}  // namespace

int main(int argc, char** argv) {
  const bool probe = argc == 2 && std::strcmp(argv[1], "--version") == 0;
  const std::string prefix = probe ? "probe-" : "";
  std::string args;
  for (int i = 1; i < argc; ++i) args += std::string(argv[i]) + "\n";
  append_log(prefix + "args", args);
  char cwd[4096];
  append_log(prefix + "cwd", std::string(::getcwd(cwd, sizeof cwd) ? cwd : "?") + "\n");
  std::string env;
  for (const char* name : {"GIT_DIR", "GIT_WORK_TREE", "GIT_INDEX_FILE", "GIT_OBJECT_DIRECTORY",
                           "GIT_ALTERNATE_OBJECT_DIRECTORIES", "GIT_CONFIG", "GIT_CONFIG_COUNT", "GIT_CONFIG_PARAMETERS",
                           "CLAUDECODE"})
    env += std::string(name) + (std::getenv(name) ? "=present\n" : "=absent\n");
  append_log(prefix + "env", env);
  append_log("started", prefix + "started\n");

  if (probe) {
    const char* how = std::getenv("FAKE_CLAUDE_VERSION");
    return version(how ? how : "ok");
  }
  const char* mode_env = std::getenv("FAKE_CLAUDE_MODE");
  const std::string mode = mode_env ? mode_env : "qa";
  if (mode == "qa") return qa_run();
  if (mode == "interview") return interview(false, false);
  if (mode == "exit-after-first") return interview(true, false);
  if (mode == "ignore-eof") return interview(false, true);
  if (mode == "flood") return flood();
  if (mode == "no-read") hang();
  if (mode == "hang") {
    read_to_end("");
    hang();
  }
  if (mode == "grandchild") grandchild();
  if (mode == "signal") {
    read_to_end("");
    ::kill(::getpid(), SIGKILL);
    hang();
  }
  err("unknown FAKE_CLAUDE_MODE " + mode + "\n");
  return 64;
}
