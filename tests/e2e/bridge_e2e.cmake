# Which documents reach the commands, in the real window.
tw_test(bridge_e2e_test LABEL e2e SOURCES bridge_e2e_test.cpp DEPS tw_e2e_support
  PROPERTIES ENVIRONMENT "${TW_E2E_SANITIZER_ENV}")
target_compile_definitions(bridge_e2e_test PRIVATE TW_E2E_APP="$<TARGET_FILE:tw_e2e_app>")
add_dependencies(bridge_e2e_test tw_e2e_app)

# What no document can have the engine do: write files, hold the window, outlive the program, load from its menu.
tw_test(page_limits_e2e_test LABEL e2e SOURCES page_limits_e2e_test.cpp DEPS tw_e2e_support
  PROPERTIES ENVIRONMENT "${TW_E2E_SANITIZER_ENV}")
target_compile_definitions(page_limits_e2e_test PRIVATE TW_E2E_APP="$<TARGET_FILE:tw_e2e_app>")
add_dependencies(page_limits_e2e_test tw_e2e_app)
