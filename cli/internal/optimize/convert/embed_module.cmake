# Turns the PDF reader module into a C++ source that the assembler fills
# with its bytes (.incbin: no literal for the compiler to parse).
#   cmake -DIN=<module.so> -DOUT=<file.cpp> -P embed_module.cmake
file(SHA256 "${IN}" digest)
file(SIZE "${IN}" size)
string(REPLACE "\\" "\\\\" asm_path "${IN}")
string(REPLACE "\"" "\\\"" asm_path "${asm_path}")
# The digest puts the content into the source text, so the compiler cache
# misses when the module changes.
file(WRITE "${OUT}" "// Generated from the PDF reader module; do not edit.
#include <cstddef>

// sha256 ${digest}
__asm__(
    \".pushsection .rodata,\\\"a\\\",@progbits\\n\"
    \".balign 64\\n\"
    \".globl vnPdfModule\\n.hidden vnPdfModule\\n\"
    \"vnPdfModule:\\n\"
    \".incbin \\\"${asm_path}\\\"\\n\"
    \".popsection\\n\");

extern \"C\" const size_t vnPdfModuleSize = ${size};
")
