// ExtractStructureMap and SectionReadOffsets.
#include "optimize/structure_map.h"

#include <re2/re2.h>

#include <algorithm>
#include <cctype>
#include <memory>

#include <fmt/format.h>

#include "base/text.h"
#include "optimize/helpers.h"
#include "optimize/internal/curator_passes.h"

namespace vornami::optimize {

namespace {

using Lines = std::vector<std::string_view>;

constexpr int kFlatListMaxLines = 200;
constexpr size_t kFlatListBudget = 800;
constexpr size_t kIndexBudget = 1500;
constexpr size_t kDocumentBudget = 2600;
constexpr int kGroupGap = 40;
constexpr size_t kGroupSize = 5;

// ---- file kinds ----

std::string Extension(std::string_view path) {
  for (size_t i = path.size(); i > 0; --i) {
    char c = path[i - 1];
    if (c == '/' || c == '\\') return {};
    if (c == '.') return base::ToLower(path.substr(i - 1));
  }
  return {};
}

bool IsDocument(std::string_view ext) {
  for (std::string_view d : {".html", ".htm", ".md", ".markdown", ".txt"}) {
    if (ext == d) return true;
  }
  return false;
}

// One alternation per extension: a line is a declaration when any pattern
// of its extension matches.
constexpr std::string_view kJSPatterns =
    R"(^export\s+(default\s+)?(function|class|interface|type|const|let|var|enum)\s+|^function\s+\w+|^class\s+\w+|^interface\s+\w+|^const\s+\w+)";

// The bytes a line must start with for `pattern` to match it: those after
// the "^" of its top-level alternatives, when every one starts with "^" and a
// letter no quantifier follows. Empty (every line may match) otherwise.
std::string FirstLetters(std::string_view pattern) {
  std::string letters;
  auto alternative = [&](std::string_view a) {
    if (a.size() < 2 || a[0] != '^' || !std::isalpha(static_cast<unsigned char>(a[1]))) return false;
    if (a.size() > 2 && std::string_view("?*+{").find(a[2]) != std::string_view::npos) return false;
    if (letters.find(a[1]) == std::string::npos) letters += a[1];
    return true;
  };
  int depth = 0;
  bool in_class = false;
  size_t start = 0;
  for (size_t i = 0; i < pattern.size(); ++i) {
    const char c = pattern[i];
    if (c == '\\') {
      ++i;
    } else if (in_class) {
      in_class = c != ']';
    } else if (c == '[') {
      in_class = true;
      if (i + 1 < pattern.size() && pattern[i + 1] == '^') ++i;
      if (i + 1 < pattern.size() && pattern[i + 1] == ']') ++i;
    } else if (c == '(') {
      ++depth;
    } else if (c == ')') {
      if (--depth < 0) return {};
    } else if (c == '|' && depth == 0) {
      if (!alternative(pattern.substr(start, i - start))) return {};
      start = i + 1;
    }
  }
  if (depth != 0 || in_class || !alternative(pattern.substr(start))) return {};
  return letters;
}

struct DeclarationRule {
  std::string_view ext;
  std::unique_ptr<RE2> re;
  // Lines that start otherwise are not matched at all (most lines).
  std::string first_letters;
};

const DeclarationRule* DeclarationPattern(std::string_view ext) {
  static const auto* table = [] {
    auto* t = new std::vector<DeclarationRule>;
    auto add = [&](std::string_view ext, std::string_view pattern) {
      t->push_back({ext, std::make_unique<RE2>(pattern), FirstLetters(pattern)});
    };
    add(".go", R"(^func\s+(\([^)]+\)\s+)?\w+|^type\s+\w+|^var\s+\w+|^const\s+\w+)");
    for (std::string_view js : {".ts", ".js", ".tsx", ".jsx"}) add(js, kJSPatterns);
    add(".py", R"(^def\s+\w+|^class\s+\w+|^async\s+def\s+\w+)");
    add(".rs", R"(^pub\s+(fn|struct|enum|trait|impl|mod|type)\s+|^fn\s+\w+|^struct\s+\w+|^enum\s+\w+|^impl\s+)");
    add(".java",
        R"(^\s*(public|private|protected|static).*\bclass\s+\w+|^\s*(public|private|protected|static)\s+[\w<>\[\]]+\s+\w+\s*\(|^\s*interface\s+\w+)");
    add(".rb", R"(^def\s+\w+|^class\s+\w+|^module\s+\w+)");
    return t;
  }();
  for (const auto& e : *table) {
    if (e.ext == ext) return &e;
  }
  return nullptr;
}

// `s` cut to at most `max` bytes (on a character boundary) and "..." when
// longer than `over`.
std::string Shorten(std::string_view s, size_t over, size_t max) {
  if (s.size() <= over) return std::string(s);
  std::string out(s.substr(0, base::Utf8CutPoint(s, max)));
  out += "...";
  return out;
}

// ---- source code ----

struct structEntry {
  int Line = 0;
  std::string Summary;
};

struct sectionRange {
  std::string Name;
  int StartLine = 0;
  int EndLine = 0;
  int Items = 0;
};

std::vector<structEntry> Declarations(const Lines& lines, const DeclarationRule& rule) {
  std::vector<structEntry> out;
  const std::string_view firsts = rule.first_letters;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (!firsts.empty() &&
        (lines[i].empty() || firsts.find(lines[i].front()) == std::string_view::npos)) {
      continue;
    }
    if (RE2::PartialMatch(lines[i], *rule.re)) {
      out.push_back({static_cast<int>(i) + 1, Shorten(base::TrimSpaceView(lines[i]), 80, 80)});
    }
  }
  return out;
}

std::vector<sectionRange> groupIntoSections(const std::vector<structEntry>& entries, int total_lines) {
  std::vector<sectionRange> groups;
  for (size_t i = 0; i < entries.size(); ++i) {
    const structEntry& e = entries[i];
    if (!groups.empty() && e.Line - entries[i - 1].Line <= kGroupGap &&
        groups.back().Items < static_cast<int>(kGroupSize)) {
      ++groups.back().Items;
      continue;
    }
    if (!groups.empty()) groups.back().EndLine = e.Line - 1;
    groups.push_back({Shorten(e.Summary, 50, 47), e.Line, 0, 1});
  }
  if (!groups.empty()) groups.back().EndLine = total_lines;
  return groups;
}

// Go's %-50s: padded with blanks to 50 characters.
std::string PadRight(std::string_view s, size_t width) {
  size_t runes = 0;
  for (unsigned char c : s) runes += (c & 0xC0) != 0x80;
  std::string out(s);
  if (runes < width) out.append(width - runes, ' ');
  return out;
}

std::string formatSectionIndex(const std::vector<structEntry>& entries, const std::vector<sectionRange>& groups,
                               int total_lines, std::string_view path) {
  std::string out = fmt::format("[Structure: {} items in {} sections ({} lines)]\n\n", entries.size(),
                                groups.size(), total_lines);
  out += "Sections (use Read commands to jump):\n";
  std::string quoted = base::Quote(path);
  for (size_t i = 0; i < groups.size(); ++i) {
    const sectionRange& g = groups[i];
    std::string line = fmt::format("  {} lines {}–{}  → Read(file_path={}, offset={}, limit={})\n",
                                   PadRight(g.Name, 50), g.StartLine, g.EndLine, quoted, g.StartLine - 1,
                                   g.EndLine - g.StartLine + 1);
    if (out.size() + line.size() > kIndexBudget) {
      out += fmt::format("  ... ({} more sections)\n", groups.size() - i);
      break;
    }
    out += line;
  }
  return out;
}

std::string formatFlatList(const std::vector<structEntry>& entries) {
  std::string out = fmt::format("[Structure: {} items]\n", entries.size());
  for (size_t i = 0; i < entries.size(); ++i) {
    std::string line = fmt::format("L{}: {}\n", entries[i].Line, entries[i].Summary);
    if (out.size() + line.size() > kFlatListBudget) {
      out += fmt::format("... ({} more)\n", entries.size() - i);
      break;
    }
    out += line;
  }
  return out;
}

// ---- documents ----

struct heading {
  int Level = 0;
  std::string Text;
  int Line = 0;
};

struct contentSection {
  int start = 0;
  int end = 0;
  int level = 0;
  std::string label;
  std::vector<contentSection> children;
};

std::string normalizeHeadingText(std::string_view text) {
  return Shorten(collapseWhitespace(text), 70, 67);
}

std::vector<heading> markdownHeadings(const Lines& lines) {
  static const RE2 re(R"(^(#{1,6})\s+(.*)$)");
  std::vector<heading> out;
  bool fenced = false;
  for (size_t i = 0; i < lines.size(); ++i) {
    std::string_view t = base::TrimSpaceView(lines[i]);
    if (t.starts_with("```") || t.starts_with("~~~")) {
      fenced = !fenced;
      continue;
    }
    if (fenced || !lines[i].starts_with('#')) continue;
    std::string hashes, text;
    if (!RE2::FullMatch(lines[i], re, &hashes, &text)) continue;
    std::string_view body = base::TrimSpaceView(text);
    size_t keep = body.find_last_not_of("# \t");
    body = keep == std::string_view::npos ? std::string_view() : body.substr(0, keep + 1);
    std::string normalized = normalizeHeadingText(body);
    if (normalized.empty()) continue;
    out.push_back({static_cast<int>(hashes.size()), std::move(normalized), static_cast<int>(i) + 1});
  }
  return out;
}

// ---- HTML headings ----
//
// A tokenizer walk, not a tree: a tree builder checks element scopes against
// every open element, which a page of unclosed elements turns quadratic
// (100,000 nested divs took tens of seconds through the parse tree). Only
// what tells text from tags is recognised: comments, declarations, tags with
// quoted attribute values, and the raw-text bodies of script, style and the
// like, in which tags are not tags.

bool IsAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsHTMLSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

char AsciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool IsRawTextElement(std::string_view name) {
  for (std::string_view r : {"script", "style", "textarea", "title", "xmp", "iframe", "noembed", "noframes",
                             "noscript", "plaintext"}) {
    if (name == r) return true;
  }
  return false;
}

class HTMLHeadingScanner {
 public:
  explicit HTMLHeadingScanner(std::string_view s) : s_(s) {}

