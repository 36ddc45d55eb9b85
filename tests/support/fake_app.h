#pragma once
// The application as a command family sees it, without a window: a store in a temp folder, recorded
// events, scripted dialogs and a recorded read scope.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/app.h"
#include "app/settings_store.h"

namespace tw::test {

class FakeApp : public app::App {
 public:
  // The store lives at <folder>/settings.json, in a registry of its own.
  explicit FakeApp(std::filesystem::path folder);

  Result<std::shared_ptr<app::SettingsStore>, std::string> settings_store() override;
  void emit(std::string_view event, std::string payload_json) override;
  app::DialogPick pick(const app::DialogRequest& request) override;
  Result<Unit, std::string> allow_read_directory(const std::filesystem::path& folder, bool recursive) override;
  std::optional<std::filesystem::path> home_dir() override { return home; }
  std::filesystem::path temp_dir() override { return temp; }
  std::optional<std::filesystem::path> own_executable() override { return executable; }

  // Test controls.
  std::shared_ptr<app::SettingsStore> store();  // the open store (opened on first use)
  std::optional<std::string> store_error;        // set: opening the store fails with this text
  std::optional<std::string> scope_error;        // set: granting read access fails with this text
  std::deque<app::DialogPick> dialog_answers;    // answered in order; none left: dismissed
  std::optional<std::filesystem::path> home;
  std::filesystem::path temp;
  std::optional<std::filesystem::path> executable;

  struct Event {
    std::string name;
    std::string payload;
  };
  std::vector<Event> events() const;
  // Waits until at least n events were emitted; false on time-out.
  bool wait_for_events(std::size_t n, std::chrono::milliseconds timeout) const;
  std::vector<app::DialogRequest> dialog_requests() const;
  std::vector<std::pair<std::filesystem::path, bool>> grants() const;

 private:
  std::filesystem::path folder_;
  app::StoreRegistry registry_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<Event> events_;
  std::vector<app::DialogRequest> dialog_requests_;
  std::vector<std::pair<std::filesystem::path, bool>> grants_;
};

}  // namespace tw::test
