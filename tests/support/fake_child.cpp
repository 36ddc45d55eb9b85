// A stand-in for git and claude in tests: it runs the steps it is given, in order.
// Steps come from the environment variable FAKE_CHILD_STEPS (separated by the byte 0x1F) when it is set,
// else from the arguments (a leading "--no-pager" is skipped).
//
//   out=TEXT / err=TEXT       write TEXT (escapes \n \r \t \0 \\ \xHH) to standard output / error
//   fill=out|err:BYTES:CHAR   write BYTES copies of CHAR
//   lines=out|err:COUNT:LEN   write COUNT lines of LEN bytes each, the line feed included
//   sleep=MS                  sleep
//   exit=N                    exit with code N at once
//   signal=N                  die by signal N
//   echo-stdin                copy standard input to standard output until its end
//   env                       write each environment entry and a line feed
//   argv                      write each argument as "arg[TEXT]" and a line feed
//   pwd                       write the working folder and a line feed
//   fds                       write "fds=" and the open descriptors' numbers, joined by ",", and a line feed
//   touch=PATH                create an empty file
//   pid                       write "pid=" and its own process id and a line feed
//   nofile                    write "nofile=" and its soft limit on open descriptors and a line feed
//   grandchild[-setsid|-quiet|-bare|-detached] start a sleeping grandchild (in a new session / with its
//                             output closed / with an empty environment, in the child's session / with an
//                             empty environment, in a new session) and, once it is so, write "grandchild=PID"
//                             and a line feed
//   fork-when-orphaned        once its parent has gone, fork as fast as it can (up to 2000 times), each new
//                             process sleeping
//   zombies=N                 start N grandchildren that end at once (as /bin/true), and never reap them
//   forker-detached           start a grandchild that starts a great-grandchild in a new session, its
//                             environment without the job's mark (TW_JOB), running fork-after=<this process>;
//                             write "forker=PID" (the great-grandchild's) and a line feed once it runs that
//   fork-after=PID            once process PID or its own parent has ended, fork as fast as it can (up to 2000
//                             times), each new process sleeping
//   tree                      start a tree that hides from a kill of the child's group, then write
//                             "tree-ready" and a line feed once all of it runs:
//                               depth 2: A, in a session of its own, which starts A1 and A2 and ends
//                                        (so they are orphans); B, which ignores SIGTERM
//                               depth 3: A1, in a session of its own, ignoring SIGTERM; A2, ignoring
//                                        SIGTERM, its standard streams closed; B1, in a session of its own
//   askpass=PROMPT            run $GIT_ASKPASS PROMPT; write "askpass-out=ANSWER" and "askpass-status=N"
//   --version                 write a git-like banner
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

extern char** environ;

namespace {

void write_all(int fd, const std::string& s) {
  std::size_t done = 0;
  while (done < s.size()) {
    const ssize_t n = ::write(fd, s.data() + done, s.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::_Exit(120);  // the reader is gone
    }
    done += static_cast<std::size_t>(n);
  }
}

std::string unescape(const std::string& s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\' || i + 1 == s.size()) {
      out += s[i];
      continue;
    }
    const char c = s[++i];
    switch (c) {
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case '0': out += '\0'; break;
      case 'x':
        out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
        i += 2;
        break;
      default: out += c;
    }
  }
  return out;
}

int stream_fd(const std::string& name) { return name == "err" ? 2 : 1; }

std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t at = s.find(sep, start);
    out.push_back(s.substr(start, at == std::string::npos ? std::string::npos : at - start));
    if (at == std::string::npos) return out;
    start = at + 1;
  }
}

void start_grandchild(const std::string& kind) {
  // Its end tells that the grandchild is in place (in its session, without its environment): until then it
  // is still in this process's session and group, which holds this process's number after its end.
  int placed[2];
  if (::pipe2(placed, O_CLOEXEC) != 0) std::_Exit(121);
  const pid_t pid = ::fork();
  if (pid < 0) std::_Exit(121);
  if (pid == 0) {
    ::close(placed[0]);
    if (kind == "-bare" || kind == "-detached") {
      if (kind == "-detached") ::setsid();
      // Nothing of the environment is left for anyone to read; it sleeps as this program.
      char self[] = "/proc/self/exe", sleep[] = "sleep=600000";
      char* argv[] = {self, sleep, nullptr};
      char* envp[] = {nullptr};
      ::execve(self, argv, envp);
      std::_Exit(121);
    }
    if (kind == "-setsid") ::setsid();
    if (kind == "-quiet") {
      const int null = ::open("/dev/null", O_RDWR);
      ::dup2(null, 0);
      ::dup2(null, 1);
      ::dup2(null, 2);
    }
    ::close(placed[1]);
    for (int i = 0; i < 600; ++i) ::sleep(1);
    std::_Exit(0);
  }
  ::close(placed[1]);
  char c;
  while (::read(placed[0], &c, 1) < 0 && errno == EINTR) {
  }
  ::close(placed[0]);
  write_all(1, "grandchild=" + std::to_string(pid) + "\n");
}

