// HTML to Markdown: gumbo builds the tree, a small writer of our own walks it.
#include <gumbo.h>
#include <re2/re2.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/text.h"
#include "optimize/convert/convert.h"

namespace vornami::convert {

namespace {

// Gumbo's tree builder scans its stack of open elements for many tokens, so
// its cost grows with the input size times the nesting depth (100,000
// unclosed divs take half a minute); and before each new piece of content it
// clones every formatting element (b, i, a, ...) that a block closed before
// its own end tag came, so a few stray formatting tags multiply the tree (500
// of them and 1,000 paragraphs make 600,000 nodes). Pages beyond these bounds
// are not parsed.
constexpr size_t kMaxHTMLBytes = 4 << 20;
constexpr int kMaxNesting = 512;
// Stack entries the parser may scan, per byte of the page plus a fixed
// allowance; real pages need one or two.
constexpr uint64_t kScanPerByte = 64;
constexpr uint64_t kScanAllowance = 1 << 20;
// Formatting elements the parser may re-open: one per 16 bytes of the page
// plus a fixed allowance (each costs a node and microseconds); real pages
// need a handful.
constexpr uint64_t kBytesPerClone = 16;
constexpr uint64_t kCloneAllowance = 1 << 16;
// The walk below recurses once per element; gumbo's tree is deeper than the
// estimate by the elements it adds itself (a table's body, row and cell),
// never this deep.
constexpr int kMaxWalkDepth = 2048;

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

std::string Lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// ---------------------------------------------------------------------------
// Shape estimate: one linear pass over the tags, before gumbo sees them.

bool OneOf(std::string_view name, std::initializer_list<std::string_view> names) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// Elements that never hold children.
bool IsVoid(std::string_view n) {
  return OneOf(n, {"area", "base", "br", "col", "embed", "hr", "img", "input", "link", "meta",
                   "param", "source", "track", "wbr", "keygen", "basefont", "bgsound", "frame",
                   "image", "isindex"});
}

// Elements that never pile up: a new one closes the last, or the parser
// keeps one of them only.
bool NeverPilesUp(std::string_view n) {
  return OneOf(n, {"option", "optgroup", "colgroup", "rb", "rt", "rtc", "rp", "html", "head",
                   "body"});
}

// Starts of blocks that close an open paragraph.
bool ClosesParagraph(std::string_view n) {
  return OneOf(n, {"address", "article", "aside", "blockquote", "center", "details", "dialog", "dir",
                   "div", "dl", "fieldset", "figcaption", "figure", "footer", "header", "hgroup",
                   "main", "menu", "nav", "ol", "p", "section", "summary", "ul", "h1", "h2", "h3",
                   "h4", "h5", "h6", "pre", "listing", "form", "hr", "xmp", "table"});
}

// Elements whose content is text up to their own end tag.
bool IsRawText(std::string_view n) {
  return OneOf(n, {"script", "style", "textarea", "title", "xmp", "iframe", "noembed", "noframes",
                   "plaintext"});
}

// Elements the parser re-opens in every block that follows until their own
// end tag comes.
bool IsFormatting(std::string_view n) {
  return OneOf(n, {"a", "b", "big", "code", "em", "font", "i", "nobr", "s", "small", "strike",
                   "strong", "tt", "u"});
}

// Elements that fence off the formatting opened outside them while they are
// open: a table cell does not re-open the bold text around its table.
bool IsFence(std::string_view n) {
  return OneOf(n, {"td", "th", "caption", "applet", "object", "marquee", "template"});
}

bool IsTablePart(std::string_view n) {
  return OneOf(n, {"td", "th", "tr", "tbody", "thead", "tfoot", "caption"});
}

// Where the search for an open paragraph, list item or definition stops.
enum Scope { kButtonScope, kListScope, kDefinitionScope, kScopes };
bool IsBoundary(Scope scope, std::string_view n) {
  switch (scope) {
    case kButtonScope:
      return OneOf(n, {"applet", "caption", "html", "table", "td", "th", "marquee", "object",
                       "template", "button"});
    case kListScope:
      return OneOf(n, {"ol", "ul", "table", "td", "th", "template"});
    default:
      return OneOf(n, {"dl", "table", "td", "th", "template"});
  }
}

// What parsing the page would cost the parser, modelled the way it keeps its
// elements: an end tag closes the innermost open element of its name and
// everything opened inside it; a new paragraph, list item, block or table
// part closes the open paragraph, item, cell or row it ends; "/>" closes
// only inside SVG and MathML. A formatting element stays on the list of
// active formatting elements until its own end tag or until the cell (or
// other fence) it was opened in closes, at most three alike (same name and
// attributes); when a block closed it, the next text or inline tag opens a
// clone of it and of every closed one after it.
struct HtmlShape {
  int max_depth = 0;
  uint64_t scans = 0;   // stack and list entries scanned
  uint64_t clones = 0;  // formatting elements re-opened
  bool too_much_formatting = false;
};

// Why the page is beyond the bounds above; empty when it is within.
std::string Refusal(const HtmlShape& s, size_t bytes) {
  if (s.max_depth > kMaxNesting) {
    return fmt::format("html: elements nest deeper than {} levels", kMaxNesting);
  }
  if (s.too_much_formatting || s.clones > bytes / kBytesPerClone + kCloneAllowance ||
      s.scans > kScanPerByte * bytes + kScanAllowance) {
    return "html: page too tangled to parse safely (unclosed formatting or deep nesting)";
  }
  return "";
}

class HtmlShapeMeter {
 public:
  static constexpr size_t kMaxFormatting = 2048;

