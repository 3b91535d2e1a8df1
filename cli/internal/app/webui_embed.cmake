# Turns the dashboard's assets folder into one C++ source: each file is
# pulled in by the assembler (.incbin, no literal for the compiler to parse)
# and a sorted table maps its path to its bytes.
#   cmake -DSRC=<folder holding assets> -DOUT=<file.cpp> -P webui_embed.cmake
file(GLOB_RECURSE files LIST_DIRECTORIES false RELATIVE "${SRC}/assets" "${SRC}/assets/*")
list(SORT files)
set(blobs "")
set(decls "")
set(table "")
set(count 0)
foreach(rel IN LISTS files)
  set(abs "${SRC}/assets/${rel}")
  file(SHA256 "${abs}" digest)
  file(SIZE "${abs}" size)
  string(REPLACE "\\" "\\\\" asm_path "${abs}")
  string(REPLACE "\"" "\\\"" asm_path "${asm_path}")
  # The digest puts the content into the source text, so the compiler cache
  # misses when a file changes.
  string(APPEND blobs
    "    // sha256 ${digest}\n"
    "    \".balign 8\\n\"\n"
    "    \".globl vnWebAsset${count}\\n.hidden vnWebAsset${count}\\n\"\n"
    "    \"vnWebAsset${count}:\\n\"\n"
    "    \".incbin \\\"${asm_path}\\\"\\n\"\n")
  string(APPEND decls "extern \"C\" const char vnWebAsset${count}[];\n")
  string(REPLACE "\\" "\\\\" c_rel "${rel}")
  string(REPLACE "\"" "\\\"" c_rel "${c_rel}")
  string(APPEND table "    {\"${c_rel}\", {vnWebAsset${count}, ${size}}},\n")
  math(EXPR count "${count} + 1")
endforeach()
set(text "// Generated from the assets folder; do not edit.
#include \"app/internal/webui_assets.h\"

__asm__(
    \".pushsection .rodata,\\\"a\\\",@progbits\\n\"
${blobs}    \".popsection\\n\");

${decls}
namespace vornami::app {

namespace {
constexpr webAssetFile kWebAssetFiles[] = {
${table}    {\"\", {}},
};
}  // namespace

std::span<const webAssetFile> webAssetTree() { return {kWebAssetFiles, ${count}}; }

}  // namespace vornami::app
")
if(EXISTS "${OUT}")
  file(READ "${OUT}" old)
else()
  set(old "")
endif()
if(NOT old STREQUAL text)
  file(WRITE "${OUT}" "${text}")
endif()
