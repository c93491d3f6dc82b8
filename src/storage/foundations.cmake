# Store foundations: lock files, error values, options, the image and
# container catalogues.
list(APPEND STORAGE_SRCS
  containers.cc
  images.cc
  internal/catalogue.cc
  lockfile.cc
  options.cc
)
list(APPEND STORAGE_TESTS
  containers_test.cc
  errors_test.cc
  images_test.cc
  lockfile_test.cc
  options_test.cc
)
list(APPEND STORAGE_DEPS base storage_pkg_idtools storage_pkg_ioutils storage_pkg_stringid
     storage_pkg_system storage_pkg_truncindex PkgConfig::TOMLPP)
