// The protocol's record reader and its base64 members (package-internal).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json_record.h"

namespace vornami::protocol::codec {

namespace json = base::json;
using base::Error;
using base::Result;

// Failures read "decode <Record>: ..." and "field <Record>.<key>: ...". A
// nested record's own error is passed on as it is: it already names its
// record and field (and a ContentBlock's carries its fixed prefix).
class Fields : public json::RecordReader {
 public:
  Fields(std::string_view record, std::string_view text);

  // Base64 bytes; null reads as absent.
  void Bytes(std::string_view key, std::optional<std::string>& out);
};

}  // namespace vornami::protocol::codec
