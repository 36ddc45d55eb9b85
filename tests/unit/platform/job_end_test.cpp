// A job whose keeper stops answering, or dies while the program closes: the job is still ended, all of it,
// before its folder goes.
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <thread>
#include <vector>

#include "platform/job.h"
#include "platform/job_keeper_protocol_posix.h"
#include "platform/this_process.h"
#include "support/fake_bin.h"
#include "support/job_tree.h"
#include "support/process_tree.h"
#include "support/temp_dir.h"

namespace tw::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct JobEndTest : ::testing::Test {
  test::FakeBin bin;
};

// Kills what a failed check left behind, its keepers woken first.
void clean_up(const test::TreeMark& mark) {
  for (const pid_t pid : mark.marked()) {
    ::kill(pid, SIGCONT);
    ::kill(pid, SIGKILL);
  }
}

TEST_F(JobEndTest, AStoppedKeeperIsGivenUpAndItsJobEndedWithoutIt) {
  // Closed, or killed and watched until the child has ended.
  for (const bool close : {true, false}) {
    SCOPED_TRACE(close ? "close" : "kill");
    const test::TreeMark mark;
    // Beside the tree, a grandchild with neither the mark nor the child's session: only its place below the
    // stopped keeper ties it to the job.
    auto child = test::spawn_fake(bin.dir() / "git", {"grandchild-detached", "tree", "sleep=600000"});
    ASSERT_TRUE(child.job);
    const std::string out = test::read_until(child, "tree-ready\n");
    ASSERT_NE(out.find("tree-ready\n"), std::string::npos) << out;
    const pid_t detached = test::number_after(out, "grandchild");
    ASSERT_GT(detached, 1) << out;
    const pid_t keeper = test::keeper_of(mark);
    ASSERT_NO_FATAL_FAILURE(test::stop_keeper(keeper));
    const auto until = std::chrono::steady_clock::now() + 30s;
    if (close) {
      child.job->close();
    } else {
      child.job->kill();
      bool ended = false;
      while (!ended && std::chrono::steady_clock::now() < until) {
        auto r = child.job->child_ended();
        ASSERT_TRUE(r.ok()) << r.error().text();
        ended = *r;
        std::this_thread::sleep_for(20ms);
      }
      EXPECT_TRUE(ended) << "the child's end waited for its stopped keeper";
      if (ended) {
        const auto code = child.job->exit_code();
        ASSERT_TRUE(code.ok()) << code.error().text();
        EXPECT_EQ(*code, 128 + SIGKILL);
      }
    }
    const auto left = mark.marked();
    EXPECT_TRUE(left.empty()) << test::describe_processes(left);
    EXPECT_TRUE(test::ended_soon(detached)) << test::describe_processes({detached});
    EXPECT_TRUE(child.job->keeper_lost());
    if (test::is_running(detached)) ::kill(detached, SIGKILL);
    clean_up(mark);
  }
}

// A stopped keeper's tree in which a process forks in a loop, having dropped the job's mark (not the test's)
// and left the child's session: what it forks while the tree is ended is below the keeper too, and goes. It
// starts forking at the child's end, the first thing that ending the tree brings; the many ended children
// that the child never reaped lie ahead of it in the tree, so that the ending reaches it a while later.
TEST_F(JobEndTest, AStoppedKeepersTreeThatForksWhileItIsEndedIsEndedWhole) {
  const test::TreeMark mark;
  auto child = test::spawn_fake(bin.dir() / "git", {"zombies=2000", "forker-detached", "sleep=600000"});
  ASSERT_TRUE(child.job);
  const std::string out = test::read_until(child, "\n");
  const pid_t forker = test::number_after(out, "forker");
  ASSERT_GT(forker, 1) << out;
  ASSERT_EQ(::getsid(forker), forker);
  const std::string env = test::read_file("/proc/" + std::to_string(forker) + "/environ");
  ASSERT_EQ(env.find(std::string(kJobMarkName) + "="), std::string::npos);
  ASSERT_NE(env.find(mark.entry()), std::string::npos);
  ASSERT_NO_FATAL_FAILURE(test::stop_keeper(test::keeper_of(mark)));
  child.job->close();
  EXPECT_TRUE(child.job->keeper_lost());
  const auto left = mark.left_after(2s);
  EXPECT_TRUE(left.empty()) << left.size() << " left: " << test::describe_processes(left);
  clean_up(mark);
}

