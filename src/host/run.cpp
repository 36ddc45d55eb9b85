#include "host/run.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "app/settings_store.h"
#include "base/build_settings.h"
#include "base/diagnostics.h"
#include "base/format.h"
#include "base/text.h"
#include "commands/brief_interview/interview_runs.h"
#include "host/generated_context.h"
#include "host/dispatcher.h"
#include "host/setup_hook.h"
#include "host/shell_app.h"
#include "platform/folders.h"
#include "platform/program_library.h"
#include "platform/session_bus.h"
#include "platform/this_process.h"
#include "platform/threads.h"
#include "shell/plugin_set.h"
#include "shell/process_restart.h"
#include "shell/shell.h"

namespace tw::host {
namespace {

constexpr std::size_t kContextStack = 8 * 1024 * 1024;
// An address inside the application's own file.
constexpr char kApplicationFileMark = 0;

// Builds the generated context on a thread with an 8 MiB stack and waits for it.
std::shared_ptr<const AppContext> build_context() {
  std::shared_ptr<const AppContext> context;
  const int rc = platform::run_on_own_thread("tw-context", kContextStack, [&context] {
    try {
      context = make_app_context();
    } catch (...) {
      context.reset();
    }
  });
  if (rc != 0) {
    base::print_diagnostic(base::format("unable to create thread with 8MiB stack: {}", base::os_error_text(rc)));
    std::exit(1);
  }
  if (!context) {
    base::print_diagnostic("the generated context failed during its creation");
    std::exit(101);
  }
  return context;
}

}  // namespace

void start(StartHooks hooks) {
  // Before any library looks for a bus, and before any thread.
  platform::keep_libraries_from_starting_buses();
  // Many live runs hold descriptors of this program; the window's answers need some of their own.
  platform::raise_descriptor_limit();
  // An interview's folder outlives its program only when that program was killed before its job keeper
  // could remove it; a live interview, of another instance as well, holds its own. Only folders this
  // program made are taken, never a folder of the user's that happens to share the name.
  commands::brief_interview::remove_orphaned_workdirs(platform::temp_dir());
  const std::shared_ptr<const AppContext> context = build_context();

  shell::PluginEnvironment env;
  env.check_url = [context](std::string_view url) { return opener_check(*context, url); };
  // What an update replaces: the file holding the application, which is its library beside the executable (a
  // program that links the application in is that file itself). The executable, the entry and the credential
  // prompt alone, stays, as the job keeper beside it does.
  env.program_file = [] { return platform::file_holding(&kApplicationFileMark); };
  if (hooks.program_file) env.program_file = hooks.program_file;
  if (hooks.update_feed) env.feed = *hooks.update_feed;
  const AppIdentity identity = identity_of(*context);
  env.app_name = identity.name;
  env.app_version = identity.version;
  env.app_identifier = identity.identifier;
  env.shell_version = build::kAppVersion;
  if (hooks.launch) env.launch = hooks.launch;
  const auto plugins = std::make_shared<shell::PluginSet>(std::move(env));

  shell::Builder builder;
  for (shell::Plugin& p : plugins->startup_plugins()) builder.plugin(std::move(p));
  for (shell::Plugin& p : plugins->facility_plugins()) builder.plugin(std::move(p));

  // The application handle the hook and the commands use, made once the shell exists.
  auto app = std::make_shared<std::shared_ptr<ShellApp>>();
  auto open_store = hooks.open_store;
  builder.setup([app, open_store, plugins](shell::Application& shell) {
    SetupServices services;
    services.register_updater = [&shell, plugins] { return shell.add_plugin(plugins->updater_plugin()); };
    services.open_store = open_store ? open_store : [] { return app::open_settings_store(app::StoreRegistry::global()); };
    services.allow_directory = [&shell](const std::filesystem::path& folder, bool recursive) {
      return shell.read_scope().allow_directory(folder, recursive);
    };
    services.main_window = [&shell] { return shell.window("main"); };
    return setup_hook(services);
  });
  auto services = std::make_shared<const app::ServiceEndpoints>(std::move(hooks.services));
  builder.invoke_handler([app, services](shell::Call call) {
    shell::Reply reply = call.reply;
    CommandCall command{std::move(call.command), std::move(call.args_json), call.raw_bytes,
                        std::make_shared<CallApp>(*app, reply.id()),
                        [reply](app::Outcome o) { o.ok ? reply.resolve(std::move(o.json_text))
                                                       : reply.reject(std::move(o.json_text)); },
                        services};
    return dispatch_command(std::move(command));
  });
  if (hooks.on_ready)
    builder.on_ready([app, on_ready = hooks.on_ready](shell::Application& shell) { on_ready(shell, *app); });

  shell::ShellContext shell_context = shell_context_of(context);
  if (hooks.app_host) shell_context.host = *hooks.app_host;
  auto built = builder.build(std::move(shell_context));
  if (!built) {
    base::print_diagnostic(base::format("the application failed to start: {}", built.error()));
    std::exit(1);
  }
  std::unique_ptr<shell::Application> application = std::move(built.value());
  *app = std::make_shared<ShellApp>(*application);
  (*app)->picker = [plugins, shell = application.get()](const app::DialogRequest& r) { return plugins->pick(*shell, r); };

  const int status = application->run();
  if (status == 0) app::StoreRegistry::global().save_all();
  if (status == 0 && plugins->restart_requested()) {
    std::fflush(stdout);
    auto restarted = shell::exec_own_program();  // returns only when that failed
    base::print_diagnostic(restarted.error());
    std::exit(1);
  }
  std::fflush(stdout);
  std::exit(status);
}

void run(app::ServiceEndpoints services) {
  StartHooks hooks;
  hooks.services = std::move(services);
  start(std::move(hooks));
}

}  // namespace tw::host
