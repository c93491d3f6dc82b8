# Container records, their state file and the container stores.
list(APPEND OCI_SRCS container.cc memory_store.cc)
list(APPEND OCI_TESTS container_test.cc memory_store_test.cc)
list(APPEND OCI_DEPS Threads::Threads)