// A start given up before the keeper said that the child runs, with a child that dropped the job's mark:
// only its place below the keeper ties it to the job, and the keeper goes with the start.
TEST_F(JobEndTest, AStartGivenUpTakesWhatItsKeeperStartedWithoutTheMark) {
  const struct Case {
    const char* name;
    const char* keeper_then;  // what the keeper does once it has started the child
    bool cancel;
    SpawnError::Stage stage;
  } cases[] = {
      {"cancelled while the keeper is awaited", "exec sleep 45", true, SpawnError::Stage::Cancelled},
      {"keeper stopped past its first report", "kill -STOP $$", false, SpawnError::Stage::KeeperFailed},
  };
  struct BuiltKeeperAfter {
    ~BuiltKeeperAfter() { use_job_keeper(TW_JOB_KEEPER); }
  } restore;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const test::TreeMark mark;
    const test::TempDir temp;
    const fs::path script = temp / "silent-keeper", started = temp / "started";
    // Starts the child as the keeper would (its arguments past the child's argv[0]), without the job's mark.
    test::write_file(script, "#!/bin/sh\nprogram=$" + std::to_string(keeper::kProgramArg) + "\nshift " +
                                 std::to_string(keeper::kChildArgv) + "\nenv -u " + kJobMarkName +
                                 " \"$program\" \"$@\" &\n" + c.keeper_then + "\n");
    fs::permissions(script, fs::perms::owner_all);
    use_job_keeper(script);
    SpawnRequest request;
    request.program = (bin.dir() / "git").string();
    request.argv = {request.program, "touch=" + started.string(), "sleep=600000"};
    request.env = environment_snapshot();
    request.cwd = "/";
    std::atomic<bool> cancelled{false};
    request.cancelled = &cancelled;
    std::optional<Result<SpawnedChild, SpawnError>> result;
    std::thread start([&] { result = spawn_child(request); });
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (!fs::exists(started) && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(fs::exists(started)) << "the keeper did not start the child";
    if (c.cancel) cancelled.store(true);
    start.join();
    ASSERT_TRUE(result.has_value());
    ASSERT_FALSE(result->ok());
    EXPECT_EQ(result->error().stage, c.stage) << result->error().text();
    const auto left = mark.left_after(2s);
    EXPECT_TRUE(left.empty()) << test::describe_processes(left);
    clean_up(mark);
  }
}

TEST_F(JobEndTest, AJobThatForksWhileItIsEndedWithoutItsKeeperIsEndedWhole) {
  const test::TreeMark mark;
  // Once its keeper is gone, the child forks as fast as it can while the close ends the job.
  auto child = test::spawn_fake(bin.dir() / "git", {"out=ready\\n", "fork-when-orphaned", "sleep=600000"});
  ASSERT_TRUE(child.job);
  ASSERT_EQ(test::read_until(child, "ready\n"), "ready\n");
  ASSERT_NO_FATAL_FAILURE(test::kill_keeper(test::keeper_of(mark)));
  child.job->close();
  EXPECT_TRUE(child.job->keeper_lost());
  const auto left = mark.marked();
  EXPECT_TRUE(left.empty()) << left.size() << " left: " << test::describe_processes(left);
  clean_up(mark);
}

// Runs `body` in a forked stand-in for the program and returns what it wrote (a number), or -1.
template <class Body>
long long in_program(Body body) {
  int out[2];
  if (::pipe(out) != 0) return -1;
  const pid_t program = ::fork();
  if (program < 0) return -1;
  if (program == 0) {
    ::close(out[0]);
    long long said = -1;
    try {
      said = body();
    } catch (...) {  // nothing may leave this copy of the test program but its exit
    }
    (void)::write(out[1], &said, sizeof said);
    ::_exit(0);
  }
  ::close(out[1]);
  long long said = -1;
  if (::read(out[0], &said, sizeof said) != sizeof said) said = -1;
  ::close(out[0]);
  int status = 0;
  ::waitpid(program, &status, 0);
  return said;
}

