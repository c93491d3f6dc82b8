# The configuration file.
list(APPEND LIBMOLVAR_SRCS config.cc)
list(APPEND LIBMOLVAR_TESTS config_test.cc)
list(APPEND LIBMOLVAR_DEPS storage_pkg_ioutils PkgConfig::TOMLPP)
