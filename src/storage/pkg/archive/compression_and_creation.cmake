# Compression streams, the tar options and whiteout converter, and tar
# creation.
list(APPEND ARCHIVE_SRCS compression.cc compression_xz.cc archive.cc tar_create.cc)
list(APPEND ARCHIVE_TESTS compression_test.cc archive_test.cc)
list(APPEND ARCHIVE_DEPS storage_pkg_tar storage_pkg_idtools storage_pkg_system storage_pkg_fileutils storage_pkg_pools
     PkgConfig::ISAL ZLIB::ZLIB BZip2::BZip2)
