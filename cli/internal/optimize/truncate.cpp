// Tool-result truncation: results over a byte limit keep a preview, a note on
// how to read on and, for file reads and searches, a structure map; the full
// text goes into the shadow store.
#include <algorithm>
#include <array>
#include <cstring>
#include <map>

#include <fmt/format.h>

#include "base/json.h"
#include "base/text.h"
#include "optimize/internal/curator_passes.h"
#include "optimize/shadow.h"
#include "optimize/structure_map.h"
#include "translate/content_memo.h"

namespace vornami::optimize {

namespace json = base::json;

namespace {

constexpr int64_t kCriticalMinLimit = 500;
constexpr size_t kSearchMapMinPaths = 15;
constexpr size_t kSearchMapMaxGroups = 10;
constexpr int64_t kOverviewReserve = 120;
constexpr int64_t kOverviewMinRoom = 200;

constexpr std::array<std::string_view, 23> kCodeExtensions = {
    ".go",  ".ts",    ".js", ".tsx", ".jsx", ".py",  ".rs",  ".java", ".rb",   ".c",    ".cpp", ".h",
    ".cs",  ".swift", ".kt", ".sh",  ".bash", ".sql", ".html", ".css", ".toml", ".yaml", ".yml"};

bool IsSearchTool(std::string_view lowered) {
  return lowered == "grep" || lowered == "glob" || lowered == "search";
}

bool HasProcessedMarker(std::string_view text) {
  return text.find("[truncated") != std::string_view::npos ||
         text.find(kShadowRefMarker) != std::string_view::npos;
}

int64_t Newlines(std::string_view text) { return countNewlines(text); }

std::string_view Prefix(std::string_view text, int64_t n) {
  return text.substr(0, static_cast<size_t>(std::max<int64_t>(n, 0)));
}

// One result's text, cut: the preview (with its map) and, with a store (which
// the caller gives the original), the note that names the stored original. A search map lists every source file
// found; one that does not fit in the limit would make the cut text longer
// than the result, so it is left out.
std::string CutText(History& h, std::string_view id, std::string_view tool, std::string_view text,
                    int64_t effective, int64_t limit, const ShadowStore* store) {
  std::string map = buildStructureMapForTool(h, id, tool, text);
  if (static_cast<int64_t>(map.size()) >= effective) map.clear();
  std::string out = truncateWithStructMapFirst(text, effective, limit, map, tool, store != nullptr);
  if (store != nullptr) out += retainedNote(id, text.size());
  return out;
}

}  // namespace

namespace {

bool AsciiSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// TrimSpaceView, decoding runes only where an end is not ASCII.
std::string_view TrimLine(std::string_view line) {
  while (!line.empty() && AsciiSpace(line.front())) line.remove_prefix(1);
  while (!line.empty() && AsciiSpace(line.back())) line.remove_suffix(1);
  if (line.empty() ||
      (static_cast<unsigned char>(line.front()) < 0x80 && static_cast<unsigned char>(line.back()) < 0x80)) {
    return line;
  }
  return base::TrimSpaceView(line);
}

bool NamesPath(std::string_view line) {
  return std::memchr(line.data(), '/', line.size()) != nullptr ||
         std::memchr(line.data(), '.', line.size()) != nullptr;
}

// The position of the last `c` in `s`, or npos.
size_t LastOf(std::string_view s, char c) {
  if (s.empty()) return std::string_view::npos;
  const void* at = memrchr(s.data(), c, s.size());
  return at == nullptr ? std::string_view::npos : static_cast<const char*>(at) - s.data();
}

std::string_view PathExtView(std::string_view path) {
  const size_t slash = LastOf(path, '/');
  std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const size_t dot = LastOf(last, '.');
  return dot == std::string_view::npos ? std::string_view() : last.substr(dot);
}

// Whether the extension, lowered, is one of kCodeExtensions. An ASCII one is
// lowered in place; beyond ASCII a character may lower to a letter (the
// Kelvin sign to "k"), so that case takes the full mapping.
bool IsCodeExtension(std::string_view ext) {
  constexpr size_t kLongest = 6;
  char lowered[kLongest];
  for (size_t k = 0; k < ext.size(); ++k) {
    const auto c = static_cast<unsigned char>(ext[k]);
    if (c >= 0x80) {
      const std::string full = base::ToLower(ext);
      return std::find(kCodeExtensions.begin(), kCodeExtensions.end(), full) != kCodeExtensions.end();
    }
    if (k < kLongest) lowered[k] = c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : static_cast<char>(c);
  }
  if (ext.size() > kLongest) return false;
  const std::string_view low(lowered, ext.size());
  return std::find(kCodeExtensions.begin(), kCodeExtensions.end(), low) != kCodeExtensions.end();
}

}  // namespace

std::vector<std::string_view> searchPathViews(std::string_view text) {
  std::vector<std::string_view> paths;
  text = base::TrimSpaceView(text);
  for (size_t start = 0;;) {
    const size_t nl = text.find('\n', start);
    std::string_view line =
        TrimLine(text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start));
    if (!line.empty() && !line.starts_with("Found ") && !line.starts_with("No ") && NamesPath(line)) {
      paths.push_back(line);
    }
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return paths;
}

std::vector<std::string> parseSearchPaths(std::string_view text) {
  std::vector<std::string_view> views = searchPathViews(text);
  return std::vector<std::string>(views.begin(), views.end());
}

std::string searchPathExt(std::string_view path) { return std::string(PathExtView(path)); }

// The path's parts around "/": the first `depth` of them joined again, that
// is the text before the depth-th "/"; with fewer parts all but the last,
// or "." for a path of one part.
std::string searchTopDirs(std::string_view path, int depth) {
  if (depth == 0) return "";
  if (depth > 0) {
    size_t at = 0;
    for (int found = 0; at < path.size(); ++at) {
      const void* slash = std::memchr(path.data() + at, '/', path.size() - at);
      if (slash == nullptr) break;
      at = static_cast<const char*>(slash) - path.data();
      if (++found == depth) return std::string(path.substr(0, at));
    }
  }
  const size_t last = LastOf(path, '/');
  return last == std::string_view::npos ? "." : std::string(path.substr(0, last));
}

std::string buildSearchStructureMap(std::string_view text, std::string_view tool) {
  const std::vector<std::string_view> paths = searchPathViews(text);
  if (paths.size() < kSearchMapMinPaths) return "";
  std::vector<std::string_view> sources;
  std::map<std::string, int64_t> groups;
  int64_t others = 0;
  for (std::string_view p : paths) {
    if (IsCodeExtension(PathExtView(p))) {
      sources.push_back(p);
    } else {
      ++groups[searchTopDirs(p, 2)];
      ++others;
    }
  }
  std::sort(sources.begin(), sources.end());
  std::vector<std::pair<std::string, int64_t>> ordered(groups.begin(), groups.end());
  std::stable_sort(ordered.begin(), ordered.end(),
                   [](const auto& a, const auto& b) { return a.second > b.second; });

  std::string out = fmt::format("[{} results: {} files — categorized for relevance]\n\n", tool,
                                paths.size());
  if (!sources.empty()) {
    out += fmt::format("Source code ({} files):\n", sources.size());
    for (std::string_view s : sources) {
      out += "  ";
      out += s;
      out += '\n';
    }
    out += "\n";
  }
  if (others > 0) {
    out += fmt::format("Data/other files ({} files, grouped by directory):\n", others);
    for (size_t k = 0; k < ordered.size() && k < kSearchMapMaxGroups; ++k) {
      out += fmt::format("  {}/ ({} files)\n", ordered[k].first, ordered[k].second);
    }
    if (ordered.size() > kSearchMapMaxGroups) {
      out += fmt::format("  ... ({} more directories)\n", ordered.size() - kSearchMapMaxGroups);
    }
  }
  return out;
}

std::string buildStructureMapForTool(History& h, std::string_view id, std::string_view tool,
                                     std::string_view text) {
  const std::string lowered = base::ToLower(tool);
  if (lowered == "read") {
    std::string path = readPath(h, id);
    return path.empty() ? std::string() : ExtractStructureMap(text, path);
  }
  if (IsSearchTool(lowered)) return buildSearchStructureMap(text, tool);
  return "";
}

std::string truncateStringWithStructMap(std::string_view text, int64_t limit, std::string_view map) {
  if (static_cast<int64_t>(text.size()) <= limit) return std::string(text);
  std::string_view head = Prefix(text, limit);
  const int64_t shown = Newlines(head);
  const int64_t lines = shown + Newlines(text.substr(head.size())) + 1;
  std::string out(head);
  out += fmt::format(
      "\n[truncated — showing ~{} of {} lines ({} chars total). Use Read with offset={} limit=100 "
      "to continue reading.]",
      shown, lines, text.size(), shown);
  if (!map.empty()) {
    out += '\n';
    out += map;
  }
  return out;
}

std::string truncateWithStructMapFirst(std::string_view text, int64_t effective_limit,
                                       int64_t limit, std::string_view map, std::string_view tool,
                                       bool recoverable) {
  const std::string lowered = base::ToLower(tool);
  const bool search = IsSearchTool(lowered);
  const bool read = lowered == "read";
  const auto size = static_cast<int64_t>(text.size());
  if (map.empty() || !(search || (read && size >= 4 * limit))) {
    return truncateStringWithStructMap(text, effective_limit, map);
  }
  const int64_t lines = Newlines(text) + 1;
  std::string out =
      search ? fmt::format("[Search results overview — {} lines, {} bytes. Categorized map shown{}.]\n\n",
                           lines, size, recoverable ? "; use Request_Context to recover full list" : "")
             : fmt::format("[File overview — {} lines, {} bytes. Structure map shown first; use Read "
                           "with offset/limit to view specific sections.]\n\n",
                           lines, size);
  const int64_t room =
      effective_limit - (static_cast<int64_t>(map.size() + out.size()) + kOverviewReserve);
  out += map;
  if (room < kOverviewMinRoom) {
    out += fmt::format(
        "\n[Content too large for preview — {} lines, {} bytes. Use Read with offset/limit to view "
        "sections.]",
        lines, size);
    return out;
  }
  std::string_view preview = Prefix(text, room);
  const int64_t shown = Newlines(preview);
  out += fmt::format("\n\n[Preview — first ~{} of {} lines:]\n", shown, lines);
  out += preview;
  out += fmt::format("\n[... truncated. Use Read with offset={} limit=100 to continue.]", shown);
  return out;
}

void truncateToolResults(History& h, int64_t limit, int tier, ShadowStore* store) {
  const size_t cutoff = recencyCutoff(h.messages(), recencyWindowExchanges(tier));
  h.ForEachResult([&](size_t i, size_t j, const translate::AnthropicContentBlock& b) {
    const std::string id = b.tool_use_id;
    const std::string& name = h.ToolName(id);
    const bool read = isReadTool(name);
    const int64_t effective =
        tier == 3 && !(read && i >= cutoff) ? std::max(limit / 3, kCriticalMinLimit) : limit;
    const auto turn = static_cast<int64_t>(i);
    auto keep = [&](std::string_view original) {
      if (store == nullptr) return;
      store->Store(id, name, original, turn);
      if (read) store->RecordOffload(id, readPath(h, id), kOffloadTruncated, turn);
    };
    auto over = [&](const std::string& text) {
      return static_cast<int64_t>(text.size()) > effective && !HasProcessedMarker(text);
    };

    // A result just over the limit would come out longer with the notes: it
    // stays. An agent resends its history, so a result is cut (and quoted)
    // once and then found; the tag holds everything else the cut reads.
    if (const std::string* text = h.ContentTextRef(i, j)) {
      if (!over(*text)) return;
      translate::ContentMemo& memo = h.Contents();
      const std::string tag = fmt::format("truncate:{}\x1f{}\x1f{}\x1f{}\x1f{}\x1f{}", effective, limit,
                                          store != nullptr, name, id, read ? readPath(h, id) : "");
      // Kept with the string's own entry (the content is the string `text`
      // was read from): found without comparing the text again.
      const std::string* cut_text = memo.DerivedOf(
          b.content, tag, [&](const std::string& t) { return CutText(h, id, name, t, effective, limit, store); });
      if (cut_text == nullptr) return;
      const std::string* quoted =
          memo.DerivedOf(b.content, tag + "\x1fquoted", [&](const std::string&) { return json::Quote(*cut_text); });
      if (quoted->size() >= b.content.text().size()) return;
      keep(*text);
      h.SetContentText(i, j, json::Raw::Trusted(*quoted), *cut_text);
      return;
    }
    // A list of parts: each long text part is cut on its own; the store
    // keeps the texts of all parts together, once.
    std::string full;
    auto parts = rewriteTextParts(b.content, [&](const std::string& part) -> std::optional<std::string> {
      full += part;
      if (!over(part)) return std::nullopt;
      return CutText(h, id, name, part, effective, limit, store);
    });
    if (!parts || parts->text().size() >= b.content.text().size()) return;
    keep(full);
    h.Edit(i, j).content = std::move(*parts);
  });
  h.Flush();
}

}  // namespace vornami::optimize
