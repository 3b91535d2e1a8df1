// The page's files, carried in the program by a generated source
// (webui_embed.cmake): a sorted table of paths under assets/ and their bytes.
#pragma once

#include <span>
#include <string_view>

namespace vornami::app {

struct webAssetFile {
  std::string_view path;   // relative to assets/, "/" separated
  std::string_view bytes;
};

// Sorted by path.
std::span<const webAssetFile> webAssetTree();

}  // namespace vornami::app
