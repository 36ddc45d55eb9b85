
tw_bench(proc_spawn_bench proc_spawn_bench.cpp)
tw_bench(proc_lines_bench proc_lines_bench.cpp)
target_compile_definitions(proc_lines_bench PRIVATE TW_FAKE_CHILD="$<TARGET_FILE:tw_fake_child>")
add_dependencies(proc_lines_bench tw_fake_child)
