/*
 * Holds a JSON object per settings file in memory and writes it back from one shared background
 * thread. Each SettingsStore keeps its members in a key-sorted map, and each member carries an
 * insertion number that orders both listings and the written file. A change updates the map under
 * the store's lock, arms a quiet-period save with StoreWriter and calls listeners after unlocking.
 * The writer thread later calls write_snapshot, which copies the members under the lock and then
 * serialises and replaces the file outside it. Loading sorts a file into empty, usable or damaged,
 * and a damaged file is renamed aside before the first save.
 */
#include "app/settings_store.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <future>
#include <thread>

#include "base/build_settings.h"
#include "base/diagnostics.h"
#include "base/format.h"
#include "base/json_text.h"
#include "base/text.h"
#include "platform/files.h"
#include "platform/folders.h"
#include "platform/threads.h"

namespace tw::app {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using Value = SettingsStore::Value;

std::string quote_key(std::string_view key) {
  return base::json_quote(key);
}

// The value as the file shows it one level in: its two-space text with every inner line moved in by two.
std::string member_value_text(const Value& value) {
  const std::string text = base::json_text_indented(value);
  std::string out;
  out.reserve(text.size() + 2 * static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')));
  for (const char c : text) {
    out.push_back(c);
    if (c == '\n') out.append("  ");
  }
  return out;
}

// Must give exactly the length of member_value_text for the same value, because set budgets the
// file size from these counts and never rebuilds the text.
std::size_t member_value_bytes(const Value& value) {
  const std::string text = base::json_text_indented(value);
  return text.size() + 2 * static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

// "  " + key + ": " + value
std::size_t member_bytes(std::string_view key, const Value& value) {
  return 2 + quote_key(key).size() + 2 + member_value_bytes(value);
}

// Example: 256 << 20 gives "256 MiB", and 1000 gives "1000 bytes".
std::string size_text(std::size_t bytes) {
  return bytes % (1u << 20) == 0 ? std::to_string(bytes >> 20) + " MiB" : std::to_string(bytes) + " bytes";
}

// The one thread that writes every store's file: auto-saves when their quiet period is over, explicit saves
// at once. Lives until the process ends.
class StoreWriter {
 public:
  // Deliberately leaked so the detached thread never runs on a destroyed object while the process
  // exits.
  static StoreWriter& get() {
    static StoreWriter* writer = new StoreWriter();
    return *writer;
  }

  // A later change for the same store moves its deadline out again, so a burst of changes ends in
  // one save.
  void schedule(std::uint64_t id, std::weak_ptr<SettingsStore> store, std::chrono::milliseconds delay) {
    std::lock_guard lock(mu_);
    Pending& p = pending_[id];
    p.store = std::move(store);
    p.due = Clock::now() + delay;
    cv_.notify_one();
  }

  void save_now(std::uint64_t id, std::weak_ptr<SettingsStore> store, SettingsStore::SaveDone done) {
    std::lock_guard lock(mu_);
    Pending& p = pending_[id];
    p.store = std::move(store);
    p.due.reset();  // the explicit save writes what the auto-save would have
    p.waiters.push_back(std::move(done));
    cv_.notify_one();
  }

 private:
  struct Pending {
    std::weak_ptr<SettingsStore> store;
    std::optional<Clock::time_point> due;
    std::vector<SettingsStore::SaveDone> waiters;
  };

  // The thread only reaches members through `this`, which the leaked singleton keeps alive.
  StoreWriter() { std::thread([this] { loop(); }).detach(); }

  // Each pass serves the first entry that has a waiter or a passed deadline; otherwise it sleeps
  // until the earliest deadline, or until notified when no entry has one.
  void loop() {
    platform::name_thread("tw-store-writer");
    std::unique_lock lock(mu_);
    for (;;) {
      const Clock::time_point now = Clock::now();
      std::optional<Clock::time_point> next;
      auto ready = pending_.end();
      for (auto it = pending_.begin(); it != pending_.end(); ++it) {
        if (!it->second.waiters.empty() || (it->second.due && *it->second.due <= now)) {
          ready = it;
          break;
        }
        if (it->second.due && (!next || *it->second.due < *next)) next = it->second.due;
      }
      if (ready == pending_.end()) {
        if (next) cv_.wait_until(lock, *next);
        else cv_.wait(lock);
        continue;
      }
      // The entry is removed before the write, so a change made during the write starts a new
      // entry and a new save instead of being lost.
      Pending job = std::move(ready->second);
      pending_.erase(ready);
      // Unlocked while writing, so schedule and save_now, which stores call while holding their
      // own lock, never wait on a slow disk.
      lock.unlock();
      Result<Unit, std::string> result = Err{std::string("the store was closed before it was saved")};
      // A store that is already destroyed reports the closed-store error to every waiter.
      if (auto store = job.store.lock()) result = store->write_snapshot();
      for (auto& done : job.waiters) done(result);
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::uint64_t, Pending> pending_;
};

// Starts at 1, so every store gets its own key in the writer's pending map for the whole process.
std::atomic<std::uint64_t> next_store_id{1};

// What the path names when that is no regular file ("a folder", "a device", ...); none for a regular file, for
// nothing, and when it cannot be told.
std::optional<std::string> not_a_file(const fs::path& path) {
  std::error_code ec;
  // symlink_status does not follow links, so a link is reported as a link and not as its target.
  const fs::file_status status = fs::symlink_status(path, ec);
  if (ec) return std::nullopt;
  switch (status.type()) {
    case fs::file_type::regular:
    case fs::file_type::not_found:
    case fs::file_type::none: return std::nullopt;
    case fs::file_type::directory: return "a folder";
    case fs::file_type::fifo: return "a FIFO";
    case fs::file_type::character:
    case fs::file_type::block: return "a device";
    case fs::file_type::socket: return "a socket";
    case fs::file_type::symlink: return "a link";
    default: return "not a regular file";
  }
}

// "is a folder" or "leads to /dev/null, a device"
std::string what_it_is(const fs::path& file, const fs::path& target, std::string_view thing) {
  return file == target ? base::format("is {}", thing) : base::format("leads to {}, {}", target.string(), thing);
}

// A save into what is no regular file that failed, said with the thing and why.
std::string not_a_file_failure(const fs::path& file, const fs::path& target, std::string_view thing,
                               const platform::OsError& error) {
  std::string what = what_it_is(file, target, thing);
  // ENXIO is what a FIFO with no reader gives to a writer that does not wait.
  if (thing == "a FIFO" && error.errno_value == ENXIO) what += " that no program reads";
  else if (error.errno_value == EISDIR) what += ", which cannot be written as a file";
  else what += ", and writing into it failed: " + error.text();
  return base::format("the settings file {} {}; the store never replaces what is not a regular file, so nothing "
                      "was written",
                      file.string(), what);
}

// How many damaged copies of one file are kept beside it before a save gives up rather than lose one.
constexpr unsigned kMaxDamagedCopies = 10'000;

}  // namespace

// Example: "[{\"x\":\"[[\"}]" gives 2, because brackets inside strings are skipped and a backslash
// skips the escaped character after it; a closing bracket at depth 0 is ignored.
std::size_t json_text_depth(std::string_view text, std::size_t limit) {
  std::size_t depth = 0, deepest = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') ++i;
      else if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      // Returns as soon as the depth passes limit, so very deep text is never scanned to its end.
      if (++depth > deepest && (deepest = depth) > limit) return limit + 1;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return deepest;
}

// The id is taken before any other step, so the writer can tell this store apart from every other
// store.
SettingsStore::SettingsStore(std::filesystem::path file, StoreOptions options)
    : file_(std::move(file)), options_(options), id_(next_store_id.fetch_add(1)) {
  // What a writer that was killed left beside the file goes first; a live writer's file stays.
  if (auto target = platform::follow_links(file_)) {
    // A bare file name has no parent, so the current folder is searched.
    const fs::path folder = target->parent_path().empty() ? fs::path(".") : target->parent_path();
    const std::string target_name = target->filename().string();
    // Only temporary files named for this file's link target are removed.
    platform::remove_leftover_temps(folder, [&](std::string_view entry) {
      return platform::temp_name_owner(entry, platform::kAtomicTempMarker) == std::string_view(target_name);
    });
  }
  // load_locked expects mu_ to be held.
  std::lock_guard lock(mu_);
  load_locked();
}

void SettingsStore::load_locked() {
  // Everything from an earlier load goes, so reload starts fresh and a newly damaged file is kept
  // again. next_order_ keeps counting, so order numbers are never reused.
  members_.clear();
  member_bytes_ = 0;
  damage_.reset();
  damage_kept_ = false;
  auto bytes = platform::read_regular_file(file_, options_.file_limit);
  Value parsed;
  if (!bytes.ok()) {
    const int e = bytes.error().errno_value;
    // A missing file, or a missing folder on the way to it, is a normal first start and is not
    // damage.
    if (e == ENOENT || e == ENOTDIR) return;  // no file yet: nothing to keep
    const auto target = platform::follow_links(file_);
    // Something that is no regular file is never renamed. damage_ is set and damage_kept_ stays
    // false, but write_snapshot skips the rename whenever the target is no regular file.
    if (const auto thing = target ? not_a_file(*target) : std::nullopt) {
      damage_ = what_it_is(file_, *target, *thing);
      base::print_diagnostic(base::format("the settings file {} {}, not a file the store reads; the store starts "
                                          "empty, and each save writes into it without replacing it.",
                                          file_.string(), *damage_));
      return;
    }
    damage_ = "could not be read: " + bytes.error().text();
  } else if (bytes->size() > options_.file_limit) {
    damage_ = "is larger than the store reads (" + size_text(options_.file_limit) + ")";
  } else if (json_text_depth(*bytes, kMaxValueDepth + 1) > kMaxValueDepth + 1) {
    damage_ = base::format("nests values deeper than {} levels", kMaxValueDepth);
  } else if ((parsed = Value::parse(*bytes, nullptr, /*allow_exceptions=*/false)).is_discarded()) {
    damage_ = std::string("is not JSON");
  } else if (!parsed.is_object()) {
    damage_ = std::string("does not hold a JSON object");
  }
  if (damage_) {
    base::print_diagnostic(base::format("the settings file {} {}; the store starts empty, and the file is kept as "
                                        "{}.damaged (or the next free numbered name) before the first save.",
                                        file_.string(), *damage_, file_.filename().string()));
    return;
  }
  for (auto it = parsed.begin(); it != parsed.end(); ++it) {
    // Members are numbered in the order they are parsed, which ordered_json keeps as the file's
    // order.
    Member m{next_order_++, std::make_shared<const Value>(std::move(it.value())), 0};
    m.bytes = member_bytes(it.key(), *m.value);
    member_bytes_ += m.bytes;
    members_.insert_or_assign(it.key(), std::move(m));
  }
}

std::optional<std::string> SettingsStore::damage() const {
  std::lock_guard lock(mu_);
  return damage_;
}

std::optional<SettingsStore::Value> SettingsStore::get(std::string_view key) const {
  std::shared_ptr<const Value> found;
  {
    std::lock_guard lock(mu_);
    auto it = members_.find(key);
    if (it == members_.end()) return std::nullopt;
    found = it->second.value;
  }
  // Only the shared_ptr is copied under the lock. Stored values are never changed, so the deep
  // copy made here matches what was found, even if set replaces the member meanwhile.
  return *found;  // copied outside the lock
}

bool SettingsStore::has(std::string_view key) const {
  std::lock_guard lock(mu_);
  return members_.find(key) != members_.end();
}

std::string SettingsStore::too_deep(std::string_view key) {
  return base::format("The value for {} nests arrays and objects deeper than {} levels, which the settings store "
                      "does not keep; nothing was changed.",
                      quote_key(key), kMaxValueDepth);
}

Result<Unit, std::string> SettingsStore::set(std::string key, Value value) {
  // The depth check and measuring the text are done before locking, so a large value does not hold
  // up other threads.
  if (nested_deeper_than(value, kMaxValueDepth)) return Err{too_deep(key)};
  auto stored = std::make_shared<const Value>(std::move(value));
  const std::size_t bytes = member_bytes(key, *stored);  // measured outside the lock
  std::unique_lock lock(mu_);
  auto it = members_.find(key);
  const std::size_t old_bytes = it == members_.end() ? 0 : it->second.bytes;
  const std::size_t count = members_.size() + (it == members_.end() ? 1 : 0);
  // The whole file's size after the change: "{\n" and "\n}" are 4 bytes, and each ",\n" between
  // members is 2. Example: two members of 20 and 30 bytes make 4 + 50 + 2 = 56. count is at least
  // 1 here, so count - 1 cannot wrap.
  const std::size_t grown = 4 + member_bytes_ - old_bytes + bytes + 2 * (count - 1);
  if (grown > options_.file_limit)
    return Err{base::format("The value for {} would make the settings file larger than the {} the store reads "
                            "back; nothing was changed.",
                            quote_key(key), size_text(options_.file_limit))};
  member_bytes_ += bytes - old_bytes;
  // A new key gets the next order number, while a replaced key keeps its place in the file.
  if (it == members_.end()) members_.emplace(key, Member{next_order_++, stored, bytes});
  else it->second.value = stored, it->second.bytes = bytes;
  // The listeners' copy is made only when someone listens.
  changed(lock, {{std::move(key), listeners_.empty() ? std::nullopt : std::optional<Value>(*stored)}});
  return Unit{};
}

bool SettingsStore::remove(std::string_view key) {
  std::unique_lock lock(mu_);
  auto it = members_.find(key);
  if (it == members_.end()) return false;
  member_bytes_ -= it->second.bytes;
  members_.erase(it);
  // The key is copied before changed unlocks, because the caller's view of the key may not outlive
  // the call.
  changed(lock, {{std::string(key), std::nullopt}});
  return true;
}

void SettingsStore::clear() {
  std::unique_lock lock(mu_);
  if (members_.empty()) return;
  std::vector<Change> removed;
  // Listeners are told of removals in file order.
  for (const auto& [key, value] : ordered_locked()) removed.push_back({key, std::nullopt});
  members_.clear();
  member_bytes_ = 0;
  changed(lock, removed);
}

// mu_ must be held. The shared_ptrs let callers read the values after unlocking without copying
// them under the lock.
std::vector<std::pair<std::string, std::shared_ptr<const Value>>> SettingsStore::ordered_locked() const {
  std::vector<std::pair<std::uint64_t, std::pair<std::string, std::shared_ptr<const Value>>>> by_order;
  by_order.reserve(members_.size());
  for (const auto& [key, m] : members_) by_order.push_back({m.order, {key, m.value}});
  std::sort(by_order.begin(), by_order.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::pair<std::string, std::shared_ptr<const Value>>> out;
  out.reserve(by_order.size());
  for (auto& [order, entry] : by_order) out.push_back(std::move(entry));
  return out;
}

std::vector<std::string> SettingsStore::keys() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (auto& [key, value] : ordered_locked()) out.push_back(key);
  return out;
}

std::vector<SettingsStore::Value> SettingsStore::values() const {
  std::unique_lock lock(mu_);
  const auto snapshot = ordered_locked();
  lock.unlock();
  std::vector<Value> out;
  for (const auto& [key, value] : snapshot) out.push_back(*value);
  return out;
}

std::vector<std::pair<std::string, SettingsStore::Value>> SettingsStore::entries() const {
  std::unique_lock lock(mu_);
  const auto snapshot = ordered_locked();
  lock.unlock();
  std::vector<std::pair<std::string, Value>> out;
  for (const auto& [key, value] : snapshot) out.emplace_back(key, *value);
  return out;
}

std::size_t SettingsStore::length() const {
  std::lock_guard lock(mu_);
  return members_.size();
}

Result<Unit, std::string> SettingsStore::save() {
  std::promise<Result<Unit, std::string>> written;
  auto result = written.get_future();
  // Blocks until the writer thread has written and called back, so it must not be called from that
  // thread.
  save_async([&written](Result<Unit, std::string> r) { written.set_value(std::move(r)); });
  return result.get();
}

// weak_from_this means a queued save does not keep the store alive, so the store must be owned by
// a shared_ptr.
void SettingsStore::save_async(SaveDone done) { StoreWriter::get().save_now(id_, weak_from_this(), std::move(done)); }

Result<Unit, std::string> SettingsStore::write_snapshot() {
  std::unique_lock lock(mu_);
  const auto snapshot = ordered_locked();
  // Read under the same lock as the snapshot, so the keep decision matches the state the snapshot
  // came from.
  const bool keep_damaged = damage_ && !damage_kept_;
  lock.unlock();

  std::string text;
  // An empty store is written as "{}". This is the 2-byte case that set's size formula does not
  // need.
  if (snapshot.empty()) {
    text = "{}";
  } else {
    text = "{\n";
    for (std::size_t i = 0; i < snapshot.size(); ++i) {
      if (i > 0) text += ",\n";
      text += "  ";
      text += quote_key(snapshot[i].first);
      text += ": ";
      text += member_value_text(*snapshot[i].second);
    }
    text += "\n}";
  }

  std::optional<unsigned> mode;
  std::optional<std::string> not_kept;  // why the damaged file could not be kept, when it could not
  // What is no regular file (a device, a FIFO, a folder), where a link leads or in the file's own place, is never
  // renamed or replaced: the save writes into it.
  const auto target = platform::follow_links(file_);
  const std::optional<std::string> thing = target ? not_a_file(*target) : std::nullopt;
  if (keep_damaged && !thing) {
    // What the damaged file held stays beside it, renamed before the new file is made, and never over an
    // earlier damaged copy: the first free of "<name>.damaged", "<name>.damaged.2", "<name>.damaged.3", ...
    if (!target) return Err{"the settings file " + file_.string() + " could not be read: " + target.error().text()};
    std::error_code ec;
    const fs::file_status status = fs::symlink_status(*target, ec);
    // The damaged file passes its mode on.
    if (!ec && fs::is_regular_file(status)) mode = static_cast<unsigned>(status.permissions()) & 07777;
    fs::path kept;
    for (unsigned n = 1;; ++n) {
      kept = target->string() + ".damaged" + (n == 1 ? std::string() : "." + std::to_string(n));
      auto renamed = platform::rename_without_replacing(*target, kept);
      // ENOENT means the file is gone, so there is nothing left to keep and the save goes on.
      if (renamed.ok() || renamed.error().errno_value == ENOENT) break;
      if (renamed.error().errno_value == EEXIST) {
        // EEXIST means that name holds an earlier copy, so the next number is tried. Example: with
        // ".damaged" taken, n = 2 tries ".damaged.2".
        if (n < kMaxDamagedCopies) continue;
        return Err{base::format("the damaged settings file {} could not be kept as {}, so it was not replaced: {}",
                                target->string(), kept.string(), renamed.error().text())};
      }
      // Nothing can be made beside the file (a folder the user may not change): the damaged contents are what
      // is lost, never the store's, so the save goes on and rewrites the file in place.
      not_kept = base::format("the damaged settings file {} could not be kept as {}: {}; it was rewritten with the "
                              "store's contents, and what it held is lost.",
                              target->string(), kept.string(), renamed.error().text());
      // The original was not moved aside, so no mode is passed on from it.
      mode.reset();
      break;
    }
    // damage_kept_ is set once the copy exists, even if the write below fails, so a retry does not
    // rename again.
    if (!not_kept) {
      lock.lock();
      damage_kept_ = true;
      lock.unlock();
    }
  }
  // write_file_atomically gets the whole text at once; what it does for something that is no
  // regular file is described in not_a_file_failure.
  auto written = platform::write_file_atomically(file_, text, mode);
  if (!written.ok()) {
    // For something that is no regular file, the failure names what it is and why it failed.
    if (thing) return Err{not_a_file_failure(file_, *target, *thing, written.error())};
    return Err{"the settings file " + file_.string() + " could not be written: " + written.error().text()};
  }
  if (not_kept) {
    lock.lock();
    damage_kept_ = true;  // the file holds the store's contents now: nothing damaged is left to keep
    lock.unlock();
    base::print_diagnostic(*not_kept);
  }
  return Unit{};
}

// Listeners are not told of what reload changes.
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

// Called with mu_ held. The auto-save is armed under it; the lock order, store first and then
// writer, holds because the writer calls write_snapshot only after releasing its own lock.
void SettingsStore::changed(std::unique_lock<std::mutex>& lock, const std::vector<Change>& changes) {
  if (options_.auto_save) StoreWriter::get().schedule(id_, weak_from_this(), *options_.auto_save);
  if (listeners_.empty()) return;
  // The copy lets a listener add or remove listeners while this loop runs without breaking it.
  auto listeners = listeners_;
  lock.unlock();
  for (const auto& change : changes)
    for (auto& [id, l] : listeners) l(change.key, change.value);
  // Relocked because the caller's unique_lock still expects to own the mutex.
  lock.lock();
}

StoreRegistry& StoreRegistry::global() {
  // Leaked like the writer, so save_all can still run late in exit.
  static StoreRegistry* registry = new StoreRegistry();  // lives until the process ends
  return *registry;
}

std::shared_ptr<SettingsStore> StoreRegistry::open(const std::filesystem::path& file, const StoreOptions& options) {
  std::lock_guard lock(mu_);
  // Keyed by the path exactly as given, so two spellings of one file give two stores.
  auto& slot = stores_[file];
  // Only the first open's options are used.
  if (!slot) slot = std::make_shared<SettingsStore>(file, options);
  return slot;
}

std::shared_ptr<SettingsStore> StoreRegistry::find(const std::filesystem::path& file) {
  std::lock_guard lock(mu_);
  auto it = stores_.find(file);
  return it == stores_.end() ? nullptr : it->second;
}

void StoreRegistry::save_all() {
  std::vector<std::shared_ptr<SettingsStore>> open;
  {
    std::lock_guard lock(mu_);
    // The stores are copied out so that the blocking saves run without the registry lock.
    for (auto& [file, store] : stores_) open.push_back(store);
  }
  // Each save waits for the writer, so stores are written one after another.
  for (auto& store : open) (void)store->save();
}

Result<std::filesystem::path, std::string> resolve_store_file(std::string_view name) {
  auto base = platform::app_data_dir();
  if (!base) return Err{std::string("the application data folder could not be determined (neither XDG_CONFIG_HOME nor a home folder is set)")};
  // The file's folder is the per-user data folder plus the application identifier.
  return *base / build::kAppIdentifier / std::string(name);
}

Result<std::shared_ptr<SettingsStore>, std::string> open_settings_store(StoreRegistry& registry) {
  auto file = resolve_store_file(kSettingsStore);
  if (!file.ok()) return Err{file.error()};
  return registry.open(*file, StoreOptions{});
}

}  // namespace tw::app
