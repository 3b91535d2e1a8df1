/*
 * Supplies the error wording and the optional base64 read that wire records share on top of
 * RecordReader.
 */
#include "protocol/internal/codec.h"

#include <fmt/format.h>

#include "base/base64.h"

namespace vornami::protocol::codec {

namespace {
constexpr json::RecordErrors kDecodeErrors{.object = "decode {}", .field = "field {}.{}"};
}  // namespace

Fields::Fields(std::string_view record, std::string_view text)
    : RecordReader(record, text, kDecodeErrors) {}

void Fields::Bytes(std::string_view key, std::optional<std::string>& out) {
  // The JSON string is unescaped before base64 decoding, because a slash may arrive escaped.
  Value(key, out, [](const json::Raw& r) -> Result<std::string> {
    auto s = json::DecodeString(r.text());
    if (!s) return std::unexpected(s.error());
    return base::DecodeBase64(*s);
  });
}

}  // namespace vornami::protocol::codec
