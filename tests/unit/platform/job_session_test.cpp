// A job whose keeper is lost is ended by its mark and, while the child lives, by the child's session: once
// the child has ended, its number is free, and the next session given it is somebody else's.
// Each case runs in a PID namespace of its own, where numbers are handed out to it alone and can be chosen
// (ns_last_pid), so that the number's reuse is certain.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <utility>
#include <thread>

#include "platform/job.h"
#include "platform/job_keeper_protocol_posix.h"
#include "support/fake_bin.h"
#include "support/job_tree.h"
#include "support/process_tree.h"

namespace tw::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr int kUnavailable = 3;

void send_text(int fd, const std::string& text) {
  for (std::size_t done = 0; done < text.size();) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

// Runs `scenario` as the only work of a fresh PID namespace, with a /proc of that namespace; its first
// process reaps the orphans, and its end ends whatever is left there. The scenario's text: empty when all
// held, else what did not. None when no such namespace can be made here.
std::optional<std::string> in_own_pid_namespace(const std::function<std::string()>& scenario) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return "no pipe";
  const pid_t outer = ::fork();
  if (outer < 0) return "no fork";
  if (outer == 0) {
    ::close(out[0]);
    if (::unshare(CLONE_NEWPID | CLONE_NEWNS) != 0) {
      send_text(out[1], std::strerror(errno));
      ::_exit(kUnavailable);
    }
    const pid_t first = ::fork();
    if (first == 0) {
      if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
          ::mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0) {
        send_text(out[1], std::strerror(errno));
        ::_exit(kUnavailable);
      }
      const pid_t worker = ::fork();
      if (worker == 0) {
        // Nothing may leave this copy of the test program but its exit.
        std::string failed;
        try {
          failed = scenario();
        } catch (const std::exception& e) {
          failed = std::string("the scenario threw: ") + e.what();
        } catch (...) {
          failed = "the scenario threw";
        }
        send_text(out[1], failed);
        ::_exit(failed.empty() ? 0 : 1);
      }
      ::close(out[1]);
      int status = 0;
      for (;;) {
        const pid_t r = ::waitpid(-1, &status, 0);
        if (r == worker || (r < 0 && errno != EINTR)) break;
      }
      ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 2);
    }
    ::close(out[1]);
    int status = 0;
    ::waitpid(first, &status, 0);
    ::_exit(first > 0 && WIFEXITED(status) ? WEXITSTATUS(status) : 2);
  }
  ::close(out[1]);
  std::string said;
  char buf[512];
  ssize_t n;
  while ((n = ::read(out[0], buf, sizeof buf)) > 0) said.append(buf, static_cast<std::size_t>(n));
  ::close(out[0]);
  int status = 0;
  ::waitpid(outer, &status, 0);
  if (WIFEXITED(status) && WEXITSTATUS(status) == kUnavailable) return std::nullopt;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return said.empty() ? "the scenario ended abnormally" : said;
  return said;
}

