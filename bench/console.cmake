# The console's output log in the real window: 5,000 streamed lines against the same lines in one batch.
if(TARGET tw_e2e_app)
  add_executable(console_log_bench console_log_bench.cpp)
  target_link_libraries(console_log_bench PRIVATE tw_e2e_support tw_test_support)
  target_include_directories(console_log_bench PRIVATE ${PROJECT_SOURCE_DIR})
  target_compile_definitions(console_log_bench PRIVATE TW_APP_PROGRAM="$<TARGET_FILE:tw_e2e_app>")
  add_dependencies(console_log_bench tw_e2e_app)
endif()

# Abort under a flood of output: the console's QA screen against a bare listener on the same page.
if(TARGET tw_e2e_app)
  add_executable(console_abort_bench console_abort_bench.cpp)
  target_link_libraries(console_abort_bench PRIVATE tw_e2e_support tw_test_support)
  target_include_directories(console_abort_bench PRIVATE ${PROJECT_SOURCE_DIR})
  target_compile_definitions(console_abort_bench PRIVATE TW_APP_PROGRAM="$<TARGET_FILE:tw_e2e_app>"
                                                         TW_FAKE_CLAUDE="$<TARGET_FILE:tw_fake_claude>")
  add_dependencies(console_abort_bench tw_e2e_app tw_fake_claude)
endif()
