# The plug-ins in the real window; the dialog tests answer GTK's dialogs through XTest.
pkg_check_modules(TW_PLUGINS_X11 REQUIRED IMPORTED_TARGET x11 xtst)
tw_test(plugins_e2e_test LABEL e2e SOURCES plugins_e2e_test.cpp dialog_driver.cpp drop_driver.cpp
  DEPS tw_e2e_support tw_shell_plugins PkgConfig::TW_PLUGINS_X11
  PROPERTIES ENVIRONMENT "${TW_E2E_SANITIZER_ENV}" RUN_SERIAL TRUE)  # the dialog tests need the keyboard to themselves
target_compile_definitions(plugins_e2e_test PRIVATE TW_E2E_APP="$<TARGET_FILE:tw_e2e_app>")
add_dependencies(plugins_e2e_test tw_e2e_app)
