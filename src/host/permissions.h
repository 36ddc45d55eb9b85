#pragma once
// The permission table of the shell's own operations ("plugin:<name>|<command>") and the checks that read it.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace tw::host {

// The shell's internal command that hands channel data to the page; never refused.
inline constexpr std::string_view kChannelDataCommand = "plugin:channel|fetch";

enum class EntryOrigin { Local, Remote };

// One grant of one command key.
struct PermissionEntry {
  EntryOrigin origin = EntryOrigin::Local;
  std::string remote_url;             // glob over the page URL, for a remote entry
  std::vector<std::string> windows;   // globs over window labels
  std::vector<std::string> webviews;  // globs over webview labels
  std::optional<std::uint64_t> scope_id;

  bool operator==(const PermissionEntry&) const = default;
};

// Values read by the plug-in that owns the scope.
struct ScopeSet {
  std::vector<nlohmann::json> allow;
  std::vector<nlohmann::json> deny;
};

struct PermissionTable {
  std::map<std::string, std::string> manifests;  // manifest key -> the manifest as published (JSON text)
  std::map<std::string, std::vector<PermissionEntry>> allowed;
  std::map<std::string, std::vector<PermissionEntry>> denied;
  std::map<std::uint64_t, ScopeSet> command_scopes;
  std::map<std::string, ScopeSet> global_scopes;  // plug-in name -> scope
  bool checks_app_commands = false;
};

struct AccessDecision {
  bool allowed = false;
  std::vector<PermissionEntry> entries;  // the matching grants (empty for a call the table does not govern)
  std::string refusal;                   // "Command {} not allowed by ACL" when refused
};

// The check applied to every IPC call. `is_local_page` is true only for a page served from the application's own
// origin; `page_url` is read only for remote pages.
AccessDecision check_access(const PermissionTable& table, std::string_view key, bool is_local_page,
                            std::string_view window_label, std::string_view webview_label,
                            std::string_view page_url = {});

// The opener's URL scope ("url" patterns of its global scope): Ok, or "Not allowed to open url {}".
Result<Unit, std::string> check_opener_url(const PermissionTable& table, std::string_view url);

// "*" matches any run of bytes, "?" exactly one byte; everything else matches itself.
bool glob_match(std::string_view pattern, std::string_view text);

}  // namespace tw::host
