# Extraction, layer application and path-safe access below a destination.
list(APPEND ARCHIVE_SRCS archiver.cc extract.cc apply_layer.cc internal/extract_entry.cc internal/root_dir.cc)
list(APPEND ARCHIVE_TESTS apply_layer_test.cc archiver_test.cc extract_test.cc internal/root_dir_test.cc)
list(APPEND ARCHIVE_DEPS storage_pkg_idtools storage_pkg_system storage_pkg_tar)
