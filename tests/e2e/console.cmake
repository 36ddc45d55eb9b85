# The console clicked through in the real window; included by this folder's CMakeLists.txt.
pkg_check_modules(TW_CAPTURE_GTK REQUIRED IMPORTED_TARGET gtk+-3.0)
pkg_check_modules(TW_DIALOG_X11 REQUIRED IMPORTED_TARGET x11 xtst)
tw_test(console_e2e_test LABEL e2e SOURCES console_e2e_test.cpp screen_capture.cpp dialog_driver.cpp
  DEPS tw_e2e_support tw_base PkgConfig::TW_CAPTURE_GTK PkgConfig::TW_DIALOG_X11
  PROPERTIES ENVIRONMENT "${TW_E2E_SANITIZER_ENV}" TIMEOUT 300
             RUN_SERIAL TRUE)  # one display for all tests: the screenshot needs the screen to itself
target_include_directories(console_e2e_test PRIVATE ${PROJECT_SOURCE_DIR}/tests)
target_compile_definitions(console_e2e_test PRIVATE TW_E2E_APP="$<TARGET_FILE:tw_e2e_app>"
  TW_FAKE_CLAUDE="$<TARGET_FILE:tw_fake_claude>" TW_BUILD_DIR="${PROJECT_BINARY_DIR}")
add_dependencies(console_e2e_test tw_e2e_app tw_fake_claude)