  std::vector<heading> Run() {
    while (pos_ < s_.size()) {
      size_t lt = s_.find('<', pos_);
      if (lt == std::string_view::npos) {
        Text(s_.size());
        break;
      }
      if (lt > pos_) Text(lt);
      Markup();
    }
    return std::move(out_);
  }

 private:
  // Moves to `to`, counting the line feeds passed.
  void Advance(size_t to) {
    line_ += static_cast<int>(std::count(s_.begin() + static_cast<std::ptrdiff_t>(pos_),
                                         s_.begin() + static_cast<std::ptrdiff_t>(to), '\n'));
    pos_ = to;
  }

  void Text(size_t end) {
    if (level_ > 0) text_.append(s_.substr(pos_, end - pos_));
    Advance(end);
  }

  // Skips to just after `closer` (or to the end).
  void SkipPast(std::string_view closer, size_t from) {
    size_t at = s_.find(closer, from);
    Advance(at == std::string_view::npos ? s_.size() : at + closer.size());
  }

  void Markup() {
    size_t p = pos_ + 1;
    if (s_.substr(pos_, 4) == "<!--") return SkipPast("-->", pos_ + 4);
    if (p < s_.size() && (s_[p] == '!' || s_[p] == '?')) return SkipPast(">", p);
    bool end_tag = p < s_.size() && s_[p] == '/';
    if (end_tag) ++p;
    if (p >= s_.size() || !IsAsciiLetter(s_[p])) {
      if (end_tag && p < s_.size()) return SkipPast(">", p);  // "</ x>" is a bogus comment
      Text(pos_ + 1);                                         // a lone "<" is text
      return;
    }
    std::string name;
    while (p < s_.size() && !IsHTMLSpace(s_[p]) && s_[p] != '/' && s_[p] != '>') name.push_back(AsciiLower(s_[p++]));
    p = SkipAttributes(p);
    Advance(p);
    if (end_tag) {
      EndTag(name);
    } else {
      StartTag(name);
    }
  }

