#include "base/base64.h"

#include <algorithm>
#include <cstdint>

#include <fmt/format.h>

namespace vornami::base {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int Sextet(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

std::unexpected<Error> Illegal(size_t at) {
  return Fail(fmt::format("illegal base64 data at input byte {}", at), ErrorCode::kInvalidArgument);
}

std::string WithoutLineEnds(std::string_view text) {
  std::string clean;
  clean.reserve(text.size());
  for (char c : text) {
    if (c != '\r' && c != '\n') clean += c;
  }
  return clean;
}

// Appends the n-1 bytes that n sextets (2, 3 or 4) carry.
void AppendGroup(std::string& out, const int* v, size_t n) {
  uint32_t bits = 0;
  for (size_t j = 0; j < 4; ++j) bits = (bits << 6) | static_cast<uint32_t>(j < n ? v[j] : 0);
  out += static_cast<char>((bits >> 16) & 0xff);
  if (n > 2) out += static_cast<char>((bits >> 8) & 0xff);
  if (n > 3) out += static_cast<char>(bits & 0xff);
}

}  // namespace

void AppendBase64(std::string& out, std::string_view data) {
  const size_t at = out.size();
  out.resize(at + (data.size() + 2) / 3 * 4);
  char* o = out.data() + at;
  const auto* in = reinterpret_cast<const unsigned char*>(data.data());
  size_t i = 0;
  for (; i + 3 <= data.size(); i += 3, o += 4) {
    const uint32_t n = (uint32_t{in[i]} << 16) | (uint32_t{in[i + 1]} << 8) | in[i + 2];
    o[0] = kAlphabet[(n >> 18) & 63];
    o[1] = kAlphabet[(n >> 12) & 63];
    o[2] = kAlphabet[(n >> 6) & 63];
    o[3] = kAlphabet[n & 63];
  }
  const size_t rest = data.size() - i;
  if (rest > 0) {
    uint32_t n = uint32_t{in[i]} << 16;
    if (rest == 2) n |= uint32_t{in[i + 1]} << 8;
    o[0] = kAlphabet[(n >> 18) & 63];
    o[1] = kAlphabet[(n >> 12) & 63];
    o[2] = rest == 2 ? kAlphabet[(n >> 6) & 63] : '=';
    o[3] = '=';
  }
}

std::string EncodeBase64(std::string_view data) {
  std::string out;
  AppendBase64(out, data);
  return out;
}

namespace {

// Reads group by group, so the first character out of place is the one
// reported.
Result<std::string> Decode(std::string_view text, bool padded) {
  const std::string clean = WithoutLineEnds(text);
  std::string out;
  out.reserve(clean.size() / 4 * 3 + 2);
  for (size_t i = 0; i < clean.size(); i += 4) {
    const size_t avail = std::min<size_t>(4, clean.size() - i);
    const bool last = i + 4 >= clean.size();
    int v[4];
    size_t n = 0;  // sextets in this group
    for (; n < avail; ++n) {
      const char c = clean[i + n];
      if (c == '=') break;
      v[n] = Sextet(c);
      if (v[n] < 0) return Illegal(i + n);
    }
    if (n < avail) {
      // Padding: only in a padded text, only in the last full group, and
      // only after two or three sextets, up to the group's end.
      if (!padded || avail < 4 || n < 2 || !last) return Illegal(i + n);
      for (size_t j = n + 1; j < 4; ++j) {
        if (clean[i + j] != '=') return Illegal(i + n);  // the padding that went wrong
      }
    } else if (n < 4 && (padded || n == 1)) {
      // A short last group needs its padding, and one sextet carries no byte.
      return Illegal(padded ? i : i + n - 1);
    }
    AppendGroup(out, v, n);
  }
  return out;
}

}  // namespace

Result<std::string> DecodeBase64(std::string_view text) { return Decode(text, true); }

Result<std::string> DecodeBase64Unpadded(std::string_view text) { return Decode(text, false); }

}  // namespace vornami::base
