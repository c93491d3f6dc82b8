# cc_package(NAME SRCS a.cc ... DEPS lib ... TESTS a_test.cc ... [TEST_DEPS ...]
#            [OWN_TEST_MAIN])
#
# One static library per package. Its tests form one binary, NAME_test,
# whose cases CTest discovers one by one so that they run in parallel.
# OWN_TEST_MAIN is for packages whose tests re-execute the test binary
# under an entry-point name and so need the re-exec check in main.
function(cc_package NAME)
  cmake_parse_arguments(P "OWN_TEST_MAIN;HEADER_ONLY" "" "SRCS;DEPS;TESTS;TEST_DEPS"
                        ${ARGN})
  if(P_SRCS)
    add_library(${NAME} STATIC ${P_SRCS})
    target_link_libraries(${NAME} PUBLIC ${P_DEPS})
  else()
    add_library(${NAME} INTERFACE)
    target_link_libraries(${NAME} INTERFACE ${P_DEPS})
  endif()
  if(MOLVAR_BUILD_TESTS AND P_TESTS)
    add_executable(${NAME}_test ${P_TESTS})
    target_link_libraries(${NAME}_test PRIVATE ${NAME} ${P_TEST_DEPS}
                          testing_support GTest::gmock)
    if(NOT P_OWN_TEST_MAIN)
      target_link_libraries(${NAME}_test PRIVATE testing_main)
    endif()
    gtest_discover_tests(${NAME}_test DISCOVERY_MODE PRE_TEST
                         DISCOVERY_TIMEOUT 60
                         PROPERTIES TIMEOUT 600)
  endif()
endfunction()

# cc_bench(NAME SRCS a.cc ... DEPS lib ...): a Google Benchmark program in
# bench/. It is left out when one of its libraries is not in this build
# (test helpers are built only with the tests).
function(cc_bench NAME)
  cmake_parse_arguments(B "" "" "SRCS;DEPS" ${ARGN})
  foreach(d IN LISTS B_DEPS)
    if(NOT TARGET ${d})
      return()
    endif()
  endforeach()
  add_executable(${NAME} ${B_SRCS})
  target_link_libraries(${NAME} PRIVATE ${B_DEPS} benchmark::benchmark)
endfunction()

# cc_test(NAME SRCS a_test.cc ... DEPS lib ... [RESOURCE_LOCK name]
#         [OWN_TEST_MAIN]): a further test binary of a package, for tests
# that share something of the machine's (the Docker engine fixture takes
# RESOURCE_LOCK docker_engine), so that ctest runs them one at a time, or
# that need a main of their own (OWN_TEST_MAIN, as in cc_package).
function(cc_test NAME)
  cmake_parse_arguments(T "OWN_TEST_MAIN" "RESOURCE_LOCK" "SRCS;DEPS" ${ARGN})
  if(NOT MOLVAR_BUILD_TESTS)
    return()
  endif()
  add_executable(${NAME} ${T_SRCS})
  target_link_libraries(${NAME} PRIVATE ${T_DEPS} testing_support GTest::gmock)
  if(NOT T_OWN_TEST_MAIN)
    target_link_libraries(${NAME} PRIVATE testing_main)
  endif()
  set(props TIMEOUT 600)
  if(T_RESOURCE_LOCK)
    list(APPEND props RESOURCE_LOCK ${T_RESOURCE_LOCK})
  endif()
  gtest_discover_tests(${NAME} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                       PROPERTIES ${props})
endfunction()
