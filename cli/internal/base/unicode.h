// Character classes as Go's unicode package draws them (utf8proc's tables).
#pragma once

#include <cstdint>

namespace vornami::base {

// Letters, marks, numbers, punctuation, symbols and the ASCII space.
bool IsPrint(int32_t r);
bool IsLetter(int32_t r);

}  // namespace vornami::base