  // Stops as soon as the page turns out beyond the bounds.
  HtmlShape Measure(std::string_view html) {
    size_t i = 0;
    while (i < html.size()) {
      const size_t lt = html.find('<', i);
      if (lt != i) {  // a text run
        Step();
        Reconstruct();
      }
      if (lt == std::string_view::npos) break;
      i = lt;
      if (html.substr(i, 4) == "<!--") {
        size_t end = html.find("-->", i + 4);
        if (end == std::string_view::npos) break;
        i = end + 3;
        continue;
      }
      if (i + 1 < html.size() && (html[i + 1] == '!' || html[i + 1] == '?')) {
        size_t end = html.find('>', i + 1);
        if (end == std::string_view::npos) break;
        i = end + 1;
        continue;
      }
      const bool close = i + 1 < html.size() && html[i + 1] == '/';
      const size_t j = i + 1 + (close ? 1 : 0);
      size_t name_end = j;
      while (name_end < html.size() && std::isalnum(static_cast<unsigned char>(html[name_end]))) {
        ++name_end;
      }
      if (name_end == j || !std::isalpha(static_cast<unsigned char>(html[j]))) {
        i = j;
        continue;
      }
      std::string name = Lower(html.substr(j, std::min<size_t>(name_end - j, 32)));
      const size_t gt = html.find('>', name_end);
      if (gt == std::string_view::npos) break;
      const bool self_closing = html[gt - 1] == '/';
      const std::string_view attrs = base::TrimSpaceView(html.substr(name_end, gt - name_end));
      i = gt + 1;
      Step();
      if (close) {
        EndTag(name);
        continue;
      }
      if (IsRawText(name) && !self_closing) {
        // Skip to the element's own end tag.
        size_t k = i;
        for (;;) {
          k = html.find("</", k);
          if (k == std::string_view::npos) return shape_;
          if (Lower(html.substr(k + 2, name.size())) == name) break;
          k += 2;
        }
        i = k;
        continue;
      }
      StartTag(std::move(name), attrs, self_closing);
      if (!Refusal(shape_, html.size()).empty()) return shape_;
    }
    return shape_;
  }

 private:
  static constexpr size_t kNone = SIZE_MAX;

  struct Open {
    std::string name;
    int64_t formatting = -1;  // the id of its entry on the formatting list
    bool fence = false;       // it opened a formatting list of its own
  };
  struct Formatting {
    int64_t id = 0;
    std::string name;
    std::string attrs;
    bool open = true;  // on the stack
  };

  void Step() { shape_.scans += stack_.size() + 1; }

  // Opens a clone of every closed entry at the end of the current list.
  void Reconstruct() {
    auto& list = fences_.back();
    size_t k = list.size();
    while (k > 0 && !list[k - 1].open) --k;
    for (; k < list.size(); ++k) {
      list[k].open = true;
      ++shape_.clones;
      Push(list[k].name, list[k].id, false);
    }
  }

  // Stack index of the innermost open element of that name; kNone if none.
  size_t Innermost(std::string_view name) const {
    auto it = where_.find(name);
    return it == where_.end() || it->second.empty() ? kNone : it->second.back();
  }

  void Push(std::string name, int64_t formatting, bool fence) {
    const size_t at = stack_.size();
    for (int sc = 0; sc < kScopes; ++sc) {
      if (IsBoundary(static_cast<Scope>(sc), name)) bounds_[sc].push_back(at);
    }
    if (fence) fences_.emplace_back();
    auto it = where_.find(name);
    if (it == where_.end()) it = where_.emplace(name, std::vector<size_t>()).first;
    it->second.push_back(at);
    stack_.push_back({std::move(name), formatting, fence});
    shape_.max_depth = std::max(shape_.max_depth, static_cast<int>(stack_.size()));
  }

  // Pops the elements from stack index k up.
  void PopTo(size_t k) {
    while (stack_.size() > k) {
      Open& top = stack_.back();
      const size_t at = stack_.size() - 1;
      for (auto& b : bounds_) {
        if (!b.empty() && b.back() == at) b.pop_back();
      }
      where_.find(top.name)->second.pop_back();
      if (top.fence) {
        fences_.pop_back();
      } else if (top.formatting >= 0) {
        auto& list = fences_.back();
        shape_.scans += list.size();
        for (auto& f : list) {
          if (f.id == top.formatting) f.open = false;
        }
      }
      stack_.pop_back();
    }
    if (stack_.size() <= foreign_from_) foreign_from_ = kNone;
  }

