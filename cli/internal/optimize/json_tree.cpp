/*
 * Turns JSON text into a flat tree of nodes joined by 32-bit indexes, without building nlohmann's
 * own document value. Parse checks the text, then the parser's events drive the builder: a scalar
 * is finished at once, while an object or array is added on opening and stays on the stack until
 * it closes. Keys and strings are copied into one shared character buffer, and nodes refer to them
 * by offset and length. A key event must come before its value, since it leaves the key, any
 * earlier duplicate and the index slot in fields that Add then reads.
 */
#include "optimize/internal/json_tree.h"

#include <nlohmann/json.hpp>

#include <memory>
#include <unordered_map>

#include "optimize/internal/reduce_util.h"

namespace vornami::optimize::reduce {

// Builds a JsonTree from nlohmann's parse events.
class JsonTreeBuilder : public nlohmann::json_sax<nlohmann::json> {
 public:
  using Kind = JsonTree::Kind;
  using Node = JsonTree::Node;
  static constexpr uint32_t kNone = JsonTree::kNone;

  // The reserved sizes are starting guesses, not limits: 3200 bytes of text reserve 116 nodes and
  // 816 characters.
  explicit JsonTreeBuilder(JsonTree* tree, size_t text_size) : t_(tree) {
    t_->nodes_.reserve(text_size / 32 + 16);
    t_->chars_.reserve(text_size / 4 + 16);
  }

  bool null() override { return Value(Node{.kind = Kind::kNull}); }
  bool boolean(bool v) override { return Value(Node{.kind = Kind::kBool, .b = v}); }
  // The parser reports negative integers here and the others through number_unsigned, so -5
  // becomes kInt and 5 becomes kUint.
  bool number_integer(number_integer_t v) override {
    Node n{.kind = Kind::kInt};
    n.v.i = v;
    return Value(n);
  }
  bool number_unsigned(number_unsigned_t v) override {
    Node n{.kind = Kind::kUint};
    n.v.u = v;
    return Value(n);
  }
  bool number_float(number_float_t v, const string_t&) override {
    Node n{.kind = Kind::kFloat};
    n.v.d = v;
    return Value(n);
  }
  bool string(string_t& v) override {
    Node n{.kind = Kind::kString};
    n.v.str.off = Store(v);
    n.v.str.len = static_cast<uint32_t>(v.size());
    return Value(n);
  }
  bool binary(binary_t&) override { return false; }
  bool start_object(std::size_t) override { return Open(Kind::kObject); }
  bool start_array(std::size_t) override { return Open(Kind::kArray); }
  bool end_object() override { return Close(); }
  bool end_array() override { return Close(); }