long long ms_since(std::chrono::steady_clock::time_point from) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - from).count();
}

// Without a keeper that answers, a close takes the wait for the keeper and the sweep, not the sweep's limit
// (ten seconds): the program here also takes in the job's orphans and leaves them unreaped while it closes,
// so what the sweep has killed stays there as zombies.
TEST_F(JobEndTest, AJobWithoutAWorkingKeeperClosesInAboutTheKeepersWait) {
  enum class Keeper { KilledThenClose, KilledThenKillAndClose, StoppedThenClose };
  const struct Case {
    const char* name;
    Keeper keeper;
  } cases[] = {
      {"keeper killed, close", Keeper::KilledThenClose},
      {"keeper killed, kill then close", Keeper::KilledThenKillAndClose},
      {"keeper stopped, close", Keeper::StoppedThenClose},
  };
  // The keeper's wait is two seconds; what comes on top of it is kept generous against load.
  constexpr long long kLimitMs = 3500;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const test::TreeMark mark;
    const long long took = in_program([&]() -> long long {
      if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) return -1;
      auto child = test::spawn_tree(bin.dir() / "git");
      const auto keepers = mark.keepers();
      if (!child.job || keepers.size() != 1) return -1;
      if (::kill(keepers[0], c.keeper == Keeper::StoppedThenClose ? SIGSTOP : SIGKILL) != 0) return -1;
      siginfo_t info{};
      ::waitid(P_PID, static_cast<id_t>(keepers[0]), &info,
               (c.keeper == Keeper::StoppedThenClose ? WSTOPPED : WEXITED) | WNOWAIT);
      const auto from = std::chrono::steady_clock::now();
      if (c.keeper == Keeper::KilledThenKillAndClose) child.job->kill();
      child.job->close();
      return child.job->keeper_lost() ? ms_since(from) : -2;
    });
    EXPECT_GE(took, 0) << "the stand-in failed (-2: the keeper's loss went unnoticed)";
    EXPECT_LT(took, kLimitMs);
    const auto left = mark.left_after(1s);
    EXPECT_TRUE(left.empty()) << test::describe_processes(left);
    clean_up(mark);
  }
}

// The program's exit tells every keeper first, so live keepers end their trees side by side, each well within
// its wait; a forked copy of the program that exits holds none of them and leaves them alone.
TEST_F(JobEndTest, TheExitEndsItsOwnLiveJobsSideBySideAndAForkedCopysExitNone) {
  constexpr int kRuns = 4;
  {
    const test::TreeMark mark;
    const long long took = in_program([&]() -> long long {
      std::vector<SpawnedChild> runs;
      for (int i = 0; i < kRuns; ++i) {
        runs.push_back(test::spawn_tree(bin.dir() / "git"));
        if (!runs.back().job) return -1;
      }
      const auto from = std::chrono::steady_clock::now();
      end_jobs_at_exit();
      return ms_since(from);
    });
    EXPECT_GE(took, 0) << "the stand-in failed";
    // Below the keeper's wait of two seconds, which a keeper not told of the exit would use up.
    EXPECT_LT(took, 1500);
    const auto left = mark.left_after(1s);
    EXPECT_TRUE(left.empty()) << test::describe_processes(left);
    clean_up(mark);
  }
  const test::TreeMark mark;
  auto child = test::spawn_tree(bin.dir() / "git");
  ASSERT_TRUE(child.job);
  const pid_t copy = ::fork();
  ASSERT_GE(copy, 0);
  if (copy == 0) std::exit(0);
  int status = 0;
  ASSERT_EQ(::waitpid(copy, &status, 0), copy);
  std::this_thread::sleep_for(200ms);
  auto ended = child.job->child_ended();
  ASSERT_TRUE(ended.ok()) << ended.error().text();
  EXPECT_FALSE(*ended) << "the copy's exit ended the job";
  EXPECT_EQ(mark.marked().size(), test::kTreeProcesses) << test::describe_processes(mark.marked());
  child.job->close();
  EXPECT_FALSE(child.job->keeper_lost());
  clean_up(mark);
}