  // Pops the innermost open `target` (or `also`) when it lies above the
  // scope's innermost boundary.
  void CloseInScope(std::string_view target, Scope scope, std::string_view also = {}) {
    size_t at = Innermost(target);
    if (!also.empty()) {
      const size_t other = Innermost(also);
      if (other != kNone && (at == kNone || other > at)) at = other;
    }
    if (at == kNone) return;
    if (!bounds_[scope].empty() && bounds_[scope].back() > at) return;
    PopTo(at);
  }

  // Pops `name` when it is open inside the innermost table.
  void CloseInTable(std::string_view name) {
    const size_t at = Innermost(name), table = Innermost("table");
    if (at != kNone && table != kNone && at > table) PopTo(at);
  }

  void StartTag(std::string name, std::string_view attrs, bool self_closing) {
    if (IsTablePart(name)) {
      // Table parts outside a table are ignored by the parser; inside one a
      // new part ends the open cell, row or section it follows.
      if (Innermost("table") == kNone) return;
      CloseInTable("td");
      CloseInTable("th");
      if (name != "td" && name != "th") CloseInTable("tr");
      if (name != "td" && name != "th" && name != "tr") {
        for (std::string_view part : {"tbody", "thead", "tfoot", "caption"}) CloseInTable(part);
      }
    }
    const bool block = ClosesParagraph(name);
    if (block) CloseInScope("p", kButtonScope);
    if (name == "li") CloseInScope("li", kListScope);
    if (name == "dd" || name == "dt") CloseInScope("dd", kDefinitionScope, "dt");
    if (!block && !IsTablePart(name)) Reconstruct();
    if (IsVoid(name) || NeverPilesUp(name)) return;
    if (self_closing && foreign_from_ != kNone) return;
    int64_t formatting = -1;
    if (IsFormatting(name)) formatting = AddFormatting(name, attrs);
    if ((name == "svg" || name == "math") && foreign_from_ == kNone) foreign_from_ = stack_.size();
    const bool fence = IsFence(name);
    Push(std::move(name), formatting, fence);
  }

  void EndTag(const std::string& name) {
    if (IsFormatting(name)) {
      auto& list = fences_.back();
      shape_.scans += list.size();
      for (size_t k = list.size(); k-- > 0;) {
        if (list[k].name == name) {
          list.erase(list.begin() + static_cast<std::ptrdiff_t>(k));
          break;
        }
      }
    }
    if (const size_t at = Innermost(name); at != kNone) PopTo(at);
  }

  int64_t AddFormatting(const std::string& name, std::string_view attrs) {
    auto& list = fences_.back();
    shape_.scans += list.size();
    size_t alike = 0, first = 0;
    for (size_t k = list.size(); k-- > 0;) {
      if (list[k].name == name && list[k].attrs == attrs) {
        ++alike;
        first = k;
      }
    }
    if (alike >= 3) list.erase(list.begin() + static_cast<std::ptrdiff_t>(first));
    list.push_back({next_id_, name, std::string(attrs), true});
    if (list.size() > kMaxFormatting) shape_.too_much_formatting = true;
    return next_id_++;
  }

