# Extraction, layer application and path-safe access below a destination.
list(APPEND ARCHIVE_SRCS internal/root_dir.cc)
list(APPEND ARCHIVE_TESTS internal/root_dir_test.cc)
