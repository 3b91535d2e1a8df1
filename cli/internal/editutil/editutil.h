// Forgiving matching of an Edit call's old string against a file: small
// models write typographic dashes, other indentation and trailing blanks.
#pragma once

#include <string>
#include <string_view>

namespace vornami::editutil {

// Em dash -> "--", en dash -> "-"; per line: trailing spaces/tabs removed,
// leading indentation folded to one space. Keeps the number of lines.
std::string NormalizeForEdit(std::string_view text);

// Whether content contains snippet once both are normalised, or failing that
// once every line has also lost its leading blanks. An empty snippet is
// always contained.
bool FuzzyContains(std::string_view content, std::string_view snippet);

// A numbered excerpt ("%6d\t%s" lines) of content around the first line that
// matches the first non-blank line of old_string; empty when none does.
std::string FindClosestMatch(std::string_view content, std::string_view old_string);

}  // namespace vornami::editutil