  HtmlShape shape_;
  std::vector<Open> stack_;
  std::map<std::string, std::vector<size_t>, std::less<>> where_;  // name -> stack indexes
  std::vector<size_t> bounds_[kScopes];                           // stack indexes of boundaries
  std::vector<std::vector<Formatting>> fences_ = std::vector<std::vector<Formatting>>(1);
  int64_t next_id_ = 0;
  size_t foreign_from_ = kNone;  // stack size at which an svg or math element opened
};

// ---------------------------------------------------------------------------
// The Markdown writer.

const char* Attr(const GumboNode* n, const char* name) {
  const GumboAttribute* a = gumbo_get_attribute(&n->v.element.attributes, name);
  return a != nullptr ? a->value : nullptr;
}

bool Skipped(GumboTag t) {
  switch (t) {
    case GUMBO_TAG_HEAD: case GUMBO_TAG_SCRIPT: case GUMBO_TAG_STYLE: case GUMBO_TAG_NOSCRIPT:
    case GUMBO_TAG_TEMPLATE: case GUMBO_TAG_IFRAME: case GUMBO_TAG_OBJECT: case GUMBO_TAG_EMBED:
    case GUMBO_TAG_CANVAS: case GUMBO_TAG_SVG: case GUMBO_TAG_MATH: case GUMBO_TAG_NAV:
    case GUMBO_TAG_FOOTER: case GUMBO_TAG_HEADER: case GUMBO_TAG_ASIDE: case GUMBO_TAG_SELECT:
    case GUMBO_TAG_INPUT: case GUMBO_TAG_TEXTAREA: case GUMBO_TAG_BUTTON: case GUMBO_TAG_TITLE:
    case GUMBO_TAG_AUDIO: case GUMBO_TAG_VIDEO: case GUMBO_TAG_MAP: case GUMBO_TAG_DATALIST:
      return true;
    default:
      return false;
  }
}

// Blocks separated by a blank line (2) or a line break (1); 0 for inline.
int BlockBreak(GumboTag t) {
  switch (t) {
    case GUMBO_TAG_P: case GUMBO_TAG_BLOCKQUOTE: case GUMBO_TAG_PRE: case GUMBO_TAG_TABLE:
    case GUMBO_TAG_HR: case GUMBO_TAG_H1: case GUMBO_TAG_H2: case GUMBO_TAG_H3: case GUMBO_TAG_H4:
    case GUMBO_TAG_H5: case GUMBO_TAG_H6: case GUMBO_TAG_FIGURE: case GUMBO_TAG_DL:
    case GUMBO_TAG_DETAILS: case GUMBO_TAG_FIELDSET:
      return 2;
    case GUMBO_TAG_DIV: case GUMBO_TAG_SECTION: case GUMBO_TAG_ARTICLE: case GUMBO_TAG_MAIN:
    case GUMBO_TAG_ADDRESS: case GUMBO_TAG_FIGCAPTION: case GUMBO_TAG_SUMMARY: case GUMBO_TAG_DT:
    case GUMBO_TAG_DD: case GUMBO_TAG_LEGEND: case GUMBO_TAG_CENTER: case GUMBO_TAG_FORM:
    case GUMBO_TAG_HGROUP: case GUMBO_TAG_BODY: case GUMBO_TAG_HTML: case GUMBO_TAG_CAPTION:
    case GUMBO_TAG_TR: case GUMBO_TAG_LI: case GUMBO_TAG_MENU: case GUMBO_TAG_DIR:
    case GUMBO_TAG_LISTING: case GUMBO_TAG_XMP: case GUMBO_TAG_PLAINTEXT:
      return 1;
    default:
      return 0;
  }
}

bool IsWordChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || (c & 0x80) != 0; }

// One word of text with the characters Markdown would read as syntax
// escaped. An underscore inside a word (snake_case) cannot start emphasis.
std::string EscapeWord(std::string_view w, bool line_start) {
  std::string out;
  out.reserve(w.size() + 4);
  if (line_start && !w.empty()) {
    const char c = w[0];
    const bool repeated = w.find_first_not_of(c) == std::string_view::npos;
    size_t digits = 0;
    while (digits < w.size() && std::isdigit(static_cast<unsigned char>(w[digits]))) ++digits;
    if (c == '>' || ((c == '#' || c == '-' || c == '+' || c == '=') && repeated)) {
      out += '\\';
    } else if (digits > 0 && digits + 1 == w.size() && (w[digits] == '.' || w[digits] == ')')) {
      out.append(w.substr(0, digits));
      out += '\\';
      out += w[digits];
      return out;
    }
  }
  for (size_t i = 0; i < w.size(); ++i) {
    const char c = w[i];
    if (c == '\\' || c == '*' || c == '`') {
      out += '\\';
    } else if (c == '_') {
      const bool inner = i > 0 && i + 1 < w.size() && IsWordChar(w[i - 1]) && IsWordChar(w[i + 1]);
      if (!inner) out += '\\';
    }
    out += c;
  }
  return out;
}

class MarkdownWriter {
 public:
  void Document(const GumboNode* root) { Node(root, 0); }
  std::string Take() { return std::move(out_); }

 private:
  // A container's share of every line: a list item's marker on its first
  // line and its indentation after, or a quote's "> ".
  struct Segment {
    std::string cont;
    std::string marker;
  };
  // Inline content collected apart (link text, a heading, a table cell),
  // where block breaks become blanks.
  struct Capture {
    std::string text;
    bool lead_space = false;
    bool outer_space = false;
  };

  // --- output primitives ---

  // Writes `s` as the next piece of the current line (text escaped word by
  // word when `escape`), after pending breaks and a pending blank.
  void Put(std::string_view s, bool escape) {
    if (s.empty()) return;
    if (!captures_.empty()) {
      Capture& c = captures_.back();
      if (space_) {
        if (c.text.empty()) {
          c.lead_space = true;
        } else {
          c.text += ' ';
        }
        space_ = false;
      }
      c.text += escape ? EscapeWord(s, false) : std::string(s);
      return;
    }
    const bool line_start = FlushBreaks();
    if (line_start) {
      WritePrefix(false);
    } else if (space_) {
      out_ += ' ';
    }
    space_ = false;
    newlines_ = 0;
    if (escape) {
      out_ += EscapeWord(s, line_start);
    } else {
      out_.append(s);
    }
  }

