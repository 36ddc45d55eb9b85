#pragma once
// The preflight rows the QA and interview preflights answer with, and the claude probe both run:
// `claude --version` in a folder, as a row.
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace tw::commands::claude {

inline constexpr std::chrono::seconds kVersionProbeTimeout{20};

struct PreflightRow {
  std::string key;
  bool ok = false;
  std::string detail;
};
// [{"key", "ok", "detail"}, ...]
nlohmann::ordered_json to_json(const std::vector<PreflightRow>& rows);

struct ProbeOptions {
  std::chrono::nanoseconds timeout = kVersionProbeTimeout;
};

// `claude --version` in `folder`: the row "claude" with the version or why it cannot run.
PreflightRow claude_probe(const std::filesystem::path& folder, const ProbeOptions& options = {});

}  // namespace tw::commands::claude
