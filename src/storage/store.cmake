# The store: opening, reload, shutdown and the operations across catalogues.
list(APPEND STORAGE_SRCS
  store.cc
  store_create.cc
  store_data.cc
  store_delete.cc
  store_diff.cc
  store_lookup.cc
)
# The store's tests run real drivers, whose children re-execute the test
# binary, and helper processes of their own: they bring the main.
list(APPEND STORAGE_TESTS
  store_procs_test.cc
  store_test.cc
  store_test_main.cc
  store_test_util.cc
)
list(APPEND STORAGE_DEPS base storage_drivers storage_pkg_stringid storage_pkg_system
     storage_pkg_ioutils)
list(APPEND STORAGE_TEST_DEPS storage_drivers_registration storage_drivers_vfs
     storage_drivers_overlay storage_drivers_drivertest storage_pkg_chrootarchive
     storage_pkg_reexec)
set(STORAGE_TEST_MAIN OWN_TEST_MAIN)
