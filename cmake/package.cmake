# vornami_package(<name> SOURCES ... [DEPS ...] [TESTS ...] [TEST_DEPS ...]
#                 [TEST_ENV VAR=value ...] [NO_UNITY] [NO_UNITY_TESTS]
#                 [BENCH ...] [BENCH_DEPS ...])
#
# One package = one static library `vn_<name>` (name with "/" turned into "_"),
# a GoogleTest binary `vn_<name>_test` registered with CTest, and optionally a
# Google Benchmark binary `vn_<name>_bench` (only with VORNAMI_BENCH).
# TEST_ENV adds variables to the test's environment. NO_UNITY (the library and
# its tests) and NO_UNITY_TESTS keep a package's files out of unity batches
# (see vornami_unity_sources).
# Headers are included from the source root ("protocol/...") or from
# cli/internal ("base/json.h"). Every test binary links the shared test
# helpers (vn_testutil: matchers, temporary folders, fake servers) when that
# package is part of the build.
function(vornami_package name)
  cmake_parse_arguments(P "NO_UNITY;NO_UNITY_TESTS" "" "SOURCES;DEPS;TESTS;TEST_DEPS;TEST_ENV;BENCH;BENCH_DEPS" ${ARGN})
  string(REPLACE "/" "_" target "vn_${name}")
  set(sources ${P_SOURCES})
  set(tests ${P_TESTS})
  if(NOT P_NO_UNITY)
    vornami_unity_sources(sources ${target} ${P_SOURCES})
    if(NOT P_NO_UNITY_TESTS)
      vornami_unity_sources(tests ${target}_test ${P_TESTS})
    endif()
  endif()
  add_library(${target} STATIC ${sources})
  target_include_directories(${target} PUBLIC
    ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/cli/internal)
  target_link_libraries(${target} PUBLIC ${P_DEPS})
  set(with_tests ${VORNAMI_TESTS})
  if(VORNAMI_TSAN AND NOT name IN_LIST VORNAMI_TSAN_TESTS)
    set(with_tests OFF)
  endif()
  if(P_TESTS AND with_tests)
    add_executable(${target}_test ${tests})
    target_link_libraries(${target}_test PRIVATE ${target} ${P_TEST_DEPS}
      $<TARGET_NAME_IF_EXISTS:vn_testutil> GTest::gmock GTest::gtest_main)
    vornami_add_gtest(${target}_test ENV ${P_TEST_ENV})
  endif()
  if(P_BENCH AND VORNAMI_BENCH)
    add_executable(${target}_bench ${P_BENCH})
    # Measured with the allocator settings the program ships with.
    target_link_libraries(${target}_bench PRIVATE ${target} ${P_BENCH_DEPS}
      $<TARGET_NAME_IF_EXISTS:vn_memory> benchmark::benchmark_main)
  endif()
endfunction()

# vornami_compile_against(<target> <pkg-config prefix>)
#
# The include folders and compile flags of a pkg-config module found with
# IMPORTED_TARGET, without its libraries: for code that opens the library at
# run time (base/shared_library.h) so that the program does not load it at
# every start. System folders, as when linked, so their headers raise no
# warnings.
function(vornami_compile_against target module)
  target_include_directories(${target} SYSTEM PRIVATE
    $<TARGET_PROPERTY:PkgConfig::${module},INTERFACE_INCLUDE_DIRECTORIES>)
  target_compile_options(${target} PRIVATE
    $<TARGET_PROPERTY:PkgConfig::${module},INTERFACE_COMPILE_OPTIONS>)
  target_compile_definitions(${target} PRIVATE
    $<TARGET_PROPERTY:PkgConfig::${module},INTERFACE_COMPILE_DEFINITIONS>)
endfunction()

# vornami_add_gtest(<target> [ENV VAR=value ...])
#
# Registers a GoogleTest binary as one CTest entry that runs all its cases in
# one process: a process per case cost about a second each under the
# sanitizers, for 1,400 cases. --gtest_brief prints only the failed cases,
# named, with their messages.
function(vornami_add_gtest target)
  cmake_parse_arguments(T "" "" "ENV" ${ARGN})
  add_test(NAME ${target} COMMAND ${target} --gtest_brief=1)
  set_tests_properties(${target} PROPERTIES ENVIRONMENT "VORNAMI_TEST=1;${T_ENV}")
  add_dependencies(vornami_tests ${target})
endfunction()

# vornami_unity_sources(<out-var> <name> <sources>...)
#
# With VORNAMI_UNITY, sets <out-var> to files that each include up to
# VORNAMI_UNITY_BATCH of the .cpp sources, so that the headers and templates
# they share are compiled once per batch; otherwise to the sources. The files
# name their sources by a path relative to themselves: CMake's own unity
# files use absolute paths, which the compiler cache would hash, so a checkout
# in another folder would miss it. A file is rewritten only when its list
# changes.
function(vornami_unity_sources out name)
  if(NOT VORNAMI_UNITY)
    set(${out} ${ARGN} PARENT_SCOPE)
    return()
  endif()
  set(dir "${CMAKE_CURRENT_BINARY_DIR}/unity")
  set(result "")
  set(batch "")
  set(count 0)
  set(index 0)
  foreach(src IN LISTS ARGN)
    get_filename_component(abs "${src}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
    if(NOT abs MATCHES "\\.cpp$")
      list(APPEND result "${abs}")
      continue()
    endif()
    file(RELATIVE_PATH rel "${dir}" "${abs}")
    string(APPEND batch "#include \"${rel}\"\n")
    math(EXPR count "${count} + 1")
    if(count EQUAL VORNAMI_UNITY_BATCH)
      file(CONFIGURE OUTPUT "${dir}/${name}_${index}.cpp" CONTENT "${batch}" @ONLY)
      list(APPEND result "${dir}/${name}_${index}.cpp")
      math(EXPR index "${index} + 1")
      set(batch "")
      set(count 0)
    endif()
  endforeach()
  if(count GREATER 0)
    file(CONFIGURE OUTPUT "${dir}/${name}_${index}.cpp" CONTENT "${batch}" @ONLY)
    list(APPEND result "${dir}/${name}_${index}.cpp")
  endif()
  set(${out} ${result} PARENT_SCOPE)
endfunction()
