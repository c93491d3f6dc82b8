# Store foundations: lock files, error values, options, the image and
# container catalogues.
list(APPEND STORAGE_SRCS
  internal/path.cc
  lockfile.cc
)
list(APPEND STORAGE_TESTS
  errors_test.cc
  internal/path_test.cc
  lockfile_test.cc
)
list(APPEND STORAGE_DEPS base storage_pkg_stringid)
