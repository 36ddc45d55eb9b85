#pragma once
// Signed updates: the release manifest from the one configured feed, the package download, and an install that
// replaces the program's own file only after the package's minisign signature checked out against the built-in key.
//
// Manifest: {"version", "notes", "pub_date", "platforms": {"<os>-<arch>": {"url", "signature"}}}, where
// "signature" is the Base64 of the package's minisign signature file.
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace tw::shell::updater {

// The platform key of this build's packages in the manifest, such as "linux-x86_64".
std::string platform_key();

struct FeedConfig {
  std::string endpoint;         // the manifest's URL
  std::string pubkey;           // Base64 of the minisign public-key file; empty: updates are not configured
  std::string current_version;  // the running program's version
  std::string platform = platform_key();
  bool https_only = true;       // tests reach a loopback feed over plain HTTP
  std::chrono::milliseconds manifest_timeout{30'000};
  std::chrono::milliseconds download_timeout{30 * 60'000};
};

// The feed of this build: the compiled-in endpoint and key, the program's version.
FeedConfig compiled_in_feed();

inline constexpr char kNotConfigured[] = "Updates are not configured in this build: it carries no update signing key.";

struct Update {
  std::string current_version;
  std::string version;
  std::string notes;
  std::optional<std::string> pub_date;
  std::string url;
  std::string signature;  // the minisign signature file's text
};

// The update on offer, or none when the feed's version is not newer than the running one.
Result<std::optional<Update>, std::string> check(const FeedConfig& feed);
// The manifest's reading, apart from the fetch (pure).
Result<std::optional<Update>, std::string> read_manifest(const FeedConfig& feed, const nlohmann::json& manifest);

struct Progress {
  std::function<void(std::optional<std::uint64_t> content_length)> started;
  std::function<void(std::size_t chunk_length)> chunk;
  std::function<void()> finished;
};
// The package's bytes.
Result<std::string, std::string> download(const FeedConfig& feed, const Update& update, const Progress& progress);

// Verifies the package against the key and only then replaces `target` with it: a temporary file beside it with
// the target's permissions, flushed and renamed over it. On any failure the target is left as it was.
Result<Unit, std::string> install(const FeedConfig& feed, const Update& update, std::string_view package,
                                  const std::filesystem::path& target);

// Removes the temporary files an install that was killed left beside the program's file (never a live
// install's); how many. Called once at start.
std::size_t remove_install_leftovers(const std::filesystem::path& target);

// -1, 0 or 1 as a is older than, as new as, or newer than b under semantic-version precedence; none when a text is
// not a semantic version.
std::optional<int> compare_versions(std::string_view a, std::string_view b);

}  // namespace tw::shell::updater
