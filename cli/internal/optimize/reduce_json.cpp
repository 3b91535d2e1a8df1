// CompressJSON: compact JSON without wrapper objects, empty members and
// overlong strings.
#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "base/json.h"
#include "base/text.h"
#include "optimize/internal/json_tree.h"
#include "optimize/reducers.h"

namespace vornami::optimize {

namespace {

using reduce::JsonTree;
using Kind = JsonTree::Kind;

constexpr size_t kMaxStringBytes = 500;
constexpr std::array<std::string_view, 9> kWrapperKeys = {
    "data", "result", "results", "response", "payload", "body", "output", "content", "items"};

bool IsWrapperKey(std::string_view key) {
  if (key.size() > 16) return false;  // longer than any wrapper key in any case form
  std::string lowered = base::ToLower(key);
  return std::find(kWrapperKeys.begin(), kWrapperKeys.end(), lowered) != kWrapperKeys.end();
}

// Writes the value with the three rewrites applied on the way: a single-key
// wrapper object stands for its value (objects only; nothing below an array
// is flattened), null and empty members are dropped (judged after
// flattening, before their own stripping; array elements all stay), and
// strings over 500 bytes are cut. Members are written in key byte order.
class Compressor {
 public:
  explicit Compressor(const JsonTree& t) : t_(t) {}

  void Write(base::json::Writer& w, uint32_t idx, bool flatten) {
    if (flatten) idx = Unwrap(idx);
    const JsonTree::Node& n = t_[idx];
    switch (n.kind) {
      case Kind::kObject: {
        std::vector<std::pair<std::string_view, uint32_t>> members;
        members.reserve(n.count);
        for (uint32_t c : t_.Children(n)) {
          uint32_t value = flatten ? Unwrap(c) : c;
          if (!IsNullOrEmpty(t_[value])) members.emplace_back(t_.Key(t_[c]), value);
        }
        std::sort(members.begin(), members.end());
        w.BeginObject();
        for (const auto& [key, value] : members) {
          w.Key(key);
          Write(w, value, flatten);
        }
        w.EndObject();
        return;
      }
      case Kind::kArray:
        w.BeginArray();
        for (uint32_t c : t_.Children(n)) Write(w, c, false);
        w.EndArray();
        return;
      case Kind::kString: {
        std::string_view s = t_.Str(n);
        if (s.size() <= kMaxStringBytes) {
          w.String(s);
        } else {
          w.String(fmt::format("{}...[truncated {} chars]", s.substr(0, kMaxStringBytes), s.size() - kMaxStringBytes));
        }
        return;
      }
      case Kind::kBool: w.Bool(n.b); return;
      case Kind::kInt: w.Int(n.v.i); return;
      case Kind::kUint: w.Uint(n.v.u); return;
      case Kind::kFloat: w.Double(n.v.d); return;
      case Kind::kNull: w.Null(); return;
    }
  }

 private:
  uint32_t Unwrap(uint32_t idx) const {
    while (t_[idx].kind == Kind::kObject && t_[idx].count == 1 && IsWrapperKey(t_.Key(t_[t_[idx].first]))) {
      idx = t_[idx].first;
    }
    return idx;
  }

  bool IsNullOrEmpty(const JsonTree::Node& n) const {
    switch (n.kind) {
      case Kind::kNull: return true;
      case Kind::kObject:
      case Kind::kArray: return n.count == 0;
      case Kind::kString: return n.v.str.len == 0;
      default: return false;
    }
  }

  const JsonTree& t_;
};

}  // namespace

std::string CompressJSON(std::string_view text) {
  std::string_view trimmed = base::TrimSpaceView(text);
  if (trimmed.empty() || (trimmed.front() != '{' && trimmed.front() != '[')) return std::string(text);
  auto tree = JsonTree::Parse(trimmed);
  if (!tree && !base::IsValidUTF8(trimmed)) {
    // Invalid bytes inside strings read as U+FFFD, as the decoder of the
    // original tool would have read them.
    tree = JsonTree::Parse(base::ToValidUTF8(trimmed));
  }
  if (!tree) return std::string(text);
  base::json::Writer w(text.size());
  Compressor(*tree).Write(w, tree->root(), true);
  std::string out = w.Take();
  if (out.size() < text.size()) return out;
  return std::string(text);
}

}  // namespace vornami::optimize
