// XML parts of office documents as a token stream (package-internal): expat
// with namespace processing, fed in chunks straight from the zip reader.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vornami::convert {

inline constexpr std::string_view kDrawingMLNamespace =
    "http://schemas.openxmlformats.org/drawingml/2006/main";

// Receives the tokens of one part. Character data between two tags comes as
// one piece, entities and character references decoded, CDATA included.
class XmlHandler {
 public:
  virtual ~XmlHandler() = default;
  // `attrs` is expat's list: name, value, name, value, ..., null. Names of
  // namespaced attributes are "uri\x01local".
  virtual void Start(std::string_view ns, std::string_view local, const char** attrs) = 0;
  virtual void End(std::string_view ns, std::string_view local) = 0;
  virtual void Text(std::string_view text) = 0;
};

// The value of the attribute with this local name and namespace (empty for
// an unprefixed attribute); null when absent.
const char* FindAttr(const char** attrs, std::string_view local, std::string_view ns = {});

class XmlStream {
 public:
  explicit XmlStream(XmlHandler& handler);
  ~XmlStream();
  XmlStream(const XmlStream&) = delete;
  XmlStream& operator=(const XmlStream&) = delete;

  // Parses the next chunk; false once the document turned out malformed
  // (the handler has then seen every token before the fault).
  bool Feed(std::string_view chunk);
  // Ends the document; fails with "xml: <reason> at line N" when it is
  // malformed or incomplete.
  base::Status Finish();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A whole part through `handler`.
base::Status ParseXml(std::string_view text, XmlHandler& handler);

}  // namespace vornami::convert
