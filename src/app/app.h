#pragma once
// The one narrow way from a command family (or a shell plug-in) to the running application.
// The host implements it over the real window; tests hand in a fake.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace tw::app {

class SettingsStore;

struct FileFilter {
  std::string name;
  std::vector<std::string> extensions;
};

struct DialogRequest {
  std::string title;
  bool folder = false;  // pick a folder instead of a file
  std::vector<FileFilter> filters;
  std::optional<std::filesystem::path> start_folder;  // where the dialog opens; none: the platform's choice
};

struct DialogPick {
  enum class Kind { Picked, Dismissed, Unavailable };
  Kind kind = Kind::Dismissed;
  // Picked: the local path, or none when the choice has no local path (a remote location).
  std::optional<std::filesystem::path> path;
  std::string error;  // Unavailable: why no dialog could be shown
};

class App {
 public:
  virtual ~App() = default;

  // The shared settings store (opened by the setup hook; later opens get the same store).
  virtual Result<std::shared_ptr<SettingsStore>, std::string> settings_store() = 0;

  // Emits a named event with a JSON payload to the page, delivered in order and before the answer of the call
  // that emits it. It waits while the page is behind (that is how a run's output is held to the page's pace),
  // so it is called from a run's own threads or the blocking pool, never from a runtime worker.
  virtual void emit(std::string_view event, std::string payload_json) = 0;
  // Waits until what this handle emitted so far has gone to the page (a run's end is told after its lines).
  virtual void wait_events_sent() {}

  // Shows a native dialog on the main thread and blocks the calling thread (a blocking-pool one) until it
  // closes.
  virtual DialogPick pick(const DialogRequest& request) = 0;

  // Adds a folder to the file-system plug-in's read scope.
  virtual Result<Unit, std::string> allow_read_directory(const std::filesystem::path& folder, bool recursive) = 0;

  virtual std::optional<std::filesystem::path> home_dir() = 0;
  virtual std::filesystem::path temp_dir() = 0;
  virtual std::optional<std::filesystem::path> own_executable() = 0;
};

}  // namespace tw::app
