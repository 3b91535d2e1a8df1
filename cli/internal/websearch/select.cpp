/*
 * Parses HTML with Gumbo and finds elements by a small subset of CSS selectors. Document::Parse
 * checks the input's bounds, keeps its own copy of the text and builds the tree. Select on a
 * document or an element goes through SelectBelow, which parses the selector once, walks the nodes
 * in document order and keeps those that match one of its chains. An Element is a bare pointer
 * into the tree, so the Document has to outlive the elements taken from it.
 */
#include "websearch/internal/select.h"

#include <gumbo.h>

#include <algorithm>
#include <cctype>

#include "base/text.h"
#include "optimize/convert/convert.h"

namespace vornami::websearch::internal {
namespace {

struct AttrTest {
  std::string name;
  char op = 0;  // 0: present, '=': equals, '*': contains
  std::string value;
};

// One step of a selector, such as a.result-link[href]. The parts that are set must all hold for
// the same element.
struct Compound {
  std::string tag;  // empty: any
  std::vector<std::string> classes;
  std::string id;
  std::vector<AttrTest> attrs;
};

// Descendant chain, outermost first.
using Chain = std::vector<Compound>;

bool IsNameChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_';
}

// Reads the selector in one pass: name parts gather in cur, a blank ends the compound, a comma
// ends the chain. "div.result a, td" gives two chains, [div.result, a] and [td]. Unknown
// characters are skipped, so "a > b" reads the same as "a b".
std::vector<Chain> ParseSelector(std::string_view sel) {
  std::vector<Chain> out;
  Chain chain;
  Compound cur;
  bool have = false;
  // The flag keeps repeated blanks, or a blank before a comma, from adding an empty compound,
  // which would match any element. cur is reset because a moved-from value cannot be relied on to
  // be empty.
  auto flush = [&] {
    if (have) chain.push_back(std::move(cur));
    cur = {};
    have = false;
  };
  size_t i = 0;
  while (i < sel.size()) {
    char c = sel[i];
    if (c == ' ' || c == '\t' || c == '\n') {
      flush();
      ++i;
    } else if (c == ',') {
      flush();
      if (!chain.empty()) out.push_back(std::move(chain));
      chain = {};
      ++i;
    } else if (c == '.' || c == '#') {
      size_t j = i + 1;
      while (j < sel.size() && IsNameChar(sel[j])) ++j;
      std::string name(sel.substr(i + 1, j - i - 1));
      if (c == '.') {
        cur.classes.push_back(name);
      } else {
        cur.id = name;
      }
      have = true;
      i = j;
    } else if (c == '[') {
      size_t close = sel.find(']', i);
      // An unclosed bracket runs to the end of the selector. i then lands one past the size, which
      // still ends the loop.
      if (close == std::string_view::npos) close = sel.size();
      std::string_view body = sel.substr(i + 1, close - i - 1);
      AttrTest t;
      // For href*='y.js' the first operator character is the star at 4. The value starts after the
      // equals sign at 5 and loses its quotes, which leaves y.js.
      size_t op = body.find_first_of("*=");
      if (op == std::string_view::npos) {
        t.name = base::TrimSpace(body);
      } else {
        t.name = base::TrimSpace(body.substr(0, op));
        t.op = body[op] == '*' ? '*' : '=';
        std::string_view v = body.substr(body.find('=', op) + 1);
        v = base::TrimSpaceView(v);
        if (v.size() >= 2 && (v.front() == '\'' || v.front() == '"') && v.back() == v.front()) {
          v = v.substr(1, v.size() - 2);
        }
        t.value = std::string(v);
      }
      t.name = base::ToLower(t.name);
      cur.attrs.push_back(std::move(t));
      have = true;
      i = close + 1;
    } else {
      size_t j = i;
      while (j < sel.size() && IsNameChar(sel[j])) ++j;
      if (j == i) {  // a character this matcher does not know: skip it
        ++i;
        continue;
      }
      cur.tag = base::ToLower(sel.substr(i, j - i));
      have = true;
      i = j;
    }
  }
  flush();
  if (!chain.empty()) out.push_back(std::move(chain));
  return out;
}

std::string TagName(const GumboNode* n) {
  const GumboElement& el = n->v.element;
  if (el.tag != GUMBO_TAG_UNKNOWN) return gumbo_normalized_tagname(el.tag);
  GumboStringPiece piece = el.original_tag;
  // For a tag Gumbo has no number for, the original text is the whole tag with brackets and
  // attributes. This call narrows the piece to the name, and it works on a local copy, so the node
  // stays as it is.
  gumbo_tag_from_original_text(&piece);
  return base::ToLower(std::string_view(piece.data, piece.length));
}

// Null means the attribute is absent, while one without a value comes back as an empty string. The
// pointer belongs to the tree.
const char* AttrValue(const GumboNode* n, std::string_view name) {
  const GumboVector& attrs = n->v.element.attributes;
  for (unsigned i = 0; i < attrs.length; ++i) {
    auto* a = static_cast<const GumboAttribute*>(attrs.data[i]);
    if (base::EqualFold(a->name, name)) return a->value;
  }
  return nullptr;
}

bool HasClass(const GumboNode* n, std::string_view cls) {
  const char* v = AttrValue(n, "class");
  if (v == nullptr) return false;
  // Compares whole words with case, so "result" does not match an element whose class is
  // "result__a".
  for (std::string_view part : base::Fields(v)) {
    if (part == cls) return true;
  }
  return false;
}

bool Matches(const GumboNode* n, const Compound& c) {
  // Must come first: the node's data is a union, and v.element may be read for these two types
  // alone.
  if (n->type != GUMBO_NODE_ELEMENT && n->type != GUMBO_NODE_TEMPLATE) return false;
  if (!c.tag.empty() && TagName(n) != c.tag) return false;
  for (const auto& cls : c.classes) {
    if (!HasClass(n, cls)) return false;
  }
  if (!c.id.empty()) {
    const char* id = AttrValue(n, "id");
    if (id == nullptr || c.id != id) return false;
  }
  for (const auto& t : c.attrs) {
    const char* v = AttrValue(n, t.name);
    if (v == nullptr) return false;
    if (t.op == '=' && t.value != v) return false;
    // An empty needle would be found in any value, so it is made to match nothing.
    if (t.op == '*' && (t.value.empty() || std::string_view(v).find(t.value) == std::string_view::npos)) {
      return false;
    }
  }
  return true;
}

// Works from the last compound up through the ancestors. Taking the nearest ancestor that fits is
// enough, because it leaves the most ancestors for the compounds still to come.
bool MatchesChain(const GumboNode* n, const Chain& chain) {
  if (chain.empty() || !Matches(n, chain.back())) return false;
  const GumboNode* at = n->parent;
  for (size_t k = chain.size() - 1; k-- > 0;) {
    while (at != nullptr && !Matches(at, chain[k])) at = at->parent;
    if (at == nullptr) return false;
    // Steps past the ancestor just used, so "div div" needs two nested divs and cannot count one
    // twice.
    at = at->parent;
  }
  return true;
}

const GumboVector* Children(const GumboNode* n) {
  if (n->type == GUMBO_NODE_ELEMENT || n->type == GUMBO_NODE_TEMPLATE) return &n->v.element.children;
  if (n->type == GUMBO_NODE_DOCUMENT) return &n->v.document.children;
  return nullptr;
}

// Elements below `root` (not itself) in document order, without recursion.
template <class Fn>
void Walk(const GumboNode* root, Fn&& fn) {
  // Each stack entry holds a node and the index of its next child, so deep nesting costs heap
  // memory and not call stack.
  std::vector<std::pair<const GumboNode*, unsigned>> stack{{root, 0}};
  while (!stack.empty()) {
    auto& [node, next] = stack.back();
    const GumboVector* kids = Children(node);
    if (kids == nullptr || next >= kids->length) {
      stack.pop_back();
      continue;
    }
    // next has to advance before the push below, which may reallocate the stack and leave both
    // references dangling. Text and comment nodes are passed to fn too, so the callbacks test the
    // type.
    auto* child = static_cast<const GumboNode*>(kids->data[next++]);
    fn(child);
    stack.emplace_back(child, 0);
  }
}

// The match itself lies below root, but the ancestors named in a chain may be root or lie above
// it, because MatchesChain climbs to the top of the tree.
std::vector<Element> SelectBelow(const GumboNode* root, std::string_view selector) {
  const std::vector<Chain> chains = ParseSelector(selector);
  std::vector<Element> out;
  Walk(root, [&](const GumboNode* n) {
    for (const auto& chain : chains) {
      if (MatchesChain(n, chain)) {
        out.emplace_back(n);
        // An element that fits several chains is listed once.
        break;
      }
    }
  });
  return out;
}

}  // namespace