// Writes one byte; reads one, waiting up to a generous while. False when the other side is gone.
bool tell(int fd) { return ::write(fd, "x", 1) == 1; }
bool hear(int fd) {
  pollfd p{fd, POLLIN, 0};
  char c = 0;
  return ::poll(&p, 1, 30000) == 1 && ::read(fd, &c, 1) == 1;
}

// A stand-in for the program: two runs with folders of their own, then the close as the program's exit
// makes it, then the program's own end, which comes a little later.
TEST_F(JobEndTest, KeepersThatDieOrStopAroundTheCloseLeaveNothingAndTheFoldersGo) {
  enum class Moment { BeforeTheClose, AtOnce, DuringTheClose, AfterTheClose, StoppedBeforeTheClose };
  const struct Case {
    const char* name;
    Moment moment;
  } cases[] = {
      {"killed before the close", Moment::BeforeTheClose},
      {"killed as the close begins", Moment::AtOnce},
      {"killed while the close is under way", Moment::DuringTheClose},
      {"killed once the close is done, before the program has ended", Moment::AfterTheClose},
      {"stopped before the close", Moment::StoppedBeforeTheClose},
  };
  constexpr int kRuns = 2;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const test::TreeMark mark;
    test::TempDir temp;
    int to_program[2], from_program[2];
    ASSERT_EQ(::pipe(to_program), 0);
    ASSERT_EQ(::pipe(from_program), 0);
    const pid_t program = ::fork();
    ASSERT_GE(program, 0);
    if (program == 0) {
      ::close(to_program[1]);
      ::close(from_program[0]);
      std::vector<SpawnedChild> runs;
      for (int i = 0; i < kRuns; ++i) {
        const fs::path folder = temp / ("work-" + std::to_string(i));
        fs::create_directories(folder / "inner");
        runs.push_back(test::spawn_tree(bin.dir() / "git", folder));
        if (!runs.back().job) ::_exit(1);
      }
      const auto keepers = mark.keepers();
      if (keepers.size() != kRuns) ::_exit(1);
      for (const pid_t keeper : keepers)
        if (::write(from_program[1], &keeper, sizeof keeper) != sizeof keeper) ::_exit(1);
      if (!hear(to_program[0])) ::_exit(1);
      end_jobs_at_exit();
      if (!tell(from_program[1]) || !hear(to_program[0])) ::_exit(1);
      ::_exit(0);
    }
    ::close(to_program[0]);
    ::close(from_program[1]);
    std::vector<test::HeldProcess> keepers;
    for (int i = 0; i < kRuns; ++i) {
      pid_t keeper = -1;
      ASSERT_EQ(::read(from_program[0], &keeper, sizeof keeper), static_cast<ssize_t>(sizeof keeper));
      keepers.emplace_back(keeper);
    }
    EXPECT_EQ(mark.marked().size(), kRuns * test::kTreeProcesses);
    const auto kill_keepers = [&] {
      for (const auto& k : keepers) k.signal(SIGKILL);
    };
    if (c.moment == Moment::BeforeTheClose) {
      kill_keepers();
      for (const auto& k : keepers)
        while (test::is_running(k.pid())) std::this_thread::sleep_for(5ms);
    }
    if (c.moment == Moment::StoppedBeforeTheClose)
      for (const auto& k : keepers) ASSERT_NO_FATAL_FAILURE(test::stop_keeper(k.pid()));
    ASSERT_TRUE(tell(to_program[1]));
    if (c.moment == Moment::AtOnce) kill_keepers();
    if (c.moment == Moment::DuringTheClose) {
      std::this_thread::sleep_for(5ms);
      kill_keepers();
    }
    EXPECT_TRUE(hear(from_program[0]));
    if (c.moment == Moment::AfterTheClose) kill_keepers();
    ASSERT_TRUE(tell(to_program[1]));
    int status = 0;
    ASSERT_EQ(::waitpid(program, &status, 0), program);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    ::close(to_program[1]);
    ::close(from_program[0]);

    // A little while after the program's end, should a keeper have been left to end its tree after all.
    const auto left = mark.left_after(1s);
    EXPECT_TRUE(left.empty()) << test::describe_processes(left);
    for (int i = 0; i < kRuns; ++i) EXPECT_FALSE(fs::exists(temp / ("work-" + std::to_string(i)))) << i;
    for (const auto& k : keepers) k.signal(SIGCONT);
    clean_up(mark);
  }
}

