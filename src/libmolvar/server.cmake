# The container server: its tables, resynchronisation, the container state
# file, logs, stop, removal, renaming and statistics.
list(APPEND LIBMOLVAR_SRCS container_server.cc update.cc container_ops.cc container_stats.cc
     runtime_spec.cc)
list(APPEND LIBMOLVAR_TESTS container_server_test.cc runtime_spec_test.cc)
list(APPEND LIBMOLVAR_DEPS pkg_storage pkg_registrar oci libmolvar_sandbox storage
     storage_pkg_truncindex storage_pkg_ioutils libtesk_driver)
list(APPEND LIBMOLVAR_TEST_DEPS testing_daemon testing_runc storage_drivers_drivertest_main)
set(LIBMOLVAR_OWN_TEST_MAIN ON)
