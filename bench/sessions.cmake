# Session metrics: summarize_claude_sessions on a generated corpus against counting the lines of the same files.
add_executable(sessions_bench ${CMAKE_CURRENT_LIST_DIR}/sessions_bench.cpp ${CMAKE_CURRENT_LIST_DIR}/sessions_corpus.cpp)
target_include_directories(sessions_bench PRIVATE ${PROJECT_SOURCE_DIR})
target_link_libraries(sessions_bench PRIVATE tw_commands_sessions tw_runtime tw_platform)
