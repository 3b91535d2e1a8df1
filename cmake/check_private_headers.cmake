# Fails when a file includes another package's private header: headers under
# "<package>/internal/" are for that package's own files only.
#   cmake -DROOT=<source root> -P check_private_headers.cmake
file(GLOB_RECURSE files RELATIVE "${ROOT}"
  "${ROOT}/cli/*.h" "${ROOT}/cli/*.cpp" "${ROOT}/protocol/*.h" "${ROOT}/protocol/*.cpp")
set(bad "")
foreach(f IN LISTS files)
  file(STRINGS "${ROOT}/${f}" includes REGEX "^#include \"[^\"]*/internal/[^\"]*\"")
  if(NOT includes)
    continue()
  endif()
  # The package folder of the including file, as includes name it
  # ("config" for cli/internal/config/internal/parse.h).
  get_filename_component(dir "${f}" DIRECTORY)
  string(REGEX REPLACE "^cli/internal/" "" dir "${dir}")
  # The command tree's headers are named "cmd/..." too.
  string(REGEX REPLACE "^cli/cmd" "cmd" dir "${dir}")
  string(REGEX REPLACE "/internal(/.*)?$" "" dir "${dir}")
  foreach(line IN LISTS includes)
    string(REGEX REPLACE "^#include \"(.*)/internal/.*$" "\\1" pkg "${line}")
    if(NOT dir STREQUAL pkg)
      list(APPEND bad "  ${f}: ${line}")
    endif()
  endforeach()
endforeach()
if(bad)
  list(JOIN bad "\n" text)
  message(FATAL_ERROR "private headers included from outside their package:\n${text}")
endif()
