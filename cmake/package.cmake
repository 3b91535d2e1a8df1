# vornami_package(<name> SOURCES ... [DEPS ...] [TESTS ...] [TEST_DEPS ...]
#                 [TEST_SHARDS n] [TEST_ENV VAR=value ...]
#                 [BENCH ...] [BENCH_DEPS ...])
#
# One package = one static library `vn_<name>` (name with "/" turned into "_"),
# a GoogleTest binary `vn_<name>_test` registered with CTest, and optionally a
# Google Benchmark binary `vn_<name>_bench` (only with VORNAMI_BENCH).
# TEST_SHARDS splits the test binary into that many CTest entries (see
# vornami_add_gtest); TEST_ENV adds variables to its environment.
# Headers are included from the source root ("protocol/...") or from
# cli/internal ("base/json.h"). Every test binary links the shared test
# helpers (vn_testutil: matchers, temporary folders, fake servers) when that
# package is part of the build.
function(vornami_package name)
  cmake_parse_arguments(P "" "TEST_SHARDS" "SOURCES;DEPS;TESTS;TEST_DEPS;TEST_ENV;BENCH;BENCH_DEPS" ${ARGN})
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
    vornami_add_gtest(${target}_test SHARDS ${P_TEST_SHARDS} ENV ${P_TEST_ENV})
  endif()
  if(P_BENCH AND VORNAMI_BENCH)
    add_executable(${target}_bench ${P_BENCH})
    # Measured with the allocator settings the program ships with.
    target_link_libraries(${target}_bench PRIVATE ${target} ${P_BENCH_DEPS}
      $<TARGET_NAME_IF_EXISTS:vn_memory> benchmark::benchmark_main)
  endif()
endfunction()

# vornami_add_gtest(<target> [SHARDS n] [ENV VAR=value ...])
#
# Registers a GoogleTest binary as n CTest entries `<target>/<i>`, each
# running one shard of its cases in one process (GTEST_TOTAL_SHARDS). A
# process per case cost about half a second each under the sanitizers, for
# 1,400 cases. Give a binary whose cases take long in total more shards so
# that CTest can spread it over the cores. --gtest_brief prints only the
# failed cases, named, with their messages.
function(vornami_add_gtest target)
  cmake_parse_arguments(T "" "SHARDS" "ENV" ${ARGN})
  if(NOT T_SHARDS)
    set(T_SHARDS 1)
  endif()
  math(EXPR last "${T_SHARDS} - 1")
  foreach(i RANGE ${last})
    add_test(NAME ${target}/${i} COMMAND ${target} --gtest_brief=1)
    set_tests_properties(${target}/${i} PROPERTIES ENVIRONMENT
      "VORNAMI_TEST=1;GTEST_TOTAL_SHARDS=${T_SHARDS};GTEST_SHARD_INDEX=${i};${T_ENV}")
  endforeach()
  add_dependencies(vornami_tests ${target})
endfunction()
