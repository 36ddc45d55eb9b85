#pragma once
// The settings-store plug-in's operations. Every store the page opens is the process's one open store for that
// file (the first open's options stand), held as a resource until the page closes it.
#include <nlohmann/json.hpp>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "app/settings_store.h"
#include "base/result.h"
#include "shell/resources.h"

namespace tw::shell::store_ops {

struct StoreHandle final : Resource {
  explicit StoreHandle(std::shared_ptr<app::SettingsStore> s) : store(std::move(s)) {}
  std::shared_ptr<app::SettingsStore> store;
};

struct StoreContext {
  app::StoreRegistry& registry;
  ResourceTable& resources;
  // A store name to its file (the per-user application data folder); replaceable in tests.
  std::function<Result<std::filesystem::path, std::string>(std::string_view name)> resolve = app::resolve_store_file;
};

// One of the 14 operations: "load", "get_store", "get", "set", "has", "delete", "clear", "reset", "keys",
// "values", "entries", "length", "reload", "save". The JSON answer or the refusal sentence.
Result<nlohmann::json, std::string> call(StoreContext& ctx, std::string_view operation, const nlohmann::json& args);

// Where an operation is served: from memory, at once; with a file read (opening a store that is not open yet,
// reload), as a blocking step; or by the store writer (save), which answers once the file is written.
enum class Route { Memory, File, Writer };
Route route(StoreContext& ctx, std::string_view operation, const nlohmann::json& args);

using Answer = std::function<void(Result<nlohmann::json, std::string>)>;
// "save" without waiting: `done` is called by the store writer (or at once, with a refusal of the arguments).
void save_async(StoreContext& ctx, const nlohmann::json& args, Answer done);

}  // namespace tw::shell::store_ops