  // Position after the tag's closing ">", stepping over quoted values.
  size_t SkipAttributes(size_t p) const {
    while (p < s_.size()) {
      char c = s_[p];
      if (c == '>') return p + 1;
      if (c == '"' || c == '\'') {
        size_t close = s_.find(c, p + 1);
        if (close == std::string_view::npos) return s_.size();
        p = close + 1;
        continue;
      }
      ++p;
    }
    return p;
  }

  static int HeadingTag(std::string_view name) {
    if (name.size() == 2 && name[0] == 'h' && name[1] >= '1' && name[1] <= '6') return name[1] - '0';
    return 0;
  }

  void StartTag(const std::string& name) {
    if (int level = HeadingTag(name); level > 0) {
      level_ = level;
      start_line_ = line_;
      text_.clear();
      return;
    }
    if (!IsRawTextElement(name)) return;
    if (name == "plaintext") return Advance(s_.size());
    // The body runs to "</name" followed by a blank, "/" or ">".
    for (size_t at = s_.find("</", pos_); at != std::string_view::npos; at = s_.find("</", at + 2)) {
      size_t after = at + 2 + name.size();
      if (after > s_.size()) break;
      bool same = true;
      for (size_t k = 0; k < name.size(); ++k) same = same && AsciiLower(s_[at + 2 + k]) == name[k];
      if (same && (after == s_.size() || IsHTMLSpace(s_[after]) || s_[after] == '/' || s_[after] == '>')) {
        // Script and style bodies never hold headings; the text of a title
        // or textarea inside a heading counts like any text.
        if (name == "script" || name == "style") {
          Advance(at);
        } else {
          Text(at);
        }
        return;
      }
    }
    Advance(s_.size());
  }