// The next number this namespace hands out.
bool hand_out_next(pid_t pid) {
  const int fd = ::open("/proc/sys/kernel/ns_last_pid", O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const std::string text = std::to_string(pid - 1);
  const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return written;
}

bool wait_child_ended(Job& job) {
  const auto until = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < until) {
    auto r = job.child_ended();
    if (!r) return false;
    if (*r) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// A process of its own in a session of its own, with one more process in that session; both sleep.
pid_t start_session_with_member() {
  int ready[2];
  if (::pipe(ready) != 0) return -1;
  const pid_t leader = ::fork();
  if (leader == 0) {
    ::setsid();
    if (::fork() == 0) {
      (void)::write(ready[1], "m", 1);
      for (;;) ::pause();
    }
    for (;;) ::pause();
  }
  char c = 0;
  ::close(ready[1]);
  if (::read(ready[0], &c, 1) != 1) return -1;
  ::close(ready[0]);
  return leader;
}

// Somebody else's session whose leader has ended, leaving one more process in it, which sleeps: its number
// and that member's.
std::pair<pid_t, pid_t> start_leaderless_session() {
  int ready[2];
  if (::pipe(ready) != 0) return {-1, -1};
  const pid_t leader = ::fork();
  if (leader == 0) {
    ::setsid();
    const pid_t member = ::fork();
    if (member == 0)
      for (;;) ::pause();
    (void)::write(ready[1], &member, sizeof member);
    ::_exit(0);
  }
  ::close(ready[1]);
  pid_t member = -1;
  if (::read(ready[0], &member, sizeof member) != sizeof member) member = -1;
  ::close(ready[0]);
  int status = 0;
  ::waitpid(leader, &status, 0);
  return {leader, member};
}

std::vector<pid_t> session_members(pid_t session) {
  std::vector<pid_t> out;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename();
    if (name.empty() || name[0] < '1' || name[0] > '9') continue;
    if (::getsid(static_cast<pid_t>(std::stol(name))) == session) out.push_back(static_cast<pid_t>(std::stol(name)));
  }
  return out;
}

struct Job1 {
  SpawnedChild child;
  pid_t child_pid = -1;
  pid_t grandchild = -1;
  pid_t keeper = -1;
};

// A job whose child has started a grandchild of the given kind (see fake_child.cpp) and then ended; its
// keeper stays for the grandchild, which it took over.
std::string start_job_whose_child_ended(const fs::path& program, const char* grandchild, Job1& job) {
  job.child = test::spawn_fake(program, {"pid", grandchild});
  if (!job.child.job) return "the job did not start";
  std::string out = test::read_until(job.child, "grandchild=");
  if (out.find('\n', out.find("grandchild=")) == std::string::npos) out += test::read_until(job.child, "\n");
  job.child_pid = test::number_after(out, "pid");
  job.grandchild = test::number_after(out, "grandchild");
  if (job.child_pid <= 1 || job.grandchild <= 1) return "the child said " + out;
  if (!wait_child_ended(*job.child.job)) return "the child's end was not reported";
  job.keeper = test::parent_of(job.grandchild);
  std::error_code ec;
  if (fs::read_symlink("/proc/" + std::to_string(job.keeper) + "/exe", ec).filename() != keeper::kProgramName)
    return "the grandchild's parent is no keeper";
  return {};
}

std::string kill_keeper_and_close(Job1& job) {
  if (::kill(job.keeper, SIGKILL) != 0) return "the keeper was gone already";
  siginfo_t info{};
  ::waitid(P_PID, static_cast<id_t>(job.keeper), &info, WEXITED | WNOWAIT);
  job.child.job->close();
  if (!job.child.job->keeper_lost()) return "the keeper's death went unnoticed";
  return {};
}

struct JobSessionTest : ::testing::Test {
  void run(const std::function<std::string()>& scenario) {
    const auto failed = in_own_pid_namespace(scenario);
    if (!failed) GTEST_SKIP() << "no PID namespace of its own can be made here";
    EXPECT_EQ(*failed, "");
  }
  test::FakeBin bin;
};

TEST_F(JobSessionTest, ASessionUnderTheChildsFreedNumberIsNotTheJobs) {
  run([&]() -> std::string {
    Job1 job;
    if (auto failed = start_job_whose_child_ended(bin.dir() / "git", "grandchild-setsid", job); !failed.empty())
      return failed;
    // Somebody else's session gets the child's number: a leader and one more process in it.
    if (!hand_out_next(job.child_pid)) return "ns_last_pid cannot be set";
    const pid_t leader = start_session_with_member();
    if (leader != job.child_pid) return "the number went elsewhere: " + std::to_string(leader);
    const auto theirs = session_members(leader);
    if (theirs.size() != 2) return "their session: " + test::describe_processes(theirs);
    if (auto failed = kill_keeper_and_close(job); !failed.empty()) return failed;
    if (!test::ended_soon(job.grandchild)) return "the job's grandchild is left";
    std::this_thread::sleep_for(100ms);  // a kill that reached them has landed by then
    for (const pid_t pid : theirs)
      if (!test::is_running(pid)) return "their process was killed: " + std::to_string(pid);
    return {};
  });
}

TEST_F(JobSessionTest, TheNextJobWhoseKeeperGetsTheNumberStaysWhole) {
  run([&]() -> std::string {
    Job1 job;
    if (auto failed = start_job_whose_child_ended(bin.dir() / "git", "grandchild-setsid", job); !failed.empty())
      return failed;
    // The next run's keeper, a session leader, gets the child's number.
    if (!hand_out_next(job.child_pid)) return "ns_last_pid cannot be set";
    auto next = test::spawn_fake(bin.dir() / "git", {"out=running\\n", "sleep=600000"});
    if (!next.job || test::read_until(next, "running\n") != "running\n") return "the next run did not start";
    std::error_code ec;
    if (fs::read_symlink("/proc/" + std::to_string(job.child_pid) + "/exe", ec).filename() != keeper::kProgramName)
      return "the number went elsewhere";
    if (auto failed = kill_keeper_and_close(job); !failed.empty()) return failed;
    if (!test::ended_soon(job.grandchild)) return "the job's grandchild is left";
    if (!test::is_running(job.child_pid)) return "the next run's keeper was killed";
    auto ended = next.job->child_ended();
    if (!ended || *ended) return "the next run's child is beyond watching or gone";
    next.job->kill();
    if (!wait_child_ended(*next.job) || !next.job->exit_code().ok() || *next.job->exit_code() != 128 + SIGKILL)
      return "the next run's kill did not end it";
    next.job->close();
    if (next.job->keeper_lost()) return "the next run lost its keeper";
    return {};
  });
}

TEST_F(JobSessionTest, ASessionWithoutALeaderUnderTheChildsFreedNumberIsNotTheJobs) {
  // The keeper killed from outside, or stopped and so given up by the close.
  for (const bool stopped : {false, true}) {
    SCOPED_TRACE(stopped ? "keeper stopped" : "keeper killed");
    run([&]() -> std::string {
      Job1 job;
      if (auto failed = start_job_whose_child_ended(bin.dir() / "git", "grandchild-setsid", job); !failed.empty())
        return failed;
      if (!hand_out_next(job.child_pid)) return "ns_last_pid cannot be set";
      const auto [session, member] = start_leaderless_session();
      if (session != job.child_pid) return "the number went elsewhere: " + std::to_string(session);
      if (member <= 1 || ::getsid(member) != session) return "their session has no member";
      if (stopped) {
        if (::kill(job.keeper, SIGSTOP) != 0) return "the keeper was gone already";
        siginfo_t info{};
        ::waitid(P_PID, static_cast<id_t>(job.keeper), &info, WSTOPPED | WNOWAIT);
        job.child.job->close();
        if (!job.child.job->keeper_lost()) return "the stopped keeper was not given up";
      } else if (auto failed = kill_keeper_and_close(job); !failed.empty()) {
        return failed;
      }
      if (!test::ended_soon(job.grandchild)) return "the job's grandchild is left";
      std::this_thread::sleep_for(100ms);  // a kill that reached it has landed by then
      if (!test::is_running(member)) return "their process was killed";
      return {};
    });
  }
}

TEST_F(JobSessionTest, WhileTheChildLivesItsSessionIsTheJobs) {
  run([&]() -> std::string {
    // The grandchild shows no mark and stays in the child's session; the child sleeps on.
    auto child = test::spawn_fake(bin.dir() / "git", {"pid", "grandchild-bare", "sleep=600000"});
    if (!child.job) return "the job did not start";
    std::string out = test::read_until(child, "grandchild=");
    if (out.find('\n', out.find("grandchild=")) == std::string::npos) out += test::read_until(child, "\n");
    const pid_t child_pid = test::number_after(out, "pid"), grandchild = test::number_after(out, "grandchild");
    if (child_pid <= 1 || grandchild <= 1) return "the child said " + out;
    if (::getsid(grandchild) != child_pid) return "the grandchild left the session";
    Job1 job{std::move(child), child_pid, grandchild, test::parent_of(child_pid)};
    if (auto failed = kill_keeper_and_close(job); !failed.empty()) return failed;
    if (!test::ended_soon(grandchild)) return "the job's grandchild is left";
    if (!test::ended_soon(child_pid)) return "the job's child is left";
    return {};
  });
}

}  // namespace
}  // namespace tw::platform
