// A parsed JSON document for the reducers (reduce_json.cpp, toon.cpp): all
// nodes in one array and all strings in one buffer, so a large tool result
// costs a few allocations instead of one per value. Object members keep
// their document order; a repeated key keeps its first place and takes the
// last value. Not part of the package's interface.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vornami::optimize::reduce {

class JsonTree {
 public:
  static constexpr uint32_t kNone = UINT32_MAX;

  enum class Kind : uint8_t { kNull, kBool, kInt, kUint, kFloat, kString, kArray, kObject };

  struct Node {
    Kind kind = Kind::kNull;
    bool b = false;
    uint32_t count = 0;     // members or elements
    uint32_t first = kNone;  // first member or element
    uint32_t last = kNone;
    uint32_t next = kNone;   // next member or element of the parent
    uint32_t key_off = 0;    // member key in the string buffer
    uint32_t key_len = 0;
    union {
      int64_t i;
      uint64_t u;
      double d;
      struct {
        uint32_t off;  // string value in the string buffer
        uint32_t len;
      } str;
    } v{};

    bool IsContainer() const { return kind == Kind::kArray || kind == Kind::kObject; }
  };

  // One complete JSON value nested at most kMaxJSONDepth deep; none otherwise.
  static std::optional<JsonTree> Parse(std::string_view json);

  uint32_t root() const { return 0; }
  const Node& operator[](uint32_t i) const { return nodes_[i]; }
  std::string_view Key(const Node& n) const { return {chars_.data() + n.key_off, n.key_len}; }
  std::string_view Str(const Node& n) const { return {chars_.data() + n.v.str.off, n.v.str.len}; }

  // The children of a container in order: for (uint32_t c : tree.Children(n)).
  class ChildRange {
   public:
    class Iter {
     public:
      Iter(const JsonTree* t, uint32_t i) : t_(t), i_(i) {}
      uint32_t operator*() const { return i_; }
      Iter& operator++() {
        i_ = (*t_)[i_].next;
        return *this;
      }
      bool operator!=(const Iter& o) const { return i_ != o.i_; }

     private:
      const JsonTree* t_;
      uint32_t i_;
    };
    ChildRange(const JsonTree* t, uint32_t first) : t_(t), first_(first) {}
    Iter begin() const { return {t_, first_}; }
    Iter end() const { return {t_, kNone}; }

   private:
    const JsonTree* t_;
    uint32_t first_;
  };
  ChildRange Children(const Node& n) const { return {this, n.first}; }

 private:
  friend class JsonTreeBuilder;
  std::vector<Node> nodes_;
  std::string chars_;
};

}  // namespace vornami::optimize::reduce
