
# Asset serving: the largest script of the embedded table and of a 2 MiB bundle-like corpus, against a bare
# Brotli decode of the same stream.
add_executable(make_script_corpus make_script_corpus.cpp)
set(tw_script_corpus ${CMAKE_CURRENT_BINARY_DIR}/script_corpus)
add_custom_command(
  OUTPUT ${tw_script_corpus}/index.html ${tw_script_corpus}/assets/index.js
  COMMAND make_script_corpus ${tw_script_corpus}
  DEPENDS make_script_corpus
  VERBATIM)
tw_generate_context(OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/bench_corpus_context.cpp
                    UI_DIR ${tw_script_corpus}
                    NAMESPACE tw::host::bench_corpus
                    DEPENDS ${tw_script_corpus}/index.html ${tw_script_corpus}/assets/index.js)
add_executable(asset_serving_bench asset_serving_bench.cpp ${CMAKE_CURRENT_BINARY_DIR}/bench_corpus_context.cpp)
target_link_libraries(asset_serving_bench PRIVATE tw_context)
target_include_directories(asset_serving_bench PRIVATE ${PROJECT_SOURCE_DIR})
