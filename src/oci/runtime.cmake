# The OCI runtime wrapper: runtime commands, the monitor's files, creation
# and execution through the monitor.
list(APPEND OCI_SRCS runtime.cc runtime_monitor.cc internal/cgroupfs.cc internal/monitor_io.cc)
list(APPEND OCI_TESTS runtime_test.cc runtime_monitor_test.cc runtime_runc_test.cc
     internal/monitor_io_test.cc)
list(APPEND OCI_DEPS utils storage_pkg_mount)
list(APPEND OCI_TEST_DEPS testing_runc testing_systemd)
