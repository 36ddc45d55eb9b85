add_executable(bench_bare_webview bare_webview.cpp)
target_link_libraries(bench_bare_webview PRIVATE tw_host tw_shell PkgConfig::WEBKIT)

add_executable(shell_ipc_bench shell_ipc_bench.cpp)
target_link_libraries(shell_ipc_bench PRIVATE tw_host tw_shell PkgConfig::WEBKIT benchmark::benchmark)
tw_use_built_keeper(shell_ipc_bench)
target_include_directories(shell_ipc_bench PRIVATE ${PROJECT_SOURCE_DIR})

add_executable(shell_startup_bench shell_startup_bench.cpp)
target_link_libraries(shell_startup_bench PRIVATE tw_e2e_support tw_test_support)
target_include_directories(shell_startup_bench PRIVATE ${PROJECT_SOURCE_DIR})
target_compile_definitions(shell_startup_bench PRIVATE TW_APP_PROGRAM="$<TARGET_FILE:tw_e2e_app>"
                                                       TW_BARE_PROGRAM="$<TARGET_FILE:bench_bare_webview>")
add_dependencies(shell_startup_bench tw_e2e_app bench_bare_webview)

# A QA run's output flood against the idle window and against one script per line.
add_executable(shell_flood_bench shell_flood_bench.cpp)
target_link_libraries(shell_flood_bench PRIVATE tw_host tw_shell PkgConfig::WEBKIT)
tw_use_built_keeper(shell_flood_bench)
target_include_directories(shell_flood_bench PRIVATE ${PROJECT_SOURCE_DIR})
target_compile_definitions(shell_flood_bench PRIVATE TW_FAKE_CLAUDE="$<TARGET_FILE:tw_fake_claude>")
add_dependencies(shell_flood_bench tw_fake_claude)
