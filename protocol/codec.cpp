#include "protocol/codec.h"

#include <fmt/format.h>

namespace vornami::protocol::codec {

namespace {
constexpr json::RecordErrors kDecodeErrors{.object = "decode {}", .field = "field {}.{}"};
}  // namespace

Fields::Fields(std::string_view record, std::string_view text)
    : RecordReader(record, text, kDecodeErrors) {}

void Fields::Bytes(std::string_view key, std::optional<std::string>& out) {
  Value(key, out, [](const json::Raw& r) -> Result<std::string> {
    auto s = json::DecodeString(r.text());
    if (!s) return std::unexpected(s.error());
    return Base64Decode(*s);
  });
}

namespace {
constexpr char kAlphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int Sextet(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}
}  // namespace

std::string Base64Encode(std::string_view data) {
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    uint32_t n = (uint8_t(data[i]) << 16) | (uint8_t(data[i + 1]) << 8) | uint8_t(data[i + 2]);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += kAlphabet[n & 63];
  }
  size_t rest = data.size() - i;
  if (rest > 0) {
    uint32_t n = uint8_t(data[i]) << 16;
    if (rest == 2) n |= uint8_t(data[i + 1]) << 8;
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += rest == 2 ? kAlphabet[(n >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// Strict like Go's StdEncoding: padding required, line ends skipped.
Result<std::string> Base64Decode(std::string_view text) {
  std::string clean;
  clean.reserve(text.size());
  for (char c : text) {
    if (c != '\r' && c != '\n') clean += c;
  }
  auto illegal = [](size_t at) {
    return base::Fail(fmt::format("illegal base64 data at input byte {}", at),
                      base::ErrorCode::kInvalidArgument);
  };
  if (clean.size() % 4 != 0) return illegal(clean.size() / 4 * 4);
  std::string out;
  out.reserve(clean.size() / 4 * 3);
  for (size_t i = 0; i < clean.size(); i += 4) {
    int v[4];
    int pad = 0;
    for (int j = 0; j < 4; ++j) {
      char c = clean[i + j];
      if (c == '=' && i + 4 == clean.size() && j >= 2) {
        if (j == 2 && clean[i + 3] != '=') return illegal(i + j);
        v[j] = 0;
        ++pad;
        continue;
      }
      v[j] = Sextet(c);
      if (v[j] < 0) return illegal(i + j);
    }
    uint32_t n = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
    out += char((n >> 16) & 0xff);
    if (pad < 2) out += char((n >> 8) & 0xff);
    if (pad < 1) out += char(n & 0xff);
  }
  return out;
}

}  // namespace vornami::protocol::codec
