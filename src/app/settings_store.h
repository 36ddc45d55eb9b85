#pragma once
// The settings store: one JSON object per file, held in memory and shared by the host and the page.
// One store object per resolved file in the process; a damaged file opens as an empty store; changes are
// saved 100 ms after the last one; every open store is saved once more at a normal exit.
#include <asio/awaitable.hpp>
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
};

class SettingsStore : public std::enable_shared_from_this<SettingsStore> {
 public:
  using Value = nlohmann::ordered_json;
  // Told of every set (with the new value) and removal (with none), after the store's lock is released.
  using Listener = std::function<void(const std::string& key, const std::optional<Value>& value)>;

  SettingsStore(std::filesystem::path file, StoreOptions options);

  const std::filesystem::path& file() const { return file_; }
  const StoreOptions& options() const { return options_; }

  std::optional<Value> get(std::string_view key) const;
  bool has(std::string_view key) const;
  void set(std::string key, Value value);
  bool remove(std::string_view key);  // true when the key was there
  void clear();
  std::vector<std::string> keys() const;
  std::vector<Value> values() const;
  std::vector<std::pair<std::string, Value>> entries() const;
  std::size_t length() const;

  // Writes the whole store now, cancelling a pending auto-save.
  Result<Unit, std::string> save();
  // Replaces the contents with what the file holds (leniently: a damaged file gives an empty store).
  void reload();

  std::uint64_t add_listener(Listener listener);
  void remove_listener(std::uint64_t id);

 private:
  void load_locked();
  Result<Unit, std::string> save_locked();
  struct Change {
    std::string key;
    std::optional<Value> value;
  };
  // Starts (or restarts) the auto-save wait and tells the listeners, outside the lock.
  void changed(std::unique_lock<std::mutex>& lock, const std::vector<Change>& changes);
  static asio::awaitable<void> auto_save_after(std::weak_ptr<SettingsStore> store, std::uint64_t generation,
                                               std::chrono::milliseconds delay);

  const std::filesystem::path file_;
  const StoreOptions options_;
  mutable std::mutex mu_;
  Value data_ = Value::object();
  std::uint64_t generation_ = 0;  // bumped by every change and save; an auto-save runs only if it still matches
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

}  // namespace tw::app