// Where the system refuses pidfd_send_signal (a seccomp policy that still allows pidfd_open), a job whose
// keeper was killed is still ended whole: its child carries the job's mark like every other process of it.
#if defined(__x86_64__)
bool refuse_pidfd_send_signal() {
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_pidfd_send_signal, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EPERM & SECCOMP_RET_DATA)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog program{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0 &&
         ::syscall(SYS_pidfd_send_signal, -1, 0, nullptr, 0) < 0 && errno == EPERM;
}
#endif

TEST_F(JobEndTest, ARefusedPidfdSignalStillEndsTheChildOfAJobWhoseKeeperWasKilled) {
#if !defined(__x86_64__)
  GTEST_SKIP() << "the seccomp filter here is written for x86-64";
#else
  for (const bool kill_first : {false, true}) {
    SCOPED_TRACE(kill_first ? "kill, then close" : "close");
    const test::TreeMark mark;
    const long long left = in_program([&]() -> long long {
      if (!refuse_pidfd_send_signal()) return -1;
      auto child = test::spawn_fake(bin.dir() / "git", {"out=ready\\n", "sleep=600000"});
      if (!child.job || test::read_until(child, "ready\n") != "ready\n") return -1;
      const auto keepers = mark.keepers();
      if (keepers.size() != 1 || ::kill(keepers[0], SIGKILL) != 0) return -1;
      siginfo_t info{};
      ::waitid(P_PID, static_cast<id_t>(keepers[0]), &info, WEXITED | WNOWAIT);
      if (kill_first) child.job->kill();
      child.job->close();
      if (!child.job->keeper_lost()) return -2;
      return static_cast<long long>(mark.left_after(1s).size());
    });
    EXPECT_EQ(left, 0) << "-1: the stand-in failed; -2: the keeper's loss went unnoticed";
    clean_up(mark);
  }
#endif
}

// A keeper ends by itself once the child has ended and nothing of its tree is left. A kill after that (a
// cancel that comes as the run ends) has nothing to kill: it is no lost keeper, and no sweep of the process
// table follows, neither then nor at the close.
TEST_F(JobEndTest, AKillAfterTheKeeperEndedWithItsTreeLosesNoKeeper) {
  const test::TreeMark mark;
  auto child = test::spawn_fake(bin.dir() / "git", {"out=ready\\n", "sleep=200"});
  ASSERT_TRUE(child.job);
  ASSERT_EQ(test::read_until(child, "ready\n"), "ready\n");
  const pid_t keeper = test::keeper_of(mark);
  const auto until = std::chrono::steady_clock::now() + 30s;
  bool ended = false;
  while (!ended && std::chrono::steady_clock::now() < until) {
    auto r = child.job->child_ended();
    ASSERT_TRUE(r.ok()) << r.error().text();
    ended = *r;
    if (!ended) std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(ended);
  siginfo_t info{};
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(keeper), &info, WEXITED | WNOWAIT), 0);
  ASSERT_EQ(info.si_code, CLD_EXITED);
  ASSERT_EQ(info.si_status, 0);
  child.job->kill();
  EXPECT_FALSE(child.job->keeper_lost()) << "a kill after the keeper's own end counted it as lost";
  child.job->close();
  EXPECT_FALSE(child.job->keeper_lost());
  auto code = child.job->exit_code();
  ASSERT_TRUE(code.ok()) << code.error().text();
  EXPECT_EQ(*code, 0);
}

