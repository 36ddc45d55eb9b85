# Checks of the deployment values the build compiles in, made when the build is configured. Also a script:
# cmake -DTW_GITHUB_WEB_HOST=<value> -P cmake/build_settings.cmake checks that one value.

# GitHub's web host is a host alone: the credential prompt hands the token over only on https's own port, and the
# clone-URL check compares hosts, so a "host:port" would build a program that never signs git in.
function(tw_check_github_web_host value)
  if(value MATCHES ":")
    message(FATAL_ERROR "TW_GITHUB_WEB_HOST takes a host name without a port or scheme, not \"${value}\": "
                        "the program reaches GitHub's web host over https on its own port only.")
  endif()
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  tw_check_github_web_host("${TW_GITHUB_WEB_HOST}")
endif()
