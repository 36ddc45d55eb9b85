#pragma once
// The single entry point of the page's named calls to the program's 36 commands.
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "app/command.h"
#include "base/json_walk.h"
#include "base/result.h"

namespace tw::host {

// Shaped: a family's own shape, decoded by the family's reader into a ShapedArg.
enum class ArgType { Text, OptionalText, Bool, TextList, Shaped };

struct ArgSpec {
  std::string_view key;
  ArgType type;
  base::ShapeReader read_shape = nullptr;  // for Shaped
};

struct CommandSpec {
  std::string_view name;
  bool answer_channel_only;  // the task gets neither the arguments nor the application
  std::span<const ArgSpec> args;
  app::CommandHandler handler;
};

std::span<const CommandSpec> command_table();
const CommandSpec* find_command(std::string_view name);

using Responder = std::function<void(app::Outcome)>;

struct CommandCall {
  std::string command;
  std::string args_json = "{}";  // decoded only in the command's task
  bool raw_bytes = false;        // the call carried a raw-bytes body instead of JSON
  std::shared_ptr<app::App> app;
  Responder responder;
  std::shared_ptr<const app::ServiceEndpoints> services;  // handed to every command, these four included
};

// The call's arguments decoded into the types the command's table gives its keys, or the "invalid args ..."
// text of the first one that cannot be read. Keys the command does not read are ignored.
Result<app::CommandArgs, std::string> decode_args(const CommandSpec& spec, std::string_view args_json, bool raw_bytes);

// Starts the command's task and returns true; false releases a call whose name is not a command.
bool dispatch_command(CommandCall call);

}  // namespace tw::host