  // Writes the line feeds asked for since the last text, counting those
  // already written (a block that opens right after another's end adds no
  // second blank line); true when the next text starts a line.
  bool FlushBreaks() {
    if (!out_.empty()) {
      while (newlines_ < breaks_) {
        if (newlines_ > 0) WritePrefix(true);
        out_ += '\n';
        ++newlines_;
      }
    }
    breaks_ = 0;
    return out_.empty() || newlines_ > 0;
  }

  void WritePrefix(bool blank_line) {
    size_t start = out_.size();
    for (auto& seg : prefix_) {
      if (!blank_line && !seg.marker.empty()) {
        out_ += seg.marker;
        seg.marker.clear();
      } else {
        out_ += seg.cont;
      }
    }
    if (blank_line) {
      while (out_.size() > start && out_.back() == ' ') out_.pop_back();
    }
  }

  // One line written as it is (a code block's line, a table row).
  void RawLine(std::string_view s) {
    if (!FlushBreaks()) out_ += '\n';
    WritePrefix(s.empty());
    out_.append(s);
    newlines_ = 0;
    space_ = false;
  }

  void Break(int lines) {
    if (!captures_.empty()) {
      space_ = true;
      return;
    }
    breaks_ = std::max(breaks_, lines);
    space_ = false;
  }

  void Space() { space_ = true; }

  void BeginCapture() {
    captures_.push_back({.outer_space = space_});
    space_ = false;
  }

  // The collected text; its edge blanks go around it into the outer flow.
  struct Captured {
    std::string text;
    bool lead = false, trail = false;
  };
  Captured EndCapture() {
    Capture c = std::move(captures_.back());
    captures_.pop_back();
    Captured out{.text = std::move(c.text), .lead = c.lead_space || c.outer_space, .trail = space_};
    space_ = false;
    return out;
  }

  // Writes `open` + text + `close` into the outer flow, or only the blanks
  // when the text is empty.
  void PutWrapped(const Captured& c, std::string_view open, std::string_view close) {
    if (c.text.empty()) {
      if (c.lead || c.trail) space_ = true;
      return;
    }
    if (c.lead) space_ = true;
    std::string s;
    s.reserve(open.size() + c.text.size() + close.size());
    s.append(open);
    s += c.text;
    s.append(close);
    Put(s, false);
    if (c.trail) space_ = true;
  }

  // --- the walk ---

  void Children(const GumboNode* n, int depth) {
    const GumboVector& kids = n->type == GUMBO_NODE_DOCUMENT ? n->v.document.children
                                                             : n->v.element.children;
    for (unsigned i = 0; i < kids.length; ++i) {
      Node(static_cast<const GumboNode*>(kids.data[i]), depth + 1);
    }
  }

  void Node(const GumboNode* n, int depth) {
    if (depth > kMaxWalkDepth) return;
    switch (n->type) {
      case GUMBO_NODE_DOCUMENT:
        Children(n, depth);
        return;
      case GUMBO_NODE_TEXT:
      case GUMBO_NODE_CDATA:
      case GUMBO_NODE_WHITESPACE:
        Text(n->v.text.text);
        return;
      case GUMBO_NODE_ELEMENT:
        Element(n, depth);
        return;
      default:  // comments, templates
        return;
    }
  }

  void Text(std::string_view s) {
    size_t i = 0;
    while (i < s.size()) {
      if (IsSpace(s[i])) {
        Space();
        ++i;
        continue;
      }
      size_t j = i;
      while (j < s.size() && !IsSpace(s[j])) ++j;
      Put(s.substr(i, j - i), code_ == 0);
      i = j;
    }
  }

  void Element(const GumboNode* n, int depth) {
    const GumboTag tag = n->v.element.tag;
    if (Skipped(tag)) return;
    switch (tag) {
      case GUMBO_TAG_H1: case GUMBO_TAG_H2: case GUMBO_TAG_H3:
      case GUMBO_TAG_H4: case GUMBO_TAG_H5: case GUMBO_TAG_H6:
        return Heading(n, depth, 1 + (tag - GUMBO_TAG_H1));
      case GUMBO_TAG_STRONG: case GUMBO_TAG_B:
        return Inline(n, depth, strong_, "**", "**");
      case GUMBO_TAG_EM: case GUMBO_TAG_I:
        return Inline(n, depth, em_, "_", "_");
      case GUMBO_TAG_DEL: case GUMBO_TAG_S: case GUMBO_TAG_STRIKE:
        return Inline(n, depth, del_, "~~", "~~");
      case GUMBO_TAG_CODE: case GUMBO_TAG_KBD: case GUMBO_TAG_SAMP: case GUMBO_TAG_TT:
        return Code(n, depth);
      case GUMBO_TAG_A:
        return Link(n, depth);
      case GUMBO_TAG_IMG:
        return Image(n);
      case GUMBO_TAG_BR:
        if (!captures_.empty()) return Space();
        return Break(breaks_ > 0 ? 2 : 1);  // a second <br> in a row leaves a blank line
      case GUMBO_TAG_HR:
        Break(2);
        Put("* * *", false);
        return Break(2);
      case GUMBO_TAG_PRE:
        return Pre(n);
      case GUMBO_TAG_UL: case GUMBO_TAG_OL:
        return List(n, depth, tag == GUMBO_TAG_OL);
      case GUMBO_TAG_BLOCKQUOTE:
        return Quote(n, depth);
      case GUMBO_TAG_TABLE:
        return Table(n, depth);
      default:
        break;
    }
    const int gap = BlockBreak(tag);
    if (gap > 0) Break(gap);
    Children(n, depth);
    if (gap > 0) Break(gap);
  }

