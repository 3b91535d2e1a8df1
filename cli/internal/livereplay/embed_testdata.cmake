# Turns the testdata folder into one C++ source: every distinct file content
# is pulled in once by the assembler (.incbin, no giant literal for the
# compiler to parse) and a sorted table maps each path to its bytes.
#   cmake -DSRC=<folder holding testdata> -DOUT=<file.cpp> -P embed_testdata.cmake
file(GLOB_RECURSE files LIST_DIRECTORIES false RELATIVE "${SRC}" "${SRC}/testdata/*")
list(SORT files)
set(blobs "")
set(table "")
set(count 0)
set(nblobs 0)
foreach(rel IN LISTS files)
  set(abs "${SRC}/${rel}")
  file(SHA256 "${abs}" digest)
  file(SIZE "${abs}" size)
  if(NOT DEFINED blob_${digest})
    set(blob_${digest} ${nblobs})
    string(REPLACE "\\" "\\\\" asm_path "${abs}")
    string(REPLACE "\"" "\\\"" asm_path "${asm_path}")
    # The digest puts the content into the source text, so a compiler cache
    # that never looks at .incbin files still misses when a file changes.
    string(APPEND blobs
      "    // sha256 ${digest}\n"
      "    \".balign 8\\n\"\n"
      "    \"vnLrBlob${nblobs}:\\n\"\n"
      "    \".incbin \\\"${asm_path}\\\"\\n\"\n")
    math(EXPR nblobs "${nblobs} + 1")
  endif()
  string(REPLACE "\\" "\\\\" c_rel "${rel}")
  string(REPLACE "\"" "\\\"" c_rel "${c_rel}")
  string(APPEND table "    {\"${c_rel}\", {vnLrBlob${blob_${digest}}, ${size}}},\n")
  math(EXPR count "${count} + 1")
endforeach()
set(decls "")
if(nblobs GREATER 0)
  math(EXPR last "${nblobs} - 1")
  foreach(i RANGE ${last})
    string(APPEND decls "extern \"C\" const char vnLrBlob${i}[];\n")
    string(APPEND blobs "    \".globl vnLrBlob${i}\\n.hidden vnLrBlob${i}\\n\"\n")
  endforeach()
endif()
set(text "// Generated from the testdata folder; do not edit.
#include \"livereplay/internal/embedded.h\"

__asm__(
    \".pushsection .rodata,\\\"a\\\",@progbits\\n\"
${blobs}    \".popsection\\n\");

${decls}
namespace vornami::livereplay {

namespace {
constexpr embeddedFile kEmbeddedFiles[] = {
${table}    {\"\", {}},
};
}  // namespace

std::span<const embeddedFile> embeddedTree() { return {kEmbeddedFiles, ${count}}; }
size_t embeddedDistinctBlobs() { return ${nblobs}; }

}  // namespace vornami::livereplay
")
# Rewritten only when it changes, so an unchanged tree rebuilds nothing.
if(EXISTS "${OUT}")
  file(READ "${OUT}" old)
else()
  set(old "")
endif()
if(NOT old STREQUAL text)
  file(WRITE "${OUT}" "${text}")
endif()
