tw_test(shell_plugins_test LABEL shell
  SOURCES shell/updater_test.cpp shell/fs_reads_test.cpp shell/store_ops_test.cpp shell/opener_test.cpp
          shell/path_ops_test.cpp
  DEPS tw_shell_plugins)
