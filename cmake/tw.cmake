# A test program's files compiled as one unit: the test framework and the JSON library are then read and
# instantiated once per program instead of once per file, which is most of a test file's compile time. The
# libraries stay file by file: their coroutine-heavy files compile slower joined than apart.
option(TW_UNITY "Compile each test program's files as one unit" ON)
function(tw_unity target)
  if(TW_UNITY)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 0)
  endif()
endfunction()

# Each library reaches the headers of its own folder and of what it links, nothing else of src/: its include
# folder is a folder of the build holding one link, named as its source folder below src/ (e.g. commands/git), to
# that folder. An include against the direction of dependencies then fails to build.
function(tw_include_tree target folder visibility)
  set(tree ${PROJECT_BINARY_DIR}/include/${target})
  cmake_path(GET folder PARENT_PATH parent)
  file(MAKE_DIRECTORY ${tree}/${parent})
  file(CREATE_LINK ${PROJECT_SOURCE_DIR}/src/${folder} ${tree}/${folder} SYMBOLIC)
  target_include_directories(${target} ${visibility} ${tree})
endfunction()

# tw_library(NAME SOURCES ... DEPS ... PRIVATE_DEPS ...): one static library per source folder. DEPS are what the
# library's headers include (its users need them too), PRIVATE_DEPS what only its sources use. The folder is the
# one its sources below src/ are in; generated sources elsewhere add none.
function(tw_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  set(src_root ${PROJECT_SOURCE_DIR}/src)
  set(folders "")
  foreach(source IN LISTS ARG_SOURCES)
    cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR} NORMALIZE OUTPUT_VARIABLE file)
    cmake_path(IS_PREFIX src_root "${file}" NORMALIZE under_src)
    if(under_src)
      file(RELATIVE_PATH relative ${src_root} ${file})
      cmake_path(GET relative PARENT_PATH folder)
      if(folder)
        list(APPEND folders ${folder})
      endif()
    endif()
  endforeach()
  list(REMOVE_DUPLICATES folders)
  list(LENGTH folders folder_count)
  if(folder_count GREATER 1)
    message(FATAL_ERROR "tw_library(${name}): sources in more than one folder (${folders}); one library per folder.")
  elseif(folder_count EQUAL 1)
    tw_include_tree(${name} ${folders} PUBLIC)
  endif()
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
endfunction()

# tw_test(NAME LABEL label SOURCES ... DEPS ...): one GoogleTest executable, its cases discovered by ctest.
function(tw_test name)
  cmake_parse_arguments(ARG "" "LABEL" "SOURCES;DEPS;PROPERTIES" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} tw_test_support GTest::gtest GTest::gmock GTest::gtest_main)
  tw_use_built_keeper(${name})
  tw_unity(${name})
  set(tsan_properties "")
  if("thread" IN_LIST TW_SANITIZE)
    # The children a test starts (the program itself, the fake child) inherit the same options.
    set(tsan_properties ENVIRONMENT_MODIFICATION
      "TSAN_OPTIONS=set:suppressions=${PROJECT_SOURCE_DIR}/tests/tsan.supp:second_deadlock_stack=1")
  endif()
  gtest_discover_tests(${name}
    PROPERTIES LABELS ${ARG_LABEL} ${ARG_PROPERTIES} ${tsan_properties}
    DISCOVERY_TIMEOUT 60)
endfunction()

# Programs of the build tree other than the program itself (tests, benchmarks, the e2e application) start
# their children through the job keeper where the build put it.
function(tw_use_built_keeper target)
  target_sources(${target} PRIVATE ${PROJECT_SOURCE_DIR}/tests/support/built_keeper.cpp)
  target_compile_definitions(${target} PRIVATE TW_JOB_KEEPER="$<TARGET_FILE:tarnwick-os-keeper>")
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR}/src)
  add_dependencies(${target} tarnwick-os-keeper)
endfunction()
