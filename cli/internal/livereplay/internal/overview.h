// The overview of a large read: head, section index and landmarks.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vornami::livereplay {

struct sectionEntry {
  std::string Name{};
  int64_t StartLine = 0;  // 1-based
  int64_t EndLine = 0;    // 0: to the end of the file
};

struct landmark {
  int64_t Line = 0;  // 1-based
  std::string Label{};
};

std::string extractAttr(std::string_view line, std::string_view attr);
std::string classifyLine(std::string_view line);
std::vector<sectionEntry> buildSectionIndex(const std::vector<std::string_view>& lines, std::string_view path);
std::vector<landmark> extractLandmarks(const std::vector<std::string_view>& lines);
std::string formatStructuredRead(const std::vector<std::string_view>& lines, int64_t n, std::string_view path);

// "%6d\t%s\n"
void appendNumberedLine(std::string& out, int64_t number, std::string_view line);
bool isHTMLPath(std::string_view path);

}  // namespace vornami::livereplay
