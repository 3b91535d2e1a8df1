// TOON encoding of JSON arrays (Token-Oriented Object Notation, the layout of
// the format's 3.x reference encoder with its defaults: two-blank indent,
// comma delimiter, no key folding). Object keys keep their document order.
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "base/json.h"
#include "base/text.h"
#include "optimize/internal/json_tree.h"
#include "optimize/reducers.h"

namespace vornami::optimize {

namespace {

using reduce::JsonTree;
using Kind = JsonTree::Kind;
using Node = JsonTree::Node;

bool IsPrimitive(const Node& v) { return !v.IsContainer(); }

// Decodes the code point at s[i] (replacement for a broken sequence).
char32_t CodePointAt(std::string_view s, size_t i, size_t* width) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
  if (n == 0 || i + n > s.size()) {
    *width = 1;
    return 0xFFFD;
  }
  char32_t cp = n == 1 ? c : n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
  for (size_t k = 1; k < n; ++k) cp = (cp << 6) | (b(i + k) & 0x3F);
  *width = n;
  return cp;
}

// The white space of ECMAScript's String.prototype.trim.
bool IsJSWhiteSpace(char32_t c) {
  switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0xA0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000: case 0xFEFF:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

// The text must not be empty: both ends are read without a check, and size() - 1 would wrap
// around. NeedsQuotes tests for empty first.
bool HasOuterWhiteSpace(std::string_view s) {
  size_t w;
  if (IsJSWhiteSpace(CodePointAt(s, 0, &w))) return true;
  // Walks back over continuation bytes, at most three, to the lead byte of the last character. For
  // a text ending in E3 80 80 it stops at E3, so a trailing U+3000 is recognised.
  size_t last = s.size() - 1;
  while (last > 0 && (static_cast<unsigned char>(s[last]) & 0xC0) == 0x80 && s.size() - last < 4) --last;
  return IsJSWhiteSpace(CodePointAt(s, last, &w));
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// /^-?\d+(?:\.\d+)?(?:e[+-]?\d+)?$/i
bool LooksNumeric(std::string_view s) {
  // One cursor shared with digits(), which moves it past a run and fails when the run is empty.
  // "1.5e-3" is consumed whole; "1." stops at the missing fraction, and "1.2.3" leaves a rest that
  // the final comparison rejects.
  size_t i = 0;
  auto digits = [&] {
    size_t from = i;
    while (i < s.size() && IsDigit(s[i])) ++i;
    return i > from;
  };
  if (i < s.size() && s[i] == '-') ++i;
  if (!digits()) return false;
  if (i < s.size() && s[i] == '.') {
    ++i;
    if (!digits()) return false;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (!digits()) return false;
  }
  return i == s.size();
}

// Decides whether a string would be misread if written bare: as nothing, as another JSON type
// ("42", "true"), or as part of the layout. Keys follow the stricter IsBareKey instead.
bool NeedsQuotes(std::string_view s) {
  if (s.empty() || HasOuterWhiteSpace(s)) return true;
  if (s == "true" || s == "false" || s == "null" || LooksNumeric(s)) return true;
  // A leading hyphen could pass for the list marker.
  if (s.front() == '-') return true;
  for (char c : s) {
    switch (c) {
      // Commas split row values, colons end keys, brackets and braces form headers; quotes and
      // backslashes belong to the escaping.
      case ':': case '"': case '\\': case '[': case ']': case '{': case '}': case ',':
        return true;
      default:
        if (static_cast<unsigned char>(c) < 0x20) return true;
    }
  }
  return false;
}

void AppendQuoted(std::string& out, std::string_view s) {
  out.push_back('"');
  for (char c : s) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          out += fmt::format("\\u{:04x}", static_cast<unsigned>(c));
        } else {
          out.push_back(c);
        }
    }
  }
  out.push_back('"');
}

// Dots are allowed after the first character, so "a.b" stays bare, while "a-b", "1a" and the empty
// key get quotes.
bool IsBareKey(std::string_view k) {
  if (k.empty()) return false;
  auto letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; };
  if (!letter(k.front())) return false;
  for (char c : k) {
    if (!letter(c) && !IsDigit(c) && c != '.') return false;
  }
  return true;
}

void AppendKey(std::string& out, std::string_view k) {
  if (IsBareKey(k)) {
    out.append(k);
  } else {
    AppendQuoted(out, k);
  }
}

// Walks the tree once and appends to out_. Encode picks the root's layout; Object and Field handle
// keyed values, Array chooses among the array layouts, and ListItem recurses for mixed lists. Line
// is the one place that breaks and indents lines, so the depth passed down decides the nesting.
class Encoder {
 public:
  explicit Encoder(const JsonTree& t) : t_(t) {}

  std::string Encode(uint32_t root) {
    const Node& v = t_[root];
    if (v.kind == Kind::kArray) {
      Array("", v, 0);
    } else if (v.kind == Kind::kObject) {
      Object(v, 0);
    } else {
      Line(0);
      Primitive(v);
    }
    // Moves the buffer out and leaves started_ set, so an Encoder serves a single call.
    return std::move(out_);
  }

