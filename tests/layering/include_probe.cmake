# cmake -DCOMPILER=... -DFLAGS=<file setting includes and definitions> -DHEADER=<path> -DEXPECT=reached|refused
#   -DWORK_DIR=<dir> -P include_probe.cmake: compiles a one-line file that includes HEADER with those settings.
include(${FLAGS})
list(REMOVE_ITEM includes "")
list(REMOVE_ITEM definitions "")
set(arguments "")
foreach(dir IN LISTS includes)
  list(APPEND arguments -I${dir})
endforeach()
foreach(definition IN LISTS definitions)
  list(APPEND arguments -D${definition})
endforeach()
file(MAKE_DIRECTORY ${WORK_DIR})
file(WRITE ${WORK_DIR}/probe.cpp "#include \"${HEADER}\"\n")
execute_process(
  COMMAND ${COMPILER} ${arguments} -std=c++20 -fsyntax-only ${WORK_DIR}/probe.cpp
  WORKING_DIRECTORY ${WORK_DIR}
  RESULT_VARIABLE status
  ERROR_VARIABLE errors
  OUTPUT_QUIET)
# g++ and clang++ word it differently; either way it must be this header that is missing, not another fault.
string(REGEX REPLACE "([.+])" "\\\\\\1" header_pattern "${HEADER}")
set(missing "(${header_pattern}: No such file or directory|'${header_pattern}' file not found)")
if(EXPECT STREQUAL "reached")
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "expected ${HEADER} to build here, but it did not:\n${errors}")
  endif()
elseif(EXPECT STREQUAL "refused")
  if(status EQUAL 0)
    message(FATAL_ERROR "${HEADER} was reached against the direction of dependencies")
  endif()
  if(NOT errors MATCHES "${missing}")
    message(FATAL_ERROR "${HEADER} failed for another reason than not being found:\n${errors}")
  endif()
else()
  message(FATAL_ERROR "EXPECT must be reached or refused, not \"${EXPECT}\"")
endif()
