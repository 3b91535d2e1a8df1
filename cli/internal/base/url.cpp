// URLs read with the rules of Go's net/url, which the configuration file and
// the web tools' inputs grew up with.
#include "base/url.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/text.h"

namespace vornami::base {
namespace {

bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsHex(char c) {
  return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Characters a host may hold unescaped (besides letters and digits).
bool HostCharAllowed(unsigned char c) {
  // Bytes from 0x80 up pass, so a host may hold raw UTF-8; as a signed char such a byte would be
  // negative and fail this test.
  if (c >= 0x80 || IsAlpha(static_cast<char>(c)) || IsDigit(static_cast<char>(c))) return true;
  switch (c) {
    case '!': case '$': case '&': case '\'': case '(': case ')': case '*':
    case '+': case ',': case ';': case '=': case ':': case '[': case ']':
    case '<': case '>': case '"': case '-': case '.': case '_': case '~':
    case '%':
      return true;
    default:
      return false;
  }
}

int HexVal(char c) {
  if (IsDigit(c)) return c - '0';
  // Setting bit 0x20 lower-cases a letter: 'F' (0x46) becomes 'f' and gives 15. Call this only for
  // characters that IsHex accepts.
  return (c | 0x20) - 'a' + 10;
}

// "%XX" escapes decoded ("+" as a space when asked); the caller has checked
// the escapes, an unfinished one stays as it is.
std::string Unescape(std::string_view s, bool plus_is_space) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    // The bound leaves room for both digits, so "%2F" at the very end still decodes, while "%2" is
    // copied as written.
    if (s[i] == '%' && i + 2 < s.size() && IsHex(s[i + 1]) && IsHex(s[i + 2])) {
      out += static_cast<char>(HexVal(s[i + 1]) * 16 + HexVal(s[i + 2]));
      i += 2;
    } else if (s[i] == '+' && plus_is_space) {
      out += ' ';
    } else {
      out += s[i];
    }
  }
  return out;
}

// Every "%" must start a two-digit hex escape. In a host name only escapes
// of non-ASCII bytes are allowed, besides "%25".
bool ValidEscapes(std::string_view s, bool host) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    if (i + 2 >= s.size() || !IsHex(s[i + 1]) || !IsHex(s[i + 2])) return false;
    // A first digit below 8 means a byte under 0x80, so "%41" in a host fails and "%C3" passes.
    if (host && HexVal(s[i + 1]) < 8 && s.substr(i, 3) != "%25") return false;
    i += 2;
  }
  return true;
}

// Unlike a host, user info may not hold raw bytes from 0x80 up; they have to come as escapes,
// which the closing ValidEscapes call checks by the non-host rule.
bool ValidUserinfo(std::string_view s) {
  for (char c : s) {
    if (IsAlpha(c) || IsDigit(c)) continue;
    switch (c) {
      case '-': case '.': case '_': case ':': case '~': case '!': case '$': case '&':
      case '\'': case '(': case ')': case '*': case '+': case ',': case ';': case '=':
      case '%': case '@':
        continue;
      default:
        return false;
    }
  }
  return ValidEscapes(s, false);
}

