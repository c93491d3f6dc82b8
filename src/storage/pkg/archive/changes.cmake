# Change lists of layers, the tree comparison and the export of changes.
list(APPEND ARCHIVE_SRCS changes.cc changes_export.cc changes_tree.cc internal/changes_fs.cc)
list(APPEND ARCHIVE_TESTS changes_test.cc changes_export_test.cc changes_tree_test.cc
     internal/changes_fs_test.cc)
list(APPEND ARCHIVE_DEPS storage_pkg_idtools storage_pkg_system storage_pkg_tar)
