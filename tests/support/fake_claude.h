#pragma once
// Puts the fake claude (tests/support/fake_claude.cpp) first on PATH as `claude`, with a home and a log
// folder of its own. The test target defines TW_FAKE_CLAUDE as the fake's built file.
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "support/temp_dir.h"

namespace tw::test {

class FakeClaude {
 public:
  // mode: FAKE_CLAUDE_MODE; installed false: PATH holds no claude at all.
  explicit FakeClaude(const char* mode = "qa", bool installed = true)
      : bin_(dir_ / "bin"), log_(dir_ / "log"), home_(dir_ / "home") {
    std::filesystem::create_directories(bin_);
    std::filesystem::create_directories(log_);
    std::filesystem::create_directories(home_);
    if (installed) std::filesystem::create_symlink(TW_FAKE_CLAUDE, bin_ / "claude");
    path_ = std::make_unique<ScopedEnv>("PATH", bin_.c_str());
    home_env_ = std::make_unique<ScopedEnv>("HOME", home_.c_str());
    log_env_ = std::make_unique<ScopedEnv>("FAKE_CLAUDE_LOG", log_.c_str());
    mode_env_ = std::make_unique<ScopedEnv>("FAKE_CLAUDE_MODE", mode);
  }

  const std::filesystem::path& bin() const { return bin_; }
  const std::filesystem::path& home() const { return home_; }
  std::filesystem::path log(std::string_view name) const { return log_ / name; }
  std::string logged(std::string_view name) const { return read_file(log_ / name); }

  // Waits until the log file exists and holds at least `min_bytes`.
  bool wait_for_log(std::string_view name, std::size_t min_bytes = 1,
                    std::chrono::milliseconds timeout = std::chrono::seconds(20)) const {
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < until) {
      std::error_code ec;
      const auto size = std::filesystem::file_size(log_ / name, ec);
      if (!ec && size >= min_bytes) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

 private:
  TempDir dir_;
  std::filesystem::path bin_, log_, home_;
  std::unique_ptr<ScopedEnv> path_, home_env_, log_env_, mode_env_;
};

}  // namespace tw::test