  void Heading(const GumboNode* n, int depth, int level) {
    if (!captures_.empty()) return Children(n, depth);
    Break(2);
    BeginCapture();
    Children(n, depth);
    Captured c = EndCapture();
    if (!c.text.empty()) {
      Put(std::string(static_cast<size_t>(level), '#') + " " + c.text, false);
    }
    Break(2);
  }

  // Emphasis of one kind is not nested in itself: an inner <b> inside <b>
  // adds nothing but delimiters.
  void Inline(const GumboNode* n, int depth, int& active, std::string_view open,
              std::string_view close) {
    if (active > 0 || code_ > 0) return Children(n, depth);
    ++active;
    BeginCapture();
    Children(n, depth);
    Captured c = EndCapture();
    --active;
    PutWrapped(c, open, close);
  }

  void Code(const GumboNode* n, int depth) {
    if (code_ > 0) return Children(n, depth);
    ++code_;
    BeginCapture();
    Children(n, depth);
    Captured c = EndCapture();
    --code_;
    const bool tick = c.text.find('`') != std::string::npos;
    PutWrapped(c, tick ? "`` " : "`", tick ? " ``" : "`");
  }

  void Link(const GumboNode* n, int depth) {
    const char* href_attr = Attr(n, "href");
    std::string href = href_attr != nullptr ? std::string(base::TrimSpaceView(href_attr)) : "";
    const std::string scheme = Lower(href.substr(0, 11));
    if (link_ > 0 || code_ > 0 || href.empty() || href[0] == '#' || scheme.starts_with("javascript:")) {
      return Children(n, depth);
    }
    ++link_;
    BeginCapture();
    Children(n, depth);
    Captured c = EndCapture();
    --link_;
    PutWrapped(c, "[", "](" + LinkTarget(href) + ")");
  }

  static std::string LinkTarget(std::string_view href) {
    std::string out;
    out.reserve(href.size());
    for (char c : href) {
      if (c == ' ') {
        out += "%20";
      } else if (c == '(') {
        out += "%28";
      } else if (c == ')') {
        out += "%29";
      } else if (c != '\n' && c != '\r' && c != '\t') {
        out += c;
      }
    }
    return out;
  }

  void Image(const GumboNode* n) {
    const char* src_attr = Attr(n, "src");
    const char* alt_attr = Attr(n, "alt");
    std::string alt = alt_attr != nullptr ? base::TrimSpace(alt_attr) : "";
    std::replace_if(alt.begin(), alt.end(), [](char c) { return c == '[' || c == ']' || IsSpace(c); }, ' ');
    std::string src = src_attr != nullptr ? std::string(base::TrimSpaceView(src_attr)) : "";
    // Inline data would bring the image's bytes back as text.
    if (src.empty() || Lower(src.substr(0, 5)) == "data:") {
      if (!alt.empty()) Text(alt);
      return;
    }
    Put("![" + EscapeWord(alt, false) + "](" + LinkTarget(src) + ")", false);
  }

  static void TextContent(const GumboNode* n, std::string& out, int depth) {
    if (depth > kMaxWalkDepth) return;
    if (n->type == GUMBO_NODE_TEXT || n->type == GUMBO_NODE_CDATA || n->type == GUMBO_NODE_WHITESPACE) {
      out += n->v.text.text;
      return;
    }
    if (n->type != GUMBO_NODE_ELEMENT) return;
    if (n->v.element.tag == GUMBO_TAG_BR) {
      out += '\n';
      return;
    }
    const GumboVector& kids = n->v.element.children;
    for (unsigned i = 0; i < kids.length; ++i) {
      TextContent(static_cast<const GumboNode*>(kids.data[i]), out, depth + 1);
    }
  }