// The URL before its fragment, parsed as net/url does.
Result<URL> ParseBeforeFragment(std::string_view raw) {
  // Unsigned, because as signed chars the bytes of UTF-8 text would be negative and caught by the
  // `< 0x20` test.
  for (unsigned char c : raw) {
    if (c < 0x20 || c == 0x7f) return Fail("net/url: invalid control character in URL");
  }
  URL u;
  std::string_view rest = raw;

  // Scheme: a letter, then letters, digits, "+", "-", "."; ends at ":".
  for (size_t i = 0; i < rest.size(); ++i) {
    char c = rest[i];
    if (IsAlpha(c)) continue;
    if (IsDigit(c) || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return Fail("missing protocol scheme");
      u.scheme = ToLower(rest.substr(0, i));
      rest = rest.substr(i + 1);
    }
    break;
  }
  // The query is cut off first, so that a '/', ':' or '@' inside it is not taken for part of the
  // authority or path.
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    u.raw_query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }

  if (!rest.starts_with('/')) {
    if (!u.scheme.empty()) {  // opaque ("mailto:x")
      u.opaque = std::string(rest);
      return u;
    }
    auto slash = rest.find('/');
    auto colon = rest.find(':');
    if (colon != std::string_view::npos && (slash == std::string_view::npos || colon < slash)) {
      return Fail("first path segment in URL cannot contain colon");
    }
  }
  std::string_view path = rest;
  if ((!u.scheme.empty() || !rest.starts_with("///")) && rest.starts_with("//")) {
    std::string_view authority = rest.substr(2);
    path = {};
    if (auto slash = authority.find('/'); slash != std::string_view::npos) {
      path = authority.substr(slash);
      authority = authority.substr(0, slash);
    }
    std::string_view host = authority;
    if (auto at = authority.rfind('@'); at != std::string_view::npos) {
      host = authority.substr(at + 1);
    }
    std::string_view name = host;
    std::string_view port;
    if (host.starts_with('[')) {
      auto close = host.rfind(']');
      if (close == std::string_view::npos) return Fail("missing ']' in host");
      // For "[::1]:80" `close` is 4, so the name is "::1" and the port ":80"; colons inside the
      // brackets are not taken for the port's.
      name = host.substr(1, close - 1);
      port = host.substr(close + 1);
      if (!port.empty() && !port.starts_with(':')) {
        return Fail(fmt::format("invalid port {} after host", Quote(port)));
      }
    } else if (auto colon = host.rfind(':'); colon != std::string_view::npos) {
      name = host.substr(0, colon);
      // The port keeps its ':' until it is stored, so "host:" passes the digit check and ends with
      // an empty port.
      port = host.substr(colon);
    }
    if (!port.empty()) {
      for (char c : port.substr(1)) {
        if (!IsDigit(c)) {
          return Fail(fmt::format("invalid port {} after host", Quote(port)));
        }
      }
    }
    for (unsigned char c : host) {
      if (!HostCharAllowed(c)) {
        return Fail(fmt::format("invalid character {} in host name",
                                      Quote(std::string(1, static_cast<char>(c)))));
      }
    }
    if (!ValidEscapes(host, /*host=*/true)) {
      return Fail(fmt::format("invalid URL escape in host {}", Quote(host)));
    }
    if (host.size() < authority.size() &&
        !ValidUserinfo(authority.substr(0, authority.size() - host.size() - 1))) {
      return Fail("net/url: invalid userinfo");
    }
    u.has_authority = true;
    u.host = std::string(host);
    u.hostname = std::string(name);
    u.port = port.empty() ? "" : std::string(port.substr(1));
  }
  if (!ValidEscapes(path, false)) return Fail("invalid URL escape in path");
  u.path = Unescape(path, false);
  return u;
}

}  // namespace

// The fragment goes first, so a '?' after the '#' starts no query. Its escapes are checked and it
// is then dropped; an error in the rest is reported ahead of one in the fragment.
Result<URL> ParseURL(std::string_view raw) {
  std::string_view frag;
  if (auto hash = raw.find('#'); hash != std::string_view::npos) {
    frag = raw.substr(hash + 1);
    raw = raw.substr(0, hash);
  }
  auto u = ParseBeforeFragment(raw);
  if (u && !ValidEscapes(frag, false)) return Fail("invalid URL escape in fragment");
  return u;
}

std::vector<std::pair<std::string, std::string>> ParseQuery(std::string_view raw_query) {
  std::vector<std::pair<std::string, std::string>> out;
  for (std::string_view part : Split(raw_query, "&")) {
    if (part.empty()) continue;
    size_t eq = part.find('=');
    std::string_view k = part.substr(0, eq);
    std::string_view v = eq == std::string_view::npos ? std::string_view{} : part.substr(eq + 1);
    // Checked before decoding, since Unescape would copy a bad escape through. A part without '=',
    // such as "c", gives the key "c" and an empty value.
    if (!ValidEscapes(k, false) || !ValidEscapes(v, false)) continue;
    out.emplace_back(Unescape(k, true), Unescape(v, true));
  }
  return out;
}

std::vector<std::string> QueryValues(std::string_view raw_query, std::string_view key) {
  std::vector<std::string> out;
  for (auto& [k, v] : ParseQuery(raw_query)) {
    // Keys are compared after decoding, so the key "a b" matches "a+b=1".
    if (k == key) out.push_back(std::move(v));
  }
  return out;
}

std::string EncodeQuery(std::vector<std::pair<std::string, std::string>> pairs) {
  std::stable_sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out;
  for (const auto& [k, v] : pairs) {
    // An empty `out` marks the first pair reliably, because each pair adds at least its '='.
    if (!out.empty()) out += '&';
    out += QueryEscape(k);
    out += '=';
    out += QueryEscape(v);
  }
  return out;
}

}  // namespace vornami::base
