# OCI hook descriptions.
list(APPEND LIBMOLVAR_SRCS hooks.cc)
list(APPEND LIBMOLVAR_TESTS hooks_test.cc)
list(APPEND LIBMOLVAR_DEPS PkgConfig::RE2)
