# The credential prompt, as git starts it for each question, against git --version.
add_executable(askpass_bench ${CMAKE_CURRENT_LIST_DIR}/askpass_bench.cpp)
target_include_directories(askpass_bench PRIVATE ${PROJECT_SOURCE_DIR})
target_compile_definitions(askpass_bench PRIVATE TW_EXECUTABLE="$<TARGET_FILE:tarnwick-os>")
add_dependencies(askpass_bench tarnwick-os)