void fork_when_orphaned() {
  const pid_t parent = ::getppid();
  while (::getppid() == parent) ::usleep(1000);
  for (int i = 0; i < 2000; ++i)
    if (::fork() == 0)
      for (;;) ::pause();
}

// Started as the system's true, so that they end at once; never reaped, so that they stay in the tree.
void start_zombies(int count) {
  char program[] = "/bin/true";
  char* argv[] = {program, nullptr};
  for (int i = 0; i < count; ++i) {
    pid_t pid;
    if (posix_spawn(&pid, program, nullptr, nullptr, argv, environ) != 0) std::_Exit(121);
  }
}

void start_forker() {
  int placed[2];
  if (::pipe2(placed, O_CLOEXEC) != 0) std::_Exit(121);
  const pid_t child = ::getpid();
  const pid_t middle = ::fork();
  if (middle < 0) std::_Exit(121);
  if (middle == 0) {
    ::close(placed[0]);
    const pid_t pid = ::fork();
    if (pid < 0) std::_Exit(121);
    if (pid == 0) {
      ::setsid();
      std::vector<char*> envp;
      for (char** e = environ; *e != nullptr; ++e)
        if (std::strncmp(*e, "TW_JOB=", 7) != 0) envp.push_back(*e);
      envp.push_back(nullptr);
      std::string self = "/proc/self/exe", step = "fork-after=" + std::to_string(child);
      char* argv[] = {self.data(), step.data(), nullptr};
      ::execve(self.c_str(), argv, envp.data());
      std::_Exit(121);
    }
    (void)::write(placed[1], &pid, sizeof pid);
    ::close(placed[1]);
    for (int s = 0; s < 600; ++s) ::sleep(1);
    std::_Exit(0);
  }
  ::close(placed[1]);
  // Its number, then the end of the pipe once it runs the step (or failed).
  pid_t forker = -1;
  while (::read(placed[0], &forker, sizeof forker) < 0 && errno == EINTR) {
  }
  char c;
  while (::read(placed[0], &c, 1) < 0 && errno == EINTR) {
  }
  ::close(placed[0]);
  write_all(1, "forker=" + std::to_string(forker) + "\n");
}

void fork_after(pid_t pid) {
  pollfd ends[2] = {{static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)), POLLIN, 0},
                    {static_cast<int>(::syscall(SYS_pidfd_open, ::getppid(), 0)), POLLIN, 0}};
  if (ends[0].fd < 0 || ends[1].fd < 0) std::_Exit(121);
  while (::poll(ends, 2, -1) < 0 && errno == EINTR) {
  }
  for (int i = 0; i < 2000; ++i)
    if (::fork() == 0) {
      for (int s = 0; s < 600; ++s) ::sleep(1);
      std::_Exit(0);
    }
  for (;;) ::pause();
}

// One process of the tree: forks, runs `setup` in the new process, reports on `ready`, sleeps.
template <class Setup>
pid_t tree_process(int ready, Setup setup) {
  const pid_t pid = ::fork();
  if (pid < 0) std::_Exit(124);
  if (pid != 0) return pid;
  setup();
  if (::write(ready, "x", 1) != 1) std::_Exit(125);
  for (;;) ::pause();
}

void start_tree() {
  int ready[2];
  if (::pipe(ready) != 0) std::_Exit(126);
  const auto own_session = [] { ::setsid(); };
  const auto ignore_term = [] { ::signal(SIGTERM, SIG_IGN); };
  const auto quiet = [] {
    const int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0);
    ::dup2(null, 1);
    ::dup2(null, 2);
  };
  const pid_t a = ::fork();
  if (a < 0) std::_Exit(124);
  if (a == 0) {
    ::setsid();
    tree_process(ready[1], [&] { own_session(); ignore_term(); });
    tree_process(ready[1], [&] { ignore_term(); quiet(); });
    std::_Exit(0);
  }
  tree_process(ready[1], [&] {
    ignore_term();
    tree_process(ready[1], own_session);
  });
  ::close(ready[1]);
  char got[4];
  std::size_t n = 0;
  while (n < sizeof got) {
    const ssize_t r = ::read(ready[0], got + n, sizeof got - n);
    if (r <= 0) std::_Exit(127);
    n += static_cast<std::size_t>(r);
  }
  ::close(ready[0]);
  ::waitpid(a, nullptr, 0);
  write_all(1, "tree-ready\n");
}