 private:
  void Primitive(const Node& v) {
    switch (v.kind) {
      case Kind::kString: {
        std::string_view s = t_.Str(v);
        if (NeedsQuotes(s)) {
          AppendQuoted(out_, s);
        } else {
          out_.append(s);
        }
        return;
      }
      case Kind::kBool: out_ += v.b ? "true" : "false"; return;
      case Kind::kInt: out_ += std::to_string(v.v.i); return;
      case Kind::kUint: out_ += std::to_string(v.v.u); return;
      case Kind::kFloat: base::json::AppendDouble(out_, v.v.d == 0 ? 0.0 : v.v.d); return;  // -0 is 0
      default: out_ += "null"; return;
    }
  }

  // True for an empty array too: Array deals with that case beforehand, while ListItem relies on
  // it to print "[0]:".
  bool AllPrimitive(const Node& arr) const {
    for (uint32_t c : t_.Children(arr)) {
      if (!IsPrimitive(t_[c])) return false;
    }
    return true;
  }

  // Starts a line at `depth`; a pending list marker takes the place of the
  // last indentation step.
  void Line(int depth) {
    if (started_) out_.push_back('\n');
    started_ = true;
    if (hyphen_) {
      // ListItem passes its fields a depth one greater than its own. With fields at depth 2, the
      // first line gets two blanks and "- ", the next ones four blanks, so the keys align.
      out_.append(static_cast<size_t>(depth - 1) * 2, ' ');
      out_ += "- ";
      hyphen_ = false;
    } else {
      out_.append(static_cast<size_t>(depth) * 2, ' ');
    }
  }

  void Object(const Node& obj, int depth) {
    for (uint32_t c : t_.Children(obj)) Field(t_.Key(t_[c]), t_[c], depth);
  }

  void Field(std::string_view key, const Node& v, int depth) {
    std::string head;
    AppendKey(head, key);
    if (v.kind == Kind::kArray) {
      // Array starts the line itself, because the count belongs directly behind the key, as in
      // "tags[2]: a,b". Calling Line here first would break the line twice.
      Array(head, v, depth);
      return;
    }
    Line(depth);
    out_ += head;
    if (v.kind == Kind::kObject) {
      // An empty object adds no lines, so it stays as just "key:".
      out_ += ':';
      Object(v, depth + 1);
    } else {
      out_ += ": ";
      Primitive(v);
    }
  }

  // "[N]: a,b" for an array of primitives, "[0]:" when empty.
  void InlineArray(const Node& arr) {
    out_ += fmt::format("[{}]:", arr.count);
    bool first = true;
    for (uint32_t c : t_.Children(arr)) {
      out_ += first ? " " : ",";
      first = false;
      Primitive(t_[c]);
    }
  }

  // The values of each row in the order of the first row's keys, or none
  // when the rows are not objects with one key set and primitive values.
  std::optional<std::vector<std::vector<uint32_t>>> TableRows(const Node& arr) const {
    // Needs a non-empty array; Array returns earlier for an empty one.
    const Node& first = t_[arr.first];
    if (first.kind != Kind::kObject || first.count == 0) return std::nullopt;
    std::vector<std::string_view> fields;
    for (uint32_t c : t_.Children(first)) fields.push_back(t_.Key(t_[c]));
    std::unordered_map<std::string_view, size_t> column;  // for rows in another key order
    std::vector<std::vector<uint32_t>> rows;
    rows.reserve(arr.count);
    for (uint32_t r : t_.Children(arr)) {
      const Node& row = t_[r];
      // Equal counts, together with the check below that no column is filled twice, mean that a
      // finished row has a value in every column.
      if (row.kind != Kind::kObject || row.count != fields.size()) return std::nullopt;
      std::vector<uint32_t> values(fields.size(), JsonTree::kNone);
      size_t n = 0;
      for (uint32_t c : t_.Children(row)) {
        std::string_view k = t_.Key(t_[c]);
        size_t col = n++;
        // Rows in the first row's order never touch the map; it is built at the first mismatch and
        // kept for later rows. With fields a, b and the row {"b":2,"a":1}, b goes to column 1 and
        // a to column 0, giving 1,2.
        if (k != fields[col]) {
          if (column.empty()) {
            for (size_t f = 0; f < fields.size(); ++f) column.emplace(fields[f], f);
          }
          auto it = column.find(k);
          if (it == column.end()) return std::nullopt;
          col = it->second;
        }
        if (!IsPrimitive(t_[c]) || values[col] != JsonTree::kNone) return std::nullopt;
        values[col] = c;
      }
      rows.push_back(std::move(values));
    }
    return rows;
  }

