# The shell's plug-in operations that need no window: testable without a display.
pkg_check_modules(GIO REQUIRED IMPORTED_TARGET gio-2.0)
tw_library(tw_shell_plugins
  SOURCES shell/minisign.cpp shell/updater.cpp shell/fs_reads.cpp shell/store_ops.cpp shell/opener.cpp
          shell/process_restart.cpp shell/path_ops.cpp shell/chooser_request.cpp
  DEPS tw_app tw_base nlohmann_json::nlohmann_json
  PRIVATE_DEPS tw_platform PkgConfig::SODIUM PkgConfig::GIO)

# The plug-ins as the window serves them (dialogs and window queries need GTK).
if(TARGET tw_shell)
  tw_library(tw_shell_plugin_set
    SOURCES shell/plugin_set.cpp shell/plugin_dialogs.cpp shell/plugin_window_queries.cpp shell/plugin_updates.cpp
    DEPS tw_shell tw_shell_plugins tw_app
    PRIVATE_DEPS tw_runtime tw_platform PkgConfig::WEBKIT)
endif()
