#pragma once
// The application as the command families reach it, over the running shell.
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

 private:
  shell::Application& shell_;
};

}  // namespace tw::host
