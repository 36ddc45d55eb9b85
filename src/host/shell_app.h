#pragma once
// The application as the command families reach it, over the running shell.
#include <functional>

#include "app/app.h"
#include "shell/shell.h"

namespace tw::host {

class ShellApp final : public app::App {
 public:
  explicit ShellApp(shell::Application& shell) : shell_(shell) {}

  Result<std::shared_ptr<app::SettingsStore>, std::string> settings_store() override;
  void emit(std::string_view event, std::string payload_json) override;
  app::DialogPick pick(const app::DialogRequest& request) override;
  Result<Unit, std::string> allow_read_directory(const std::filesystem::path& folder, bool recursive) override;
  std::optional<std::filesystem::path> home_dir() override;
  std::filesystem::path temp_dir() override;
  std::optional<std::filesystem::path> own_executable() override;

  shell::Application& shell() { return shell_; }
  // The native open dialog for the commands that wait for a pick (the dialog plug-in's chooser).
  std::function<app::DialogPick(const app::DialogRequest&)> picker;

 private:
  shell::Application& shell_;
};

// The application as one call's task sees it: what the task emits is tied to the call, so the call's answer
// never reaches the page ahead of it, while other calls' answers go out before it.
class CallApp final : public app::App {
 public:
  CallApp(std::shared_ptr<ShellApp> app, shell::CallId call) : app_(std::move(app)), call_(call) {}

  Result<std::shared_ptr<app::SettingsStore>, std::string> settings_store() override { return app_->settings_store(); }
  void emit(std::string_view event, std::string payload_json) override {
    app_->shell().emit(event, std::move(payload_json), call_);
  }
  void wait_events_sent() override { app_->shell().wait_sent(call_); }
  app::DialogPick pick(const app::DialogRequest& request) override { return app_->pick(request); }
  Result<Unit, std::string> allow_read_directory(const std::filesystem::path& folder, bool recursive) override {
    return app_->allow_read_directory(folder, recursive);
  }
  std::optional<std::filesystem::path> home_dir() override { return app_->home_dir(); }
  std::filesystem::path temp_dir() override { return app_->temp_dir(); }
  std::optional<std::filesystem::path> own_executable() override { return app_->own_executable(); }

 private:
  std::shared_ptr<ShellApp> app_;
  shell::CallId call_;
};

}  // namespace tw::host
