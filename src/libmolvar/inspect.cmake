# Container inspect data, layer sizes and diffs.
list(APPEND LIBMOLVAR_SRCS container_data.cc)
list(APPEND LIBMOLVAR_TESTS container_data_test.cc)
list(APPEND LIBMOLVAR_DEPS libtesk_images libtesk_layers)
list(APPEND LIBMOLVAR_TEST_DEPS testing_image_store)
