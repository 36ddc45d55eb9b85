#include "app/settings_store.h"

#include "base/build_settings.h"
#include "platform/files.h"
#include "platform/folders.h"
#include "runtime/runtime.h"

namespace tw::app {
namespace {

// A settings file larger than this is treated as damaged rather than read into memory.
constexpr std::size_t kMaxSettingsFile = 64u << 20;

}  // namespace

SettingsStore::SettingsStore(std::filesystem::path file, StoreOptions options)
    : file_(std::move(file)), options_(options) {
  std::lock_guard lock(mu_);
  load_locked();
}

void SettingsStore::load_locked() {
  data_ = Value::object();
  auto bytes = platform::read_regular_file(file_, kMaxSettingsFile);
  if (!bytes.ok() || bytes->size() > kMaxSettingsFile) return;
  Value parsed = Value::parse(*bytes, nullptr, /*allow_exceptions=*/false);
  if (parsed.is_object()) data_ = std::move(parsed);
}

std::optional<SettingsStore::Value> SettingsStore::get(std::string_view key) const {
  std::lock_guard lock(mu_);
  auto it = data_.find(key);
  if (it == data_.end()) return std::nullopt;
  return *it;
}

bool SettingsStore::has(std::string_view key) const {
  std::lock_guard lock(mu_);
  return data_.contains(key);
}

void SettingsStore::set(std::string key, Value value) {
  std::unique_lock lock(mu_);
  data_[key] = value;
  changed(lock, {{std::move(key), std::move(value)}});
}

bool SettingsStore::remove(std::string_view key) {
  std::unique_lock lock(mu_);
  if (data_.erase(std::string(key)) == 0) return false;
  changed(lock, {{std::string(key), std::nullopt}});
  return true;
}

void SettingsStore::clear() {
  std::unique_lock lock(mu_);
  if (data_.empty()) return;
  std::vector<Change> removed;
  for (auto it = data_.begin(); it != data_.end(); ++it) removed.push_back({it.key(), std::nullopt});
  data_ = Value::object();
  changed(lock, removed);
}

std::vector<std::string> SettingsStore::keys() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (auto it = data_.begin(); it != data_.end(); ++it) out.push_back(it.key());
  return out;
}

std::vector<SettingsStore::Value> SettingsStore::values() const {
  std::lock_guard lock(mu_);
  std::vector<Value> out;
  for (const auto& v : data_) out.push_back(v);
  return out;
}

std::vector<std::pair<std::string, SettingsStore::Value>> SettingsStore::entries() const {
  std::lock_guard lock(mu_);
  std::vector<std::pair<std::string, Value>> out;
  for (auto it = data_.begin(); it != data_.end(); ++it) out.emplace_back(it.key(), it.value());
  return out;
}

std::size_t SettingsStore::length() const {
  std::lock_guard lock(mu_);
  return data_.size();
}

Result<Unit, std::string> SettingsStore::save() {
  std::lock_guard lock(mu_);
  return save_locked();
}

Result<Unit, std::string> SettingsStore::save_locked() {
  ++generation_;  // cancels a pending auto-save
  const std::string text = data_.dump(2, ' ', false, Value::error_handler_t::replace);
  auto written = platform::write_file_atomically(file_, text);
  if (!written.ok()) return Err{"the settings file " + file_.string() + " could not be written: " + written.error().text()};
  return Unit{};
}

void SettingsStore::reload() {
  std::lock_guard lock(mu_);
  load_locked();
}

std::uint64_t SettingsStore::add_listener(Listener listener) {
  std::lock_guard lock(mu_);
  const std::uint64_t id = next_listener_++;
  listeners_.emplace(id, std::move(listener));
  return id;
}

void SettingsStore::remove_listener(std::uint64_t id) {
  std::lock_guard lock(mu_);
  listeners_.erase(id);
}

asio::awaitable<void> SettingsStore::auto_save_after(std::weak_ptr<SettingsStore> weak, std::uint64_t gen,
                                                     std::chrono::milliseconds delay) {
  co_await runtime::sleep_for(delay);
  if (auto self = weak.lock()) {
    std::lock_guard lock(self->mu_);
    if (self->generation_ == gen) (void)self->save_locked();  // an auto-save failure is ignored
  }
}

void SettingsStore::changed(std::unique_lock<std::mutex>& lock, const std::vector<Change>& changes) {
  const std::uint64_t gen = ++generation_;
  if (options_.auto_save) {
    runtime::spawn(auto_save_after(weak_from_this(), gen, *options_.auto_save));
  }
  if (listeners_.empty()) return;
  auto listeners = listeners_;
  lock.unlock();
  for (const auto& change : changes)
    for (auto& [id, l] : listeners) l(change.key, change.value);
  lock.lock();
}

StoreRegistry& StoreRegistry::global() {
  static StoreRegistry* registry = new StoreRegistry();  // lives until the process ends
  return *registry;
}

std::shared_ptr<SettingsStore> StoreRegistry::open(const std::filesystem::path& file, const StoreOptions& options) {
  std::lock_guard lock(mu_);
  auto& slot = stores_[file];
  if (!slot) slot = std::make_shared<SettingsStore>(file, options);
  return slot;
}

std::shared_ptr<SettingsStore> StoreRegistry::find(const std::filesystem::path& file) {
  std::lock_guard lock(mu_);
  auto it = stores_.find(file);
  return it == stores_.end() ? nullptr : it->second;
}

void StoreRegistry::save_all() {
  std::lock_guard lock(mu_);
  for (auto& [file, store] : stores_) (void)store->save();
}

Result<std::filesystem::path, std::string> resolve_store_file(std::string_view name) {
  auto base = platform::app_data_dir();
  if (!base) return Err{std::string("the application data folder could not be determined (neither XDG_CONFIG_HOME nor a home folder is set)")};
  return *base / build::kAppIdentifier / std::string(name);
}

Result<std::shared_ptr<SettingsStore>, std::string> open_settings_store(StoreRegistry& registry) {
  auto file = resolve_store_file(kSettingsStore);
  if (!file.ok()) return Err{file.error()};
  return registry.open(*file, StoreOptions{});
}

}  // namespace tw::app