  static std::string CodeLanguage(const GumboNode* pre) {
    auto from = [](const GumboNode* n) -> std::string {
      const char* cls = Attr(n, "class");
      if (cls == nullptr) return "";
      for (std::string_view word : base::Split(cls, " ")) {
        for (std::string_view p : {"language-", "lang-"}) {
          if (word.starts_with(p) && word.size() > p.size()) return std::string(word.substr(p.size()));
        }
      }
      return "";
    };
    std::string lang = from(pre);
    const GumboVector& kids = pre->v.element.children;
    for (unsigned i = 0; lang.empty() && i < kids.length; ++i) {
      auto* k = static_cast<const GumboNode*>(kids.data[i]);
      if (k->type == GUMBO_NODE_ELEMENT && k->v.element.tag == GUMBO_TAG_CODE) lang = from(k);
    }
    lang.erase(std::remove_if(lang.begin(), lang.end(), [](char c) { return !std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '+' && c != '#'; }), lang.end());
    return lang;
  }

  void Pre(const GumboNode* n) {
    std::string code;
    TextContent(n, code, 0);
    if (!captures_.empty()) {
      ++code_;
      BeginCapture();
      Text(code);
      Captured c = EndCapture();
      --code_;
      PutWrapped(c, "`", "`");
      return;
    }
    if (code.starts_with("\n")) code.erase(0, 1);
    while (!code.empty() && (code.back() == '\n' || code.back() == '\r')) code.pop_back();
    size_t run = 0, longest = 0;
    for (char c : code) {
      run = c == '`' ? run + 1 : 0;
      longest = std::max(longest, run);
    }
    const std::string fence(std::max<size_t>(3, longest + 1), '`');
    Break(2);
    RawLine(fence + CodeLanguage(n));
    for (std::string_view line : base::Split(code, "\n")) {
      if (line.ends_with('\r')) line.remove_suffix(1);
      RawLine(line);
    }
    RawLine(fence);
    Break(2);
  }

  void List(const GumboNode* n, int depth, bool ordered) {
    if (!captures_.empty()) return Children(n, depth);
    const int gap = lists_ > 0 ? 1 : 2;
    Break(gap);
    int64_t number = 1;
    if (ordered) {
      if (const char* start = Attr(n, "start")) {
        char* end = nullptr;
        long v = std::strtol(start, &end, 10);
        if (end != start && v >= 0 && v < 1000000000) number = v;
      }
    }
    ++lists_;
    const GumboVector& kids = n->v.element.children;
    for (unsigned i = 0; i < kids.length; ++i) {
      auto* k = static_cast<const GumboNode*>(kids.data[i]);
      if (k->type != GUMBO_NODE_ELEMENT || k->v.element.tag != GUMBO_TAG_LI) {
        Node(k, depth + 1);
        continue;
      }
      std::string marker = ordered ? fmt::format("{}. ", number++) : "- ";
      prefix_.push_back({.cont = std::string(marker.size(), ' '), .marker = std::move(marker)});
      Break(1);
      Children(k, depth + 1);
      Break(1);
      prefix_.pop_back();
    }
    --lists_;
    Break(gap);
  }

  void Quote(const GumboNode* n, int depth) {
    if (!captures_.empty()) return Children(n, depth);
    Break(2);
    // The blank line before the quote is not part of it.
    FlushBreaks();
    prefix_.push_back({.cont = "> ", .marker = ""});
    Children(n, depth);
    Break(2);
    // The break is written with the prefix of whatever follows the quote.
    prefix_.pop_back();
  }

  // Rows of a table: its own rows and those of its row groups.
  static void CollectRows(const GumboNode* table, std::vector<const GumboNode*>& rows) {
    const GumboVector& kids = table->v.element.children;
    for (unsigned i = 0; i < kids.length; ++i) {
      auto* k = static_cast<const GumboNode*>(kids.data[i]);
      if (k->type != GUMBO_NODE_ELEMENT) continue;
      const GumboTag t = k->v.element.tag;
      if (t == GUMBO_TAG_TR) {
        rows.push_back(k);
      } else if (t == GUMBO_TAG_THEAD || t == GUMBO_TAG_TBODY || t == GUMBO_TAG_TFOOT) {
        const GumboVector& group = k->v.element.children;
        for (unsigned j = 0; j < group.length; ++j) {
          auto* r = static_cast<const GumboNode*>(group.data[j]);
          if (r->type == GUMBO_NODE_ELEMENT && r->v.element.tag == GUMBO_TAG_TR) rows.push_back(r);
        }
      }
    }
  }

  static std::vector<const GumboNode*> Cells(const GumboNode* row) {
    std::vector<const GumboNode*> cells;
    const GumboVector& kids = row->v.element.children;
    for (unsigned i = 0; i < kids.length; ++i) {
      auto* k = static_cast<const GumboNode*>(kids.data[i]);
      if (k->type == GUMBO_NODE_ELEMENT &&
          (k->v.element.tag == GUMBO_TAG_TD || k->v.element.tag == GUMBO_TAG_TH)) {
        cells.push_back(k);
      }
    }
    return cells;
  }

