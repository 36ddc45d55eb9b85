// The credential prompt answering git's password question, start to exit, against `git --version`, in
// interleaved pairs. Goals: at most 2 times its time, and a peak resident size at most 3 MiB above its own.
//
// build/release/bench/askpass_bench [pairs]
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/paired_ratio.h"

namespace {

constexpr int kPairs = 25;  // unless the first argument says otherwise
constexpr int kBatch = 10;  // starts per side and pair
constexpr double kTimeGoal = 2.0;
constexpr double kPeakGoalMiB = 3.0;

const char kPrompt[] = "Password for 'https://x-access-token@github.com': ";

struct Program {
  std::vector<std::string> argv, env;
  std::vector<long> peaks_kib;  // ru_maxrss of each start
};

// One start to its exit, standard output into `out` (or /dev/null). Forked, not spawned: a child that shares
// this process's memory until exec (vfork, posix_spawn) inherits its high-water mark; a forked one only the
// pages it copies, which this small process keeps few.
int start_once(Program& p, std::string* out = nullptr) {
  int pipe_fds[2] = {-1, -1};
  if (out != nullptr && ::pipe(pipe_fds) != 0) std::abort();
  std::vector<char*> argv, envp;
  for (auto& a : p.argv) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : p.env) envp.push_back(e.data());
  envp.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) std::abort();
  if (pid == 0) {
    const int to = out != nullptr ? pipe_fds[1] : ::open("/dev/null", O_WRONLY);
    ::dup2(to, 1);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  if (out != nullptr) {
    ::close(pipe_fds[1]);
    char buf[256];
    for (ssize_t n; (n = ::read(pipe_fds[0], buf, sizeof buf)) > 0;) out->append(buf, static_cast<std::size_t>(n));
    ::close(pipe_fds[0]);
  }
  int status = 0;
  rusage usage{};
  ::wait4(pid, &status, 0, &usage);
  p.peaks_kib.push_back(usage.ru_maxrss);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::string git_path() {
  const char* path = std::getenv("PATH");
  std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
  for (std::size_t at = 0; at <= dirs.size();) {
    const std::size_t end = std::min(dirs.find(':', at), dirs.size());
    const std::string candidate = dirs.substr(at, end - at) + "/git";
    if (candidate[0] == '/' && ::access(candidate.c_str(), X_OK) == 0) return candidate;
    at = end + 1;
  }
  return "";
}

double median_mib(const std::vector<long>& kib) {
  std::vector<double> v(kib.begin(), kib.end());
  return tw::bench::median_of(v) / 1024.0;
}

}  // namespace

int main(int argc, char** argv) {
  const int pairs = tw::bench::pair_count(argc, argv, kPairs);
  const std::string git = git_path();
  if (git.empty()) {
    std::fprintf(stderr, "git is not on PATH\n");
    return 2;
  }
  Program git_version{{git, "--version"}, {"PATH=/usr/bin:/bin"}, {}};
  Program prompt{{TW_EXECUTABLE, kPrompt}, {"PATH=/usr/bin:/bin", "TW_ASKPASS=1", "TW_ASKPASS_TOKEN=gho_bench"}, {}};

  // Both once, checked, and into the page cache; not counted.
  std::string answer, version;
  if (start_once(prompt, &answer) != 0 || answer != "gho_bench\n") {
    std::fprintf(stderr, "the prompt did not answer: \"%s\"\n", answer.c_str());
    return 2;
  }
  if (start_once(git_version, &version) != 0) return 2;
  prompt.peaks_kib.clear();
  git_version.peaks_kib.clear();

  const auto batch = [](Program& p) {
    return [&p] {
      for (int i = 0; i < kBatch; ++i)
        if (start_once(p) != 0) std::abort();
    };
  };
  const auto figures = tw::bench::measure_pairs(pairs, batch(git_version), batch(prompt));
  const bool time_met = tw::bench::report_pairs("the credential prompt's answer / git --version, start to exit",
                                                figures, 1e3 / kBatch, "ms per start", {kTimeGoal});

  const double git_peak = median_mib(git_version.peaks_kib), prompt_peak = median_mib(prompt.peaks_kib);
  const double above = prompt_peak - git_peak;
  const bool peak_met = above <= kPeakGoalMiB;
  rusage self{};
  ::getrusage(RUSAGE_SELF, &self);
  std::printf("  peak resident, median of %zu starts: prompt %.1f MiB, git --version %.1f MiB, above it %.1f MiB "
              "(goal <= %.1f MiB) %s; this process %.1f MiB\n  %s",
              prompt.peaks_kib.size(), prompt_peak, git_peak, above, kPeakGoalMiB, peak_met ? "met" : "NOT MET",
              self.ru_maxrss / 1024.0, version.c_str());
  return time_met && peak_met ? 0 : 1;
}
