# Layer catalogue: layer records, mount state, layer diffs and header records.
list(APPEND STORAGE_SRCS
  layers.cc
  layers_diff.cc
)
list(APPEND STORAGE_TESTS
  layers_test.cc
  layers_diff_test.cc
)
list(APPEND STORAGE_DEPS
  base
  storage_drivers
  storage_pkg_archive
  storage_pkg_ioutils
  storage_pkg_stringid
  storage_pkg_system
  storage_pkg_tarsplit
  storage_pkg_truncindex
  ZLIB::ZLIB
)
list(APPEND STORAGE_TEST_DEPS testing_storage storage_drivers_vfs)