  // Tries the layouts from compact to general: empty, inline, list of inline arrays, table, then
  // mixed list. `head` is the key already quoted where needed; it is empty just for the root,
  // since an empty key arrives as two quotes.
  void Array(std::string_view head, const Node& arr, int depth) {
    Line(depth);
    out_ += head;
    if (arr.count == 0) {
      out_ += head.empty() ? "[]" : ": []";
      return;
    }
    if (AllPrimitive(arr)) {
      InlineArray(arr);
      return;
    }
    bool arrays_of_primitives = true;
    for (uint32_t c : t_.Children(arr)) {
      if (t_[c].kind != Kind::kArray || !AllPrimitive(t_[c])) arrays_of_primitives = false;
    }
    // [[1,2],[3]] becomes "[2]:" with the lines "- [2]: 1,2" and "- [1]: 3" below it. An empty
    // inner array qualifies as well.
    if (arrays_of_primitives) {
      out_ += fmt::format("[{}]:", arr.count);
      for (uint32_t c : t_.Children(arr)) {
        Line(depth + 1);
        out_ += "- ";
        InlineArray(t_[c]);
      }
      return;
    }
    // Under the key u, [{"id":1,"n":"a"},{"id":2,"n":"b"}] becomes "u[2]{id,n}:" with the rows
    // "1,a" and "2,b". Header and values both follow the first row's key order.
    if (auto rows = TableRows(arr)) {
      out_ += fmt::format("[{}]{{", arr.count);
      bool first = true;
      for (uint32_t c : t_.Children(t_[arr.first])) {
        if (!first) out_ += ',';
        first = false;
        AppendKey(out_, t_.Key(t_[c]));
      }
      out_ += "}:";
      for (const auto& row : *rows) {
        Line(depth + 1);
        for (size_t col = 0; col < row.size(); ++col) {
          if (col > 0) out_ += ',';
          Primitive(t_[row[col]]);
        }
      }
      return;
    }
    out_ += fmt::format("[{}]:", arr.count);
    for (uint32_t c : t_.Children(arr)) ListItem(t_[c], depth + 1);
  }

  void ListItem(const Node& v, int depth) {
    if (v.kind == Kind::kObject) {
      // Has to return before hyphen_ is set: an empty object starts no line, so the marker would
      // stay pending and land on an unrelated one.
      if (v.count == 0) {
        Line(depth);
        out_ += '-';
        return;
      }
      // The first field goes on the marker line; the others line up under it.
      hyphen_ = true;
      Object(v, depth + 1);
      return;
    }
    Line(depth);
    out_ += "- ";
    if (IsPrimitive(v)) {
      Primitive(v);
    } else if (AllPrimitive(v)) {
      InlineArray(v);
    } else {
      // Arrays nested in a list item use the plain list form even when their rows would fit a
      // table.
      out_ += fmt::format("[{}]:", v.count);
      for (uint32_t c : t_.Children(v)) ListItem(t_[c], depth + 1);
    }
  }

  const JsonTree& t_;
  std::string out_;
  // Set by the first Line, so that the output does not begin with a line break.
  bool started_ = false;
  // A list marker waiting for the next Line, which writes and clears it.
  bool hyphen_ = false;
};

// A JSON array of two or more elements.
std::optional<JsonTree> ParseArrayText(std::string_view text) {
  std::string_view trimmed = base::TrimSpaceView(text);
  // Spares other text the cost of a parse.
  if (!trimmed.starts_with('[')) return std::nullopt;
  auto tree = JsonTree::Parse(trimmed);
  if (!tree || (*tree)[tree->root()].kind != Kind::kArray || (*tree)[tree->root()].count < 2) return std::nullopt;
  return tree;
}

}  // namespace

// Takes any JSON value, scalars included, and returns the encoding even when it is longer than the
// input; none when the text does not parse.
std::optional<std::string> EncodeTOON(std::string_view json) {
  auto tree = JsonTree::Parse(base::TrimSpaceView(json));
  if (!tree) return std::nullopt;
  return Encoder(*tree).Encode(tree->root());
}

std::string JSONArrayToTOON(std::string_view text) {
  auto tree = ParseArrayText(text);
  if (!tree) return std::string(text);
  std::string toon = Encoder(*tree).Encode(tree->root());
  // Only a strictly shorter result counts, in bytes against the untrimmed text. [1,2] has 5 bytes
  // and "[2]: 1,2" has 8, so the input comes back.
  if (toon.size() < text.size()) return toon;
  return std::string(text);
}

// Needs at least two elements, all objects; their keys may differ, in which case the encoder falls
// back to the list form.
bool isJSONArrayForTOON(std::string_view text) {
  auto tree = ParseArrayText(text);
  if (!tree) return false;
  for (uint32_t c : tree->Children((*tree)[tree->root()])) {
    if ((*tree)[c].kind != Kind::kObject) return false;
  }
  return true;
}

// Writes the decoded strings one per line, without count, quotes or escapes: ["ab","cd"] shrinks
// from 11 bytes to 5.
std::string JSONStringArrayToTOON(std::string_view text) {
  auto tree = ParseArrayText(text);
  if (!tree) return std::string(text);
  std::string out;
  out.reserve(text.size());
  bool first = true;
  for (uint32_t c : tree->Children((*tree)[tree->root()])) {
    // One element of another type gives up the whole conversion, and the lines gathered so far are
    // discarded.
    if ((*tree)[c].kind != Kind::kString) return std::string(text);
    if (!first) out.push_back('\n');
    first = false;
    out.append(tree->Str((*tree)[c]));
  }
  if (out.size() < text.size()) return out;
  return std::string(text);
}

}  // namespace vornami::optimize
