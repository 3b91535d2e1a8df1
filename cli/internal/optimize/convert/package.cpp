/*
 * Turns entries of a ZIP package into part names, relationship lists and part numbers.
 * ReadRelationships streams a .rels part through StreamXml into RelsHandler, which resolves each
 * target against the folder of the source part, so its links carry full part names that can be
 * compared directly with ZIP entry names. RelsSource gives the source name that ReadRelationships
 * expects.
 */
#include "optimize/convert/internal/package.h"

#include <charconv>

#include "optimize/convert/internal/xml.h"

namespace vornami::convert {

namespace {

class RelsHandler : public XmlHandler {
 public:
  // dir is the folder of the source part, not the _rels folder the links are read from; relative
  // targets start there.
  explicit RelsHandler(std::string dir) : dir_(std::move(dir)) {}
  void Start(std::string_view, std::string_view local, const char** attrs) override {
    if (local != "Relationship") return;
    const char* id = FindAttr(attrs, "Id");
    const char* type = FindAttr(attrs, "Type");
    const char* target = FindAttr(attrs, "Target");
    const char* mode = FindAttr(attrs, "TargetMode");
    // A link needs a type and a target; a missing Id is tolerated and stored as an empty string.
    if (type == nullptr || target == nullptr) return;
    if (mode != nullptr && std::string_view(mode) == "External") return;
    auto name = ResolvePartName(dir_, target);
    if (!name) return;
    links_.push_back({.Id = id != nullptr ? id : "", .Type = type, .Target = std::move(*name)});
  }
  void End(std::string_view, std::string_view) override {}
  void Text(std::string_view) override {}
  // Moves the list out, so call it once, after parsing.
  std::vector<Relationship> Take() { return std::move(links_); }

 private:
  std::string dir_;
  std::vector<Relationship> links_;
};

}  // namespace

// Joins dir and target segment by segment: "ppt/slides" with "../notesSlides/notesSlide1.xml"
// drops "slides" and gives "ppt/notesSlides/notesSlide1.xml". Returns nullopt when ".." climbs
// above the root or nothing remains.
std::optional<std::string> ResolvePartName(std::string_view dir, std::string_view target) {
  std::vector<std::string_view> parts;
  auto push = [&](std::string_view path) {
    size_t start = 0;
    while (start <= path.size()) {
      size_t end = path.find('/', start);
      if (end == std::string_view::npos) end = path.size();
      std::string_view part = path.substr(start, end - start);
      start = end + 1;
      if (part.empty() || part == ".") continue;
      if (part == "..") {
        if (parts.empty()) return false;
        parts.pop_back();
        continue;
      }
      parts.push_back(part);
    }
    return true;
  };
  if (target.empty()) return std::nullopt;
  // A target with a leading slash counts from the package root, so dir is left out.
  if (target[0] != '/' && !push(dir)) return std::nullopt;
  if (!push(target)) return std::nullopt;
  std::string out;
  for (auto p : parts) {
    if (!out.empty()) out += '/';
    out.append(p);
  }
  if (out.empty()) return std::nullopt;
  return out;
}

// Maps "ppt/slides/_rels/slide1.xml.rels" to "ppt/slides/slide1.xml". The root "_rels/.rels" has
// no slash before "_rels" and yields nullopt.
std::optional<std::string> RelsSource(std::string_view name) {
  constexpr std::string_view kRels = "/_rels/", kSuffix = ".rels";
  size_t at = name.rfind(kRels);
  if (at == std::string_view::npos || !name.ends_with(kSuffix)) return std::nullopt;
  const size_t file = at + kRels.size();
  if (name.size() < file + kSuffix.size()) return std::nullopt;
  std::string src(name.substr(0, at));
  src += '/';
  src.append(name.substr(file, name.size() - file - kSuffix.size()));
  return src;
}

base::Status StreamXml(ZipReader& zip, XmlHandler& handler) {
  XmlStream xml(handler);
  auto st = zip.Read([&](std::string_view chunk) { return xml.Feed(chunk); });
  if (!st) return st;
  // Reached only when every chunk was read and accepted; Finish then has the last word on the
  // document.
  return xml.Finish();
}

base::Result<std::vector<Relationship>> ReadRelationships(ZipReader& zip, std::string_view source) {
  size_t slash = source.rfind('/');
  RelsHandler handler(std::string(slash == std::string_view::npos ? "" : source.substr(0, slash)));
  // Links read before a fault still count.
  if (auto st = StreamXml(zip, handler); !st && zip.CapExceeded()) return std::unexpected(st.error());
  return handler.Take();
}

std::optional<int64_t> PartNumber(std::string_view name, std::string_view prefix) {
  if (!name.starts_with(prefix) || !name.ends_with(".xml") || name.size() < prefix.size() + 4) {
    return std::nullopt;
  }
  std::string_view digits = name.substr(prefix.size(), name.size() - prefix.size() - 4);
  int64_t n = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  // The whole middle must be one number: "slide12.xml" gives 12, while "slide.xml", "slide1a.xml"
  // or a value beyond int64_t gives nullopt.
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return n;
}

}  // namespace vornami::convert
