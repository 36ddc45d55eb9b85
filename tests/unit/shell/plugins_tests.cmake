tw_test(shell_plugins_test LABEL shell
  SOURCES updater_test.cpp fs_reads_test.cpp store_ops_test.cpp opener_test.cpp
          path_ops_test.cpp chooser_request_test.cpp
  DEPS tw_shell_plugins)
