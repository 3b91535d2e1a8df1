// Small helpers shared by the text reducers (reduce_*.cpp, toon.cpp,
// structure_map.cpp); not part of the package's interface.
#pragma once

#include <string>
#include <string_view>

namespace vornami::optimize::reduce {

// Deepest JSON nesting the reducers walk; deeper documents stay as they are
// so the recursive walks cannot exhaust the stack.
inline constexpr int kMaxJSONDepth = 500;

// Whether the brackets of `json` (outside strings) nest at most `max` deep.
bool NestingWithin(std::string_view json, int max = kMaxJSONDepth);

// Removes trailing blanks and tabs.
std::string_view TrimBlanksRight(std::string_view s);
// Removes leading blanks and tabs.
std::string_view TrimBlanksLeft(std::string_view s);

// Collects output lines, joined with line feeds the way the input was split
// (a final empty line gives a final line feed).
class LineWriter {
 public:
  explicit LineWriter(size_t reserve) { out_.reserve(reserve); }
  void Line(std::string_view line) {
    if (!first_) out_.push_back('\n');
    out_.append(line);
    first_ = false;
  }
  std::string Take() { return std::move(out_); }

 private:
  std::string out_;
  bool first_ = true;
};

}  // namespace vornami::optimize::reduce
