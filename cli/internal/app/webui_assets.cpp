// Looking up the page's embedded files, and the content type of each.
#include <algorithm>

#include "app/internal/webui.h"
#include "app/internal/webui_assets.h"

namespace vornami::app {

// Finds embedded page files by binary search and picks their content type by extension. The search
// relies on webAssetTree() being sorted by path in string_view order; an unsorted tree would hide
// files.
std::optional<std::string_view> webAsset(std::string_view path) {
  auto tree = webAssetTree();
  auto it = std::lower_bound(tree.begin(), tree.end(), path,
                             [](const webAssetFile& f, std::string_view p) { return f.path < p; });
  // lower_bound gives the first path not less than the one asked for, so equality must still be
  // checked.
  if (it == tree.end() || it->path != path) return std::nullopt;
  return it->bytes;
}

size_t webAssetCount() { return webAssetTree().size(); }

// Matches the ending with case, so "A.PNG" falls to the generic type.
std::string_view assetContentType(std::string_view path) {
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".png", "image/png"},
      {".svg", "image/svg+xml"},
      {".ico", "image/x-icon"},
      {".txt", "text/plain; charset=utf-8"},
  };
  for (const auto& [ext, type] : kTypes) {
    if (path.ends_with(ext)) return type;
  }
  return "application/octet-stream";
}

}  // namespace vornami::app