  void Table(const GumboNode* n, int depth) {
    // A table inside a cell or a link is read as running text.
    if (!captures_.empty()) return Children(n, depth);
    std::vector<const GumboNode*> rows;
    CollectRows(n, rows);
    size_t width = 0;
    for (const auto* r : rows) width = std::max(width, Cells(r).size());
    Break(2);
    const GumboVector& kids = n->v.element.children;
    for (unsigned i = 0; i < kids.length; ++i) {
      auto* k = static_cast<const GumboNode*>(kids.data[i]);
      if (k->type == GUMBO_NODE_ELEMENT && k->v.element.tag == GUMBO_TAG_CAPTION) Element(k, depth + 1);
    }
    if (width <= 1) {
      // One column is a layout table: its cells are plain blocks.
      for (const auto* r : rows) {
        for (const auto* cell : Cells(r)) {
          Break(1);
          Children(cell, depth + 2);
          Break(1);
        }
      }
      Break(2);
      return;
    }
    std::string line;
    std::vector<std::string> cells;
    bool header = true;
    for (const auto* r : rows) {
      cells.clear();
      for (const auto* cell : Cells(r)) {
        BeginCapture();
        Children(cell, depth + 2);
        cells.push_back(EndCapture().text);
      }
      if (cells.empty()) continue;
      line.clear();
      AppendMarkdownTableRow(line, cells, width);
      if (header) AppendMarkdownTableRule(line, width);
      header = false;
      for (std::string_view l : base::Split(std::string_view(line).substr(0, line.size() - 1), "\n")) {
        RawLine(l);
      }
    }
    Break(2);
  }

  std::string out_;
  std::vector<Segment> prefix_;
  std::vector<Capture> captures_;
  int breaks_ = 0;    // line feeds asked for before the next text
  int newlines_ = 0;  // line feeds written since the last text
  bool space_ = false;
  int strong_ = 0, em_ = 0, del_ = 0, link_ = 0, code_ = 0, lists_ = 0;
};

// What the page loses before conversion, in this order.
const std::vector<const RE2*>& RemovedBlocks() {
  static const RE2 script(R"((?is)<script[^>]*>.*?</script>)"), style(R"((?is)<style[^>]*>.*?</style>)"),
      nav(R"((?is)<nav[^>]*>.*?</nav>)"), footer(R"((?is)<footer[^>]*>.*?</footer>)"),
      header(R"((?is)<header[^>]*>.*?</header>)"), aside(R"((?is)<aside[^>]*>.*?</aside>)"),
      comment(R"((?s)<!--.*?-->)");
  static const std::vector<const RE2*> all = {&script, &style, &nav, &footer, &header, &aside, &comment};
  return all;
}

const RE2& ManyLineFeeds() {
  static const RE2 re(R"(\n{3,})");
  return re;
}

}  // namespace

std::string escapeMDCell(std::string_view cell) {
  std::string out;
  out.reserve(cell.size());
  for (char c : cell) {
    if (c == '|') {
      out += "\\|";
    } else if (c == '\n') {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

void AppendMarkdownTableRow(std::string& out, const std::vector<std::string>& cells, size_t width) {
  out += '|';
  for (size_t i = 0; i < width; ++i) {
    out += ' ';
    if (i < cells.size()) out += escapeMDCell(cells[i]);
    out += " |";
  }
  out += '\n';
}

void AppendMarkdownTableRule(std::string& out, size_t width) {
  out += '|';
  for (size_t i = 0; i < width; ++i) out += " --- |";
  out += '\n';
}

base::Status CheckHTMLParseable(std::string_view page) {
  if (page.size() > kMaxHTMLBytes) {
    return base::Fail(fmt::format("html: page of {} bytes is over the {} byte limit", page.size(),
                                  kMaxHTMLBytes),
                      base::ErrorCode::kInvalidArgument);
  }
  const HtmlShape shape = HtmlShapeMeter().Measure(page);
  if (std::string why = Refusal(shape, page.size()); !why.empty()) {
    return base::Fail(why, base::ErrorCode::kInvalidArgument);
  }
  return {};
}

base::Result<std::string> HTMLToMarkdown(std::string_view html) {
  std::string page(html);
  for (const RE2* re : RemovedBlocks()) RE2::GlobalReplace(&page, *re, "");
  if (auto st = CheckHTMLParseable(page); !st) return std::unexpected(st.error());

  GumboOptions options = kGumboDefaultOptions;
  options.max_errors = 0;  // parse errors are not wanted, only the tree
  GumboOutput* tree = gumbo_parse_with_options(&options, page.data(), page.size());
  if (tree == nullptr) return base::Fail("html: the parser gave no tree");
  MarkdownWriter writer;
  writer.Document(tree->document);
  gumbo_destroy_output(&options, tree);

  std::string md = writer.Take();
  RE2::GlobalReplace(&md, ManyLineFeeds(), "\n\n");
  return base::TrimSpace(md);
}

std::string ConvertHTMLToMarkdown(std::string_view html) {
  auto md = HTMLToMarkdown(html);
  if (md && md->size() < html.size()) return std::move(*md);
  return std::string(html);
}

}  // namespace vornami::convert
