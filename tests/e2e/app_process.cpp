#include "e2e/app_process.h"

#include <algorithm>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <thread>

extern char** environ;

namespace tw::test {

using json = nlohmann::json;
using clock_type = std::chrono::steady_clock;

std::string stale_traffic_probe(int callbacks) {
  return "(() => {\n"
         "  window.__stale = 0;\n"
         "  const count = () => { window.__stale++; };\n"
         "  const ipc = window.__TW_IPC__;\n"
         "  if (!ipc) { window.__TW_IPC__ = { run: count }; return; }\n"
         "  for (let i = 0; i < " + std::to_string(callbacks) + "; i++) ipc.registerCallback(count);\n"
         "})();";
}

AppProcess::AppProcess(const std::string& program, const std::vector<std::string>& args,
                       const std::filesystem::path& home, const std::vector<std::string>& extra_env) {
  ::signal(SIGPIPE, SIG_IGN);  // a program that ended shows as a missing answer, not as the test's death
  std::filesystem::create_directories(home / "config");
  std::filesystem::create_directories(home / "cache");
  std::filesystem::create_directories(home / "data");
  int in[2], out[2], err[2];
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) return;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  std::vector<std::string> argv_s{program};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<std::string> env_s;
  for (char** e = environ; *e; ++e) {
    const std::string entry = *e;
    const std::string name = entry.substr(0, entry.find('='));
    const bool overridden = std::any_of(extra_env.begin(), extra_env.end(), [&](const std::string& x) {
      return x.compare(0, name.size() + 1, name + "=") == 0;
    });
    if (overridden || name == "HOME" || name == "XDG_CONFIG_HOME" || name == "XDG_CACHE_HOME" ||
        name == "XDG_DATA_HOME" || name == "TW_ASKPASS")
      continue;
    env_s.push_back(entry);
  }
  env_s.push_back("HOME=" + home.string());
  env_s.push_back("XDG_CONFIG_HOME=" + (home / "config").string());
  env_s.push_back("XDG_CACHE_HOME=" + (home / "cache").string());
  env_s.push_back("XDG_DATA_HOME=" + (home / "data").string());
  env_s.insert(env_s.end(), extra_env.begin(), extra_env.end());
  std::vector<char*> argv, envp;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, program.c_str(), &fa, nullptr, argv.data(), envp.data()) == 0) pid_ = pid;
  posix_spawn_file_actions_destroy(&fa);
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  in_ = in[1];
  out_ = out[0];
  errfd_ = err[0];
  fcntl(errfd_, F_SETFL, O_NONBLOCK);
}

AppProcess::~AppProcess() {
  if (pid_ > 0 && !status_) {
    ::kill(pid_, SIGKILL);
    int st;
    waitpid(pid_, &st, 0);
  }
  for (int fd : {in_, out_, errfd_})
    if (fd >= 0) ::close(fd);
}

std::optional<std::string> AppProcess::read_line(std::chrono::milliseconds timeout) {
  const auto deadline = clock_type::now() + timeout;
  for (;;) {
    if (auto nl = out_buf_.find('\n'); nl != std::string::npos) {
      std::string line = out_buf_.substr(0, nl);
      out_buf_.erase(0, nl + 1);
      return line;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock_type::now()).count();
    if (left <= 0 || out_ < 0) return std::nullopt;
    pollfd fds[2] = {{out_, POLLIN, 0}, {errfd_, POLLIN, 0}};
    if (::poll(fds, 2, static_cast<int>(left)) <= 0) continue;
    char buf[65536];
    if (fds[1].revents) {
      ssize_t n;
      while ((n = ::read(errfd_, buf, sizeof buf)) > 0) err_.append(buf, static_cast<std::size_t>(n));
    }
    if (fds[0].revents) {
      const ssize_t n = ::read(out_, buf, sizeof buf);
      if (n <= 0) {
        ::close(out_);
        out_ = -1;
        return std::nullopt;
      }
      out_buf_.append(buf, static_cast<std::size_t>(n));
    }
  }
}

bool AppProcess::wait_ready(std::chrono::milliseconds timeout) {
  const auto deadline = clock_type::now() + timeout;
  while (clock_type::now() < deadline) {
    auto line = read_line(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock_type::now()));
    if (!line) return false;
    json j = json::parse(*line, nullptr, false);
    if (j.is_object() && j.value("ready", false)) return true;
  }
  return false;
}

void AppProcess::send(const json& req) {
  const std::string line = req.dump() + "\n";
  std::size_t done = 0;
  while (done < line.size()) {
    const ssize_t n = ::write(in_, line.data() + done, line.size() - done);
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

std::optional<json> AppProcess::request(const json& req, std::chrono::milliseconds timeout) {
  send(req);
  auto line = read_line(timeout);
  if (!line) return std::nullopt;
  return json::parse(*line, nullptr, false);
}

json AppProcess::js(const std::string& body, std::chrono::milliseconds timeout) {
  auto r = request({{"op", "js"}, {"body", body}}, timeout);
  if (!r) return json{{"error", "no answer from the application"}};
  if (!r->value("ok", false)) return json{{"error", r->value("error", "")}};
  return (*r)["value"];
}

json AppProcess::wait_shown(const std::function<bool(const json&)>& until) {
  json shown;
  for (int i = 0; i < 400; ++i) {
    shown = js("return {href: location.href, done: document.readyState === 'complete', bridge: typeof window.__TW_IPC__};");
    if (shown.is_object() && shown.value("done", false) && until(shown)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return shown;
}

json AppProcess::show(const std::string& url) {
  js("setTimeout(() => { location.href = " + json(url).dump() + "; }, 0); return true;");
  return wait_shown([&](const json& s) { return s["href"] == url; });
}

std::optional<int> AppProcess::wait_exit(std::chrono::milliseconds timeout) {
  if (status_) return status_;
  const auto deadline = clock_type::now() + timeout;
  while (clock_type::now() < deadline) {
    int st = 0;
    const pid_t r = waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      char buf[65536];
      ssize_t n;
      fcntl(errfd_, F_SETFL, 0);
      while ((n = ::read(errfd_, buf, sizeof buf)) > 0) err_.append(buf, static_cast<std::size_t>(n));
      return status_;
    }
    // Keep the pipes drained so the program never blocks on a full one while it ends.
    if (out_ >= 0) read_line(std::chrono::milliseconds(50));
    else ::usleep(20000);
  }
  return std::nullopt;
}

void write_settings(const std::filesystem::path& home, const nlohmann::json& settings) {
  const std::filesystem::path folder = home / "config/io.tarnwick.os";
  std::filesystem::create_directories(folder);
  std::ofstream(folder / "settings.json", std::ios::binary | std::ios::trunc) << settings.dump();
}

}  // namespace tw::test