void run_askpass(const std::string& prompt) {
  const char* program = std::getenv("GIT_ASKPASS");
  if (program == nullptr) {
    write_all(1, "askpass-out=\naskpass-status=none\n");
    return;
  }
  int out[2];
  if (::pipe(out) != 0) std::_Exit(122);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_addclose(&fa, out[0]);
  std::string arg0 = program, arg1 = prompt;
  char* argv[] = {arg0.data(), arg1.data(), nullptr};
  pid_t pid;
  if (posix_spawn(&pid, program, &fa, nullptr, argv, environ) != 0) std::_Exit(123);
  posix_spawn_file_actions_destroy(&fa);
  ::close(out[1]);
  std::string answer;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(out[0], buf, sizeof buf)) > 0) answer.append(buf, static_cast<std::size_t>(n));
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!answer.empty() && answer.back() == '\n') answer.pop_back();
  write_all(1, "askpass-out=" + answer + "\naskpass-status=" + std::to_string(WEXITSTATUS(status)) + "\n");
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> steps;
  if (const char* env = std::getenv("FAKE_CHILD_STEPS")) {
    steps = split(env, '\x1f');
  } else {
    for (int i = 1; i < argc; ++i) steps.emplace_back(argv[i]);
    if (!steps.empty() && steps.front() == "--no-pager") steps.erase(steps.begin());
  }

  for (const std::string& step : steps) {
    const std::size_t eq = step.find('=');
    const std::string name = step.substr(0, eq);
    const std::string value = eq == std::string::npos ? "" : step.substr(eq + 1);
    if (name == "out" || name == "err") {
      write_all(stream_fd(name), unescape(value));
    } else if (name == "fill") {
      const auto parts = split(value, ':');
      std::size_t left = std::stoull(parts.at(1));
      const std::string chunk(65536, parts.at(2).at(0));
      while (left > 0) {
        const std::size_t n = left < chunk.size() ? left : chunk.size();
        write_all(stream_fd(parts[0]), chunk.substr(0, n));
        left -= n;
      }
    } else if (name == "lines") {
      const auto parts = split(value, ':');
      const std::size_t count = std::stoull(parts.at(1)), len = std::stoull(parts.at(2));
      std::string line(len - 1, 'x');
      line += '\n';
      std::string block;
      const std::size_t per_block = 65536 / len + 1;
      for (std::size_t i = 0; i < per_block; ++i) block += line;
      std::size_t left = count;
      while (left > 0) {
        const std::size_t n = left < per_block ? left : per_block;
        write_all(stream_fd(parts[0]), n == per_block ? block : block.substr(0, n * len));
        left -= n;
      }
    } else if (name == "sleep") {
      ::usleep(static_cast<useconds_t>(std::stoul(value)) * 1000);
    } else if (name == "exit") {
      std::_Exit(std::stoi(value));
    } else if (name == "signal") {
      ::signal(std::stoi(value), SIG_DFL);
      ::raise(std::stoi(value));
    } else if (name == "echo-stdin") {
      char buf[65536];
      ssize_t n;
      while ((n = ::read(0, buf, sizeof buf)) > 0) write_all(1, std::string(buf, static_cast<std::size_t>(n)));
    } else if (name == "env") {
      for (char** e = environ; *e != nullptr; ++e) write_all(1, std::string(*e) + "\n");
    } else if (name == "argv") {
      for (int i = 1; i < argc; ++i) write_all(1, std::string("arg[") + argv[i] + "]\n");
    } else if (name == "pwd") {
      char buf[4096];
      if (::getcwd(buf, sizeof buf) != nullptr) write_all(1, std::string(buf) + "\n");
    } else if (name == "fds") {
      std::string list;
      if (DIR* dir = ::opendir("/proc/self/fd")) {
        while (dirent* e = ::readdir(dir)) {
          if (e->d_name[0] == '.' || std::atoi(e->d_name) == ::dirfd(dir)) continue;
          if (!list.empty()) list += ',';
          list += e->d_name;
        }
        ::closedir(dir);
      }
      write_all(1, "fds=" + list + "\n");
    } else if (name == "nofile") {
      rlimit limit{};
      if (::getrlimit(RLIMIT_NOFILE, &limit) == 0) write_all(1, "nofile=" + std::to_string(limit.rlim_cur) + "\n");
    } else if (name == "pid") {
      write_all(1, "pid=" + std::to_string(::getpid()) + "\n");
    } else if (name == "touch") {
      const int fd = ::open(value.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
      if (fd >= 0) ::close(fd);
    } else if (name == "fork-when-orphaned") {
      fork_when_orphaned();
    } else if (name == "zombies") {
      start_zombies(std::stoi(value));
    } else if (name == "forker-detached") {
      start_forker();
    } else if (name == "fork-after") {
      fork_after(static_cast<pid_t>(std::stol(value)));
    } else if (name == "tree") {
      start_tree();
    } else if (name.rfind("grandchild", 0) == 0) {
      start_grandchild(name.substr(10));
    } else if (name == "askpass") {
      run_askpass(value);
    } else if (name == "--version") {
      write_all(1, "git version 2.99.1.fake\n");
    } else {
      write_all(2, "fake child: unknown step " + step + "\n");
      return 99;
    }
  }
  return 0;
}