  bool key(string_t& k) override {
    Frame& f = stack_.back();
    key_off_ = Store(k);
    key_len_ = static_cast<uint32_t>(k.size());
    replace_ = kNone;
    // Small objects are searched in place; larger ones get a hash index.
    if (f.index) {
      auto [it, added] = f.index->try_emplace(k, kNone);
      // The index goes on naming the member's first slot, because Replace writes later values into
      // that same slot.
      if (!added) replace_ = it->second;
      // Add fills this slot once the new node's index is known. The pointer stays good until then,
      // as rehashing an unordered_map does not move its elements.
      index_slot_ = added ? &it->second : nullptr;
      return true;
    }
    index_slot_ = nullptr;
    const Node& obj = t_->nodes_[f.node];
    for (uint32_t c = obj.first; c != kNone; c = t_->nodes_[c].next) {
      if (t_->Key(t_->nodes_[c]) == std::string_view(k)) replace_ = c;
    }
    // With 16 members linked, the 17th distinct key builds the index. A repeated key does not,
    // since replacing a member leaves the count as it was.
    if (obj.count >= kIndexFrom && replace_ == kNone) {
      f.index = std::make_unique<std::unordered_map<std::string, uint32_t>>();
      for (uint32_t c = obj.first; c != kNone; c = t_->nodes_[c].next) {
        f.index->emplace(std::string(t_->Key(t_->nodes_[c])), c);
      }
      index_slot_ = &f.index->emplace(k, kNone).first->second;
    }
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  static constexpr uint32_t kIndexFrom = 16;

  // An open container. `replace` is saved here because keys inside the container overwrite
  // replace_ before it closes.
  struct Frame {
    uint32_t node;
    uint32_t replace;  // the earlier member this object or array replaces
    std::unique_ptr<std::unordered_map<std::string, uint32_t>> index;
  };

  uint32_t Store(std::string_view s) {
    auto off = static_cast<uint32_t>(t_->chars_.size());
    t_->chars_.append(s);
    return off;
  }

  // Adds a node under the open container (or as the root); returns its
  // index and, through `replace`, the earlier member it stands in for.
  uint32_t Add(Node n, uint32_t* replace) {
    auto idx = static_cast<uint32_t>(t_->nodes_.size());
    *replace = kNone;
    if (!stack_.empty()) {
      Node& parent = t_->nodes_[stack_.back().node];
      if (parent.kind == Kind::kObject) {
        n.key_off = key_off_;
        n.key_len = key_len_;
        *replace = replace_;
        if (index_slot_ != nullptr) *index_slot_ = idx;
      }
      // A node that repeats a key is stored but not linked, so the member list and count do not
      // change.
      if (*replace == kNone) {
        if (parent.last == kNone) {
          parent.first = idx;
        } else {
          t_->nodes_[parent.last].next = idx;
        }
        parent.last = idx;
        ++parent.count;
      }
    }
    // This may move the nodes, so `parent` must not be used after it.
    t_->nodes_.push_back(n);
    return idx;
  }

  // A finished value that repeats an earlier key takes that member's place.
  void Replace(uint32_t old, uint32_t fresh) {
    Node& o = t_->nodes_[old];
    // Children come along through the copied node. In {"a":1,"b":2,"a":3} the first slot takes the
    // value 3 but keeps its link to "b", so the order stays a, b.
    Node n = t_->nodes_[fresh];
    n.next = o.next;
    n.key_off = o.key_off;
    n.key_len = o.key_len;
    o = n;
  }

  bool Value(Node n) {
    uint32_t replace;
    uint32_t idx = Add(n, &replace);
    if (replace != kNone) Replace(replace, idx);
    return true;
  }

  bool Open(Kind kind) {
    uint32_t replace;
    uint32_t idx = Add(Node{.kind = kind}, &replace);
    stack_.push_back(Frame{idx, replace, nullptr});
    return true;
  }

  bool Close() {
    Frame f = std::move(stack_.back());
    stack_.pop_back();
    // An object or array can replace the earlier member only now, when its own child links and
    // count are final.
    if (f.replace != kNone) Replace(f.replace, f.node);
    return true;
  }

  JsonTree* t_;
  std::vector<Frame> stack_;
  uint32_t key_off_ = 0;
  uint32_t key_len_ = 0;
  uint32_t replace_ = kNone;
  uint32_t* index_slot_ = nullptr;
};

std::optional<JsonTree> JsonTree::Parse(std::string_view json) {
  // Decoded JSON strings are no longer than their written form, so this size limit keeps offsets
  // and node indexes within 32 bits.
  if (json.size() >= UINT32_MAX / 2 || !NestingWithin(json)) return std::nullopt;
  JsonTree tree;
  JsonTreeBuilder builder(&tree, json.size());
  bool ok = false;
  try {
    // Text left over after the root value counts as a parse error, so it yields no tree.
    ok = nlohmann::json::sax_parse(json.begin(), json.end(), &builder);
  } catch (const nlohmann::json::exception&) {
    ok = false;
  }
  if (!ok || tree.nodes_.empty()) return std::nullopt;
  return tree;
}

}  // namespace vornami::optimize::reduce