// A killed job whose child started nothing ends without a read of the process table, so that many jobs
// ended together do not each read all of it: here the table cannot be read once the job runs (an empty /proc
// over it, in a mount namespace of the stand-in's own, which its keeper shares).
TEST_F(JobEndTest, AKilledChildThatStartedNothingEndsWithoutAReadOfTheProcessTable) {
  const test::TreeMark mark;
  const long long took = in_program([&]() -> long long {
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return -1;
    auto child = test::spawn_fake(bin.dir() / "git", {"out=ready\\n", "sleep=600000"});
    if (!child.job || test::read_until(child, "ready\n") != "ready\n") return -1;
    if (::mount("none", "/proc", "tmpfs", 0, nullptr) != 0) return -1;
    const auto from = std::chrono::steady_clock::now();
    child.job->kill();
    bool ended = false;
    while (!ended && ms_since(from) < 10000) {
      auto r = child.job->child_ended();
      if (!r) break;
      ended = *r;
      if (!ended) std::this_thread::sleep_for(10ms);
    }
    const long long ms = ms_since(from);
    ::umount2("/proc", MNT_DETACH);
    child.job->close();
    return ended && !child.job->keeper_lost() ? ms : -2;
  });
  EXPECT_GE(took, 0) << "-1: the stand-in failed; -2: the kill did not end the child";
  const auto left = mark.left_after(1s);
  EXPECT_TRUE(left.empty()) << test::describe_processes(left);
  clean_up(mark);
}

// The program's descriptor limit is raised at its start, while what it starts keeps the one it started with.
TEST(DescriptorLimit, TheProgramRaisesItsOwnAndWhatItStartsGetsTheOneItStartedWith) {
  test::FakeBin bin;
  const test::TreeMark mark;
  constexpr rlim_t kStartedWith = 300;
  rlimit hard{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &hard), 0);
  ASSERT_GT(hard.rlim_max, kStartedWith + 1000) << "the test needs a hard limit above the one it starts with";
  const long long raised = in_program([&]() -> long long {
    rlimit limit{kStartedWith, hard.rlim_max};
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return -1;
    raise_descriptor_limit();
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return -1;
    return static_cast<long long>(limit.rlim_cur);
  });
  EXPECT_EQ(raised, static_cast<long long>(hard.rlim_max));
  const long long child_limit = in_program([&]() -> long long {
    rlimit limit{kStartedWith, hard.rlim_max};
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return -1;
    raise_descriptor_limit();
    auto child = test::spawn_fake(bin.dir() / "git", {"nofile"});
    if (!child.job) return -1;
    return test::number_after(test::read_until(child, "\n"), "nofile");
  });
  EXPECT_EQ(child_limit, static_cast<long long>(kStartedWith));
  // Before any raise, what is started gets the program's own limit.
  const long long unraised = in_program([&]() -> long long {
    rlimit limit{kStartedWith + 7, hard.rlim_max};
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return -1;
    auto child = test::spawn_fake(bin.dir() / "git", {"nofile"});
    if (!child.job) return -1;
    return test::number_after(test::read_until(child, "\n"), "nofile");
  });
  EXPECT_EQ(unraised, static_cast<long long>(kStartedWith + 7));
}

TEST(DescriptorLimit, TheRoomLeftCountsWhatIsOpenAndAFullTableHasNone) {
  const long long left = in_program([]() -> long long {
    const DescriptorRoom before = descriptor_room();
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || before.limit != limit.rlim_cur || before.open == 0) return -1;
    std::vector<int> held;
    for (int i = 0; i < 10; ++i) held.push_back(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    const DescriptorRoom ten_more = descriptor_room();
    if (ten_more.open != before.open + 10) return -2;
    // Filled up to the limit: the table cannot even be read, and that is no room either.
    limit.rlim_cur = ten_more.open;
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return -1;
    return static_cast<long long>(descriptor_room().left());
  });
  EXPECT_EQ(left, 0) << "-1: the stand-in failed; -2: ten more open descriptors were not counted";
}

}  // namespace
}  // namespace tw::platform