std::string Element::Text() const {
  std::string out;
  auto add = [&](const GumboNode* n) {
    if (n->type == GUMBO_NODE_TEXT || n->type == GUMBO_NODE_WHITESPACE || n->type == GUMBO_NODE_CDATA) {
      out += n->v.text.text;
    }
  };
  // Walk leaves out its starting node, so that one is added here. Pieces are joined without
  // separators.
  add(node_);
  Walk(node_, add);
  return out;
}

std::optional<std::string> Element::Attr(std::string_view name) const {
  if (node_->type != GUMBO_NODE_ELEMENT && node_->type != GUMBO_NODE_TEMPLATE) return std::nullopt;
  const char* v = AttrValue(node_, name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

std::vector<Element> Element::Select(std::string_view selector) const { return SelectBelow(node_, selector); }

// The nodes point into text, and TagName reads the original tag from there, so both share one
// lifetime. The destructor body runs before the members go, so the tree is freed first.
struct Document::Impl {
  std::string text;
  GumboOutput* output = nullptr;
  ~Impl() {
    if (output != nullptr) gumbo_destroy_output(&kGumboDefaultOptions, output);
  }
};

base::Result<std::unique_ptr<Document>> Document::Parse(std::string_view html) {
  // Gumbo's cost explodes on some hostile pages: the converters' bounds apply.
  if (auto st = convert::CheckHTMLParseable(html); !st) return std::unexpected(st.error());
  std::unique_ptr<Document> doc(new Document());
  doc->impl_ = std::make_unique<Impl>();
  // The copy must sit in its final place before parsing, since moving a string later could move
  // its characters.
  doc->impl_->text = std::string(html);
  doc->impl_->output = gumbo_parse_with_options(&kGumboDefaultOptions, doc->impl_->text.data(),
                                                doc->impl_->text.size());
  if (doc->impl_->output == nullptr) return base::Fail("html: parser failed");
  return doc;
}

Document::~Document() = default;

std::vector<Element> Document::Select(std::string_view selector) const {
  return SelectBelow(impl_->output->document, selector);
}

}  // namespace vornami::websearch::internal
