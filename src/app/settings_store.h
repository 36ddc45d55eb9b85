#pragma once
// The settings store: one JSON object per file, held in memory and shared by the host and the page.
// One store object per resolved file in the process; a damaged file opens as an empty store and is kept beside
// the file as "<name>.damaged" (".damaged.2", ".damaged.3", ... once that is taken) before the first save
// replaces it; changes are saved 100 ms after the last one; every open store is saved once more at a normal exit.
// Only a regular file is ever renamed or replaced: what is no regular file (a device, a FIFO, a folder), in the
// file's place or where a link leads, stays the thing it is, and a save writes into it without waiting or fails
// saying why.
//
// Nothing the store keeps is lost at the next start: values nest at most kMaxValueDepth levels and the file
// it writes never passes the size it reads back (StoreOptions::file_limit); a change past either is refused.
// Reads take the lock only to look a value up; saves take a snapshot under the lock and serialise and write it
// on the store writer's own thread.
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

namespace tw::app {

inline constexpr char kSettingsStore[] = "settings.json";
inline constexpr char kOsRepoPathKey[] = "os_repo_path";
inline constexpr char kThemeKey[] = "theme";
inline constexpr char kGithubIdentityKey[] = "github_identity";

struct StoreOptions {
  // Quiet period after the last change before the store saves itself; none switches auto-save off.
  std::optional<std::chrono::milliseconds> auto_save = std::chrono::milliseconds(100);
  // The largest file the store reads, and so the largest it writes.
  std::size_t file_limit = std::size_t{256} << 20;
};

class SettingsStore : public std::enable_shared_from_this<SettingsStore> {
 public:
  using Value = nlohmann::ordered_json;
  // Told of every set (with the new value) and removal (with none), after the store's lock is released.
  using Listener = std::function<void(const std::string& key, const std::optional<Value>& value)>;
  using SaveDone = std::function<void(Result<Unit, std::string>)>;

  static constexpr std::size_t kMaxValueDepth = 128;  // arrays and objects inside one another

  SettingsStore(std::filesystem::path file, StoreOptions options);

  const std::filesystem::path& file() const { return file_; }
  const StoreOptions& options() const { return options_; }

  std::optional<Value> get(std::string_view key) const;
  bool has(std::string_view key) const;
  // Refused, with nothing changed, for a value nested too deep or one that would make the file too large.
  Result<Unit, std::string> set(std::string key, Value value);
  // The refusal of a value for `key` nested deeper than kMaxValueDepth.
  static std::string too_deep(std::string_view key);
  bool remove(std::string_view key);  // true when the key was there
  void clear();
  std::vector<std::string> keys() const;
  std::vector<Value> values() const;
  std::vector<std::pair<std::string, Value>> entries() const;
  std::size_t length() const;

  // Writes the whole store now, cancelling a pending auto-save; waits for the store writer.
  Result<Unit, std::string> save();
  // The same without waiting: `done` is called on the store writer's thread once the file is written.
  void save_async(SaveDone done);
  // Replaces the contents with what the file holds (leniently: a damaged file gives an empty store).
  void reload();
  // Why the file read at the last load could not be used, when it was there; none when it was usable or absent.
  std::optional<std::string> damage() const;

  std::uint64_t add_listener(Listener listener);
  void remove_listener(std::uint64_t id);

  // The serialised file of a snapshot; the store writer's step (public for the writer only).
  Result<Unit, std::string> write_snapshot();

 private:
  struct Member {
    std::uint64_t order;                // insertion order, kept in the file and in listings
    std::shared_ptr<const Value> value;  // never changed once stored, so a snapshot shares it
    std::size_t bytes;                   // the member's text in the file, without the separator
  };
  void load_locked();
  std::vector<std::pair<std::string, std::shared_ptr<const Value>>> ordered_locked() const;
  struct Change {
    std::string key;
    std::optional<Value> value;
  };
  // Starts (or restarts) the auto-save wait and tells the listeners, outside the lock.
  void changed(std::unique_lock<std::mutex>& lock, const std::vector<Change>& changes);

  const std::filesystem::path file_;
  const StoreOptions options_;
  const std::uint64_t id_;  // the store writer's name for this store
  mutable std::mutex mu_;
  std::map<std::string, Member, std::less<>> members_;
  std::uint64_t next_order_ = 0;
  std::size_t member_bytes_ = 0;       // the sum of every member's bytes
  std::optional<std::string> damage_;  // the file's fault at the last load
  bool damage_kept_ = false;           // the damaged file is already kept beside it
  std::map<std::uint64_t, Listener> listeners_;
  std::uint64_t next_listener_ = 1;
};

// The open stores of the process, one per resolved file.
class StoreRegistry {
 public:
  static StoreRegistry& global();

  // The open store for that file, or a newly loaded one with these options (a later open's options are ignored).
  std::shared_ptr<SettingsStore> open(const std::filesystem::path& file, const StoreOptions& options);
  // The open store for that file, or null; never opens one.
  std::shared_ptr<SettingsStore> find(const std::filesystem::path& file);
  // Saves every open store, changed or not; failures are ignored. Called at a normal exit.
  void save_all();

 private:
  std::mutex mu_;
  std::map<std::filesystem::path, std::shared_ptr<SettingsStore>> stores_;
};

// Resolves a store name against the per-user application data folder and the application identifier.
Result<std::filesystem::path, std::string> resolve_store_file(std::string_view name);

// Opens the program's own store (settings.json) with the host's options in the given registry.
Result<std::shared_ptr<SettingsStore>, std::string> open_settings_store(StoreRegistry& registry);

// How deeply a JSON text nests arrays and objects (strings skipped), read without recursion; stops counting
// past `limit` and gives limit + 1.
std::size_t json_text_depth(std::string_view text, std::size_t limit);

// Whether a JSON value nests arrays and objects deeper than `limit` (a scalar is 0 deep, [] 1), walked without
// recursion.
template <class Json>
bool nested_deeper_than(const Json& value, std::size_t limit) {
  if (!value.is_structured()) return false;
  std::vector<std::pair<const Json*, std::size_t>> pending{{&value, 1}};
  while (!pending.empty()) {
    const auto [v, depth] = pending.back();
    pending.pop_back();
    if (depth > limit) return true;
    for (const Json& child : *v)
      if (child.is_structured()) pending.emplace_back(&child, depth + 1);
  }
  return false;
}

}  // namespace tw::app
