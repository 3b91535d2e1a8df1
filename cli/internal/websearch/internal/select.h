// A parsed HTML page and a small CSS-selector matcher over it: tag, .class,
// #id, [attr], [attr='v'], [attr*='v'], descendant (space) and lists (comma).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

struct GumboInternalNode;

namespace vornami::websearch::internal {

class Document;

// One element of a Document; valid while the Document lives.
class Element {
 public:
  explicit Element(const GumboInternalNode* node) : node_(node) {}
  // The concatenated text of every text node below.
  std::string Text() const;
  std::optional<std::string> Attr(std::string_view name) const;
  // Matching elements below this one, in document order.
  std::vector<Element> Select(std::string_view selector) const;

  const GumboInternalNode* node() const { return node_; }

 private:
  const GumboInternalNode* node_;
};

class Document {
 public:
  // Fails on a page the parser cannot take safely.
  static base::Result<std::unique_ptr<Document>> Parse(std::string_view html);
  ~Document();
  Document(const Document&) = delete;
  Document& operator=(const Document&) = delete;

  std::vector<Element> Select(std::string_view selector) const;

 private:
  Document() = default;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vornami::websearch::internal