  void EndTag(std::string_view name) {
    if (level_ == 0 || HeadingTag(name) != level_) return;
    std::string text = normalizeHeadingText(text_);
    if (!text.empty()) out_.push_back({level_, std::move(text), start_line_});
    level_ = 0;
    text_.clear();
  }

  std::string_view s_;
  size_t pos_ = 0;
  int line_ = 1;
  int level_ = 0;  // level of the heading being read, 0 outside one
  int start_line_ = 0;
  std::string text_;
  std::vector<heading> out_;
};

std::vector<heading> htmlHeadings(std::string_view content) { return HTMLHeadingScanner(content).Run(); }

int EffectiveLevel(int level) { return level <= 2 ? 1 : level; }

std::vector<contentSection> contentSections(const std::vector<heading>& headings, int total_lines) {
  if (headings.empty()) return {};
  // Section ends: the line before the next heading whose effective level is
  // not deeper, found with one stack of still-open headings.
  std::vector<int> ends(headings.size(), total_lines);
  std::vector<size_t> open;
  for (size_t i = 0; i < headings.size(); ++i) {
    int level = EffectiveLevel(headings[i].Level);
    while (!open.empty() && EffectiveLevel(headings[open.back()].Level) >= level) {
      // Headings on one line (a minified page) still cover their own line.
      ends[open.back()] = std::max(headings[i].Line - 1, headings[open.back()].Line);
      open.pop_back();
    }
    open.push_back(i);
  }

  // The tree, built with a stack of paths from the top-level list.
  std::vector<contentSection> top;
  if (headings.front().Line > 1) top.push_back({1, headings.front().Line - 1, 0, "(document head)", {}});
  std::vector<contentSection*> stack;
  std::vector<int> stack_levels;
  for (size_t i = 0; i < headings.size(); ++i) {
    int level = EffectiveLevel(headings[i].Level);
    contentSection s{headings[i].Line, ends[i], headings[i].Level, headings[i].Text, {}};
    while (!stack.empty() && stack_levels.back() >= level) {
      stack.pop_back();
      stack_levels.pop_back();
    }
    std::vector<contentSection>& siblings = stack.empty() ? top : stack.back()->children;
    siblings.push_back(std::move(s));
    // Only the newest child of each open section can gain children, so the
    // pointers on the stack stay valid: pushing onto a list invalidates
    // nothing below its own (just popped) entries.
    stack.push_back(&siblings.back());
    stack_levels.push_back(level);
  }
  return top;
}

size_t countSections(const std::vector<contentSection>& sections) {
  size_t n = 0;
  std::vector<const std::vector<contentSection>*> todo{&sections};
  while (!todo.empty()) {
    const auto* list = todo.back();
    todo.pop_back();
    n += list->size();
    for (const auto& s : *list) todo.push_back(&s.children);
  }
  return n;
}

void renderSectionsAtDepth(const std::vector<contentSection>& sections, int depth, std::string& out,
                           size_t* written) {
  for (const contentSection& s : sections) {
    std::string line;
    if (depth == 0) {
      line = fmt::format("  L{}–{}  {}  → Read(offset={}, limit={})\n", s.start, s.end, s.label, s.start - 1,
                         s.end - s.start + 1);
    } else {
      line = fmt::format("  L{}–{}  {}{} {}\n", s.start, s.end, std::string(static_cast<size_t>(depth) * 2, ' '),
                         std::string(static_cast<size_t>(std::min(s.level, 6)), '#'), s.label);
    }
    if (out.size() + line.size() > kDocumentBudget) return;  // ends this list; the parent goes on
    out += line;
    ++*written;
    renderSectionsAtDepth(s.children, depth + 1, out, written);
  }
}

std::string formatContentSections(const std::vector<contentSection>& sections, int total_lines,
                                  std::string_view path) {
  size_t total = countSections(sections);
  std::string out = fmt::format("[Structure of {} — {} lines, {} sections]\n", path, total_lines, total);
  out += "Path stated once; jump with Read(offset,limit) or request a section by its heading text.\n";
  size_t written = 0;
  renderSectionsAtDepth(sections, 0, out, &written);
  if (written < total) {
    out += fmt::format("  … ({} more sections — request one by its heading text)\n", total - written);
  }
  return out;
}

std::vector<contentSection> DocumentSections(std::string_view content, std::string_view ext, int total_lines,
                                             const Lines& lines) {
  bool html = ext == ".html" || ext == ".htm";
  return contentSections(html ? htmlHeadings(content) : markdownHeadings(lines), total_lines);
}

}  // namespace

