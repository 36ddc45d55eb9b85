# index_os_repo against reading the same 2,000 files (goal: at most 2 times).
tw_bench(oslib_index_bench oslib_index_bench.cpp)
target_link_libraries(oslib_index_bench PRIVATE tw_commands_oslib tw_test_support)

# Decoding a 4.4 MB export call's arguments against the decoding it replaced (goal: at most half), and
# export_brief_pack against a plain write, fsync and rename loop over the same 1,000 files (goal: at most 1.5 times).
tw_bench(export_bench export_bench.cpp)
target_link_libraries(export_bench PRIVATE tw_host tw_shell tw_commands_export tw_test_support PkgConfig::WEBKIT)
