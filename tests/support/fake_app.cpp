/*
 * Implements the windowless app::App for tests. Calls from the code under test are recorded under
 * one mutex into events, dialog requests and read grants, while public fields script failures and
 * dialog answers. The readers copy the records under the same lock, so a test can check them while
 * other threads still emit.
 */
#include "support/fake_app.h"

namespace tw::test {

// temp is declared before folder_, so it copies the path before folder_ takes it by move.
FakeApp::FakeApp(std::filesystem::path folder) : temp(folder), folder_(std::move(folder)) {}

Result<std::shared_ptr<app::SettingsStore>, std::string> FakeApp::settings_store() {
  if (store_error) return Err{*store_error};
  return registry_.open(folder_ / app::kSettingsStore, app::StoreOptions{});
}

// Unlike settings_store, this ignores store_error, so a test can reach the store even while
// opening is scripted to fail.
std::shared_ptr<app::SettingsStore> FakeApp::store() { return registry_.open(folder_ / app::kSettingsStore, {}); }

void FakeApp::emit(std::string_view event, std::string payload_json) {
  std::lock_guard lock(mu_);
  events_.push_back({std::string(event), std::move(payload_json)});
  cv_.notify_all();
}

app::DialogPick FakeApp::pick(const app::DialogRequest& request) {
  std::lock_guard lock(mu_);
  dialog_requests_.push_back(request);
  if (dialog_answers.empty()) return {app::DialogPick::Kind::Dismissed, std::nullopt, {}};
  app::DialogPick answer = dialog_answers.front();
  dialog_answers.pop_front();
  return answer;
}

Result<Unit, std::string> FakeApp::allow_read_directory(const std::filesystem::path& folder, bool recursive) {
  std::lock_guard lock(mu_);
  if (scope_error) return Err{*scope_error};
  grants_.emplace_back(folder, recursive);
  return Unit{};
}

std::vector<FakeApp::Event> FakeApp::events() const {
  std::lock_guard lock(mu_);
  return events_;
}

bool FakeApp::wait_for_events(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  // The predicate form returns true at once when n events have already arrived (an n of 0 always
  // does), and it stays correct across spurious wake-ups.
  return cv_.wait_for(lock, timeout, [&] { return events_.size() >= n; });
}

std::vector<app::DialogRequest> FakeApp::dialog_requests() const {
  std::lock_guard lock(mu_);
  return dialog_requests_;
}

std::vector<std::pair<std::filesystem::path, bool>> FakeApp::grants() const {
  std::lock_guard lock(mu_);
  return grants_;
}

}  // namespace tw::test