std::string ExtractStructureMap(std::string_view content, std::string_view path) {
  std::string ext = Extension(path);
  if (ext.empty()) return {};
  Lines lines = splitLines(content);
  int total_lines = static_cast<int>(lines.size());
  if (IsDocument(ext)) {
    auto sections = DocumentSections(content, ext, total_lines, lines);
    if (sections.empty()) return {};
    return formatContentSections(sections, total_lines, path);
  }
  const DeclarationRule* rule = DeclarationPattern(ext);
  if (rule == nullptr) return {};
  std::vector<structEntry> entries = Declarations(lines, *rule);
  if (entries.empty()) return {};
  if (total_lines > kFlatListMaxLines) {
    return formatSectionIndex(entries, groupIntoSections(entries, total_lines), total_lines, path);
  }
  return formatFlatList(entries);
}

std::vector<SectionRead> SectionReadOffsets(std::string_view content, std::string_view path) {
  std::string ext = Extension(path);
  if (ext.empty()) return {};
  Lines lines = splitLines(content);
  int total_lines = static_cast<int>(lines.size());
  std::vector<SectionRead> out;
  if (IsDocument(ext)) {
    for (const contentSection& s : DocumentSections(content, ext, total_lines, lines)) {
      out.push_back({s.start - 1, s.end - s.start + 1});
    }
    return out;
  }
  const DeclarationRule* rule = DeclarationPattern(ext);
  if (rule == nullptr || total_lines <= kFlatListMaxLines) return out;
  std::vector<structEntry> entries = Declarations(lines, *rule);
  for (const sectionRange& g : groupIntoSections(entries, total_lines)) {
    out.push_back({g.StartLine - 1, g.EndLine - g.StartLine + 1});
  }
  return out;
}

}  // namespace vornami::optimize
