# vornami_package(<name> SOURCES ... [DEPS ...] [TESTS ...] [TEST_DEPS ...]
#                 [BENCH ...] [BENCH_DEPS ...])
#
# One package = one static library `vn_<name>` (name with "/" turned into "_"),
# a GoogleTest binary `vn_<name>_test` registered with CTest, and optionally a
# Google Benchmark binary `vn_<name>_bench` (only with VORNAMI_BENCH).
# Headers are included from the source root ("protocol/...") or from
# cli/internal ("base/json.h"). Every test binary links the shared test
# helpers (vn_testutil: matchers, temporary folders, fake servers) when that
# package is part of the build.
function(vornami_package name)
  cmake_parse_arguments(P "" "" "SOURCES;DEPS;TESTS;TEST_DEPS;BENCH;BENCH_DEPS" ${ARGN})
  string(REPLACE "/" "_" target "vn_${name}")
  add_library(${target} STATIC ${P_SOURCES})
  target_include_directories(${target} PUBLIC
    ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/cli/internal)
  target_link_libraries(${target} PUBLIC ${P_DEPS})
  set(with_tests ${VORNAMI_TESTS})
  if(VORNAMI_TSAN AND NOT name IN_LIST VORNAMI_TSAN_TESTS)
    set(with_tests OFF)
  endif()
  if(P_TESTS AND with_tests)
    add_executable(${target}_test ${P_TESTS})
    target_link_libraries(${target}_test PRIVATE ${target} ${P_TEST_DEPS}
      $<TARGET_NAME_IF_EXISTS:vn_testutil> GTest::gmock GTest::gtest_main)
    # Listing the tests of a large sanitized binary takes seconds on a busy
    # machine; the default 5 s fails the whole run.
    gtest_discover_tests(${target}_test DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120
      PROPERTIES ENVIRONMENT "VORNAMI_TEST=1")
    add_dependencies(vornami_tests ${target}_test)
  endif()
  if(P_BENCH AND VORNAMI_BENCH)
    add_executable(${target}_bench ${P_BENCH})
    target_link_libraries(${target}_bench PRIVATE ${target} ${P_BENCH_DEPS}
      benchmark::benchmark_main)
  endif()
endfunction()
