// Defaults, paths, the system language and the checks made before a service
// starts.
#include "config/config.h"

#include <cstdlib>
#include <mutex>

#include <fmt/format.h>

#include "base/files.h"
#include "base/text.h"
#include "config/internal/parse.h"
#include "httpclient/httpclient.h"

#ifndef VORNAMI_BUILD_DEFAULT_TOKEN
#define VORNAMI_BUILD_DEFAULT_TOKEN ""
#endif
#ifndef VORNAMI_BUILD_DEFAULT_RELAY_URL
#define VORNAMI_BUILD_DEFAULT_RELAY_URL "https://relay.vornami.net"
#endif

namespace vornami::config {
namespace {

std::mutex& DefaultTokenMu() {
  static std::mutex mu;
  return mu;
}
std::string& DefaultTokenValue() {
  static std::string token;
  return token;
}

bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsHex(char c) {
  return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Characters a host may hold unescaped (besides letters and digits).
bool HostCharAllowed(unsigned char c) {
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
  return (c | 0x20) - 'a' + 10;
}

// Every "%" must start a two-digit hex escape. In a host name only escapes
// of non-ASCII bytes are allowed, besides "%25".
bool ValidEscapes(std::string_view s, bool host) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    if (i + 2 >= s.size() || !IsHex(s[i + 1]) || !IsHex(s[i + 2])) return false;
    if (host && HexVal(s[i + 1]) < 8 && s.substr(i, 3) != "%25") return false;
    i += 2;
  }
  return true;
}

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
base::Result<internal::ParsedURL> ParseBeforeFragment(std::string_view raw) {
  for (unsigned char c : raw) {
    if (c < 0x20 || c == 0x7f) return base::Fail("net/url: invalid control character in URL");
  }
  internal::ParsedURL u;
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
      if (i == 0) return base::Fail("missing protocol scheme");
      u.scheme = base::ToLower(rest.substr(0, i));
      rest = rest.substr(i + 1);
    }
    break;
  }
  if (auto q = rest.find('?'); q != std::string_view::npos) rest = rest.substr(0, q);

  if (!rest.starts_with('/')) {
    if (!u.scheme.empty()) return u;  // opaque ("mailto:x")
    auto slash = rest.find('/');
    auto colon = rest.find(':');
    if (colon != std::string_view::npos && (slash == std::string_view::npos || colon < slash)) {
      return base::Fail("first path segment in URL cannot contain colon");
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
      if (close == std::string_view::npos) return base::Fail("missing ']' in host");
      name = host.substr(1, close - 1);
      port = host.substr(close + 1);
      if (!port.empty() && !port.starts_with(':')) {
        return base::Fail(fmt::format("invalid port {} after host", base::Quote(port)));
      }
    } else if (auto colon = host.rfind(':'); colon != std::string_view::npos) {
      name = host.substr(0, colon);
      port = host.substr(colon);
    }
    if (!port.empty()) {
      for (char c : port.substr(1)) {
        if (!IsDigit(c)) {
          return base::Fail(fmt::format("invalid port {} after host", base::Quote(port)));
        }
      }
    }
    for (unsigned char c : host) {
      if (!HostCharAllowed(c)) {
        return base::Fail(fmt::format("invalid character {} in host name",
                                      base::Quote(std::string(1, static_cast<char>(c)))));
      }
    }
    if (!ValidEscapes(host, /*host=*/true)) {
      return base::Fail(fmt::format("invalid URL escape in host {}", base::Quote(host)));
    }
    if (host.size() < authority.size() &&
        !ValidUserinfo(authority.substr(0, authority.size() - host.size() - 1))) {
      return base::Fail("net/url: invalid userinfo");
    }
    u.hostname = std::string(name);
  }
  if (!ValidEscapes(path, false)) return base::Fail("invalid URL escape in path");
  return u;
}

}  // namespace

namespace internal {

base::Result<ParsedURL> ParseURL(std::string_view raw) {
  std::string_view frag;
  if (auto hash = raw.find('#'); hash != std::string_view::npos) {
    frag = raw.substr(hash + 1);
    raw = raw.substr(0, hash);
  }
  auto u = ParseBeforeFragment(raw);
  if (u && !ValidEscapes(frag, false)) return base::Fail("invalid URL escape in fragment");
  return u;
}

}  // namespace internal

namespace {

bool RelayTargetAllowed(std::string_view scheme, std::string_view host) {
  if (scheme == "https") return true;
  return scheme == "http" && (host == "localhost" || host == "127.0.0.1");
}

}  // namespace

base::Status CheckRelayURL(const std::string& url) {
  auto written = internal::ParseURL(url);
  if (url.empty() || !written) {
    return base::Fail(fmt::format("invalid relay_url: {}", base::Quote(url)),
                      base::ErrorCode::kInvalidArgument);
  }
  // The transport's own parser must agree as well, so the check and the
  // request can never differ about where a credential goes. A URL that the
  // transport refuses is never requested; its written form decides alone.
  auto sent = httpclient::ParseURL(url);
  if (RelayTargetAllowed(written->scheme, written->hostname) &&
      (!sent || RelayTargetAllowed(sent->scheme, sent->host))) {
    return {};
  }
  return base::Fail(fmt::format("relay_url must use HTTPS: {}", base::Quote(url)),
                    base::ErrorCode::kInvalidArgument);
}

const std::string& DefaultRelayURL() {
  static const std::string url = VORNAMI_BUILD_DEFAULT_RELAY_URL;
  return url;
}

const std::string& BuildDefaultToken() {
  static const std::string token = VORNAMI_BUILD_DEFAULT_TOKEN;
  return token;
}

std::string DefaultToken() {
  std::lock_guard lock(DefaultTokenMu());
  return DefaultTokenValue();
}

void SetDefaultToken(std::string token) {
  std::lock_guard lock(DefaultTokenMu());
  DefaultTokenValue() = std::move(token);
}

Config DefaultConfig() {
  Config c;
  c.Token = DefaultToken();
  c.Language = systemLanguage();
  c.RelayURL = DefaultRelayURL();
  return c;
}

base::Result<std::filesystem::path> ConfigDir() {
  auto home = base::HomeDir();
  if (home.empty()) return base::Fail("$HOME is not defined", base::ErrorCode::kNotFound);
  return home / ".vornami";
}

base::Result<std::filesystem::path> ConfigPath() {
  auto dir = ConfigDir();
  if (!dir) return base::Fail(dir.error());
  return *dir / "config.toml";
}

std::string systemLanguage() {
  for (const char* name : {"LANG", "LC_ALL", "LC_MESSAGES", "LANGUAGE"}) {
    const char* v = std::getenv(name);
    if (v != nullptr && *v != '\0') return langFromLocale(v);
  }
  return "English";
}

std::string langFromLocale(std::string_view locale) {
  static constexpr std::pair<std::string_view, std::string_view> kLanguages[] = {
      {"en", "English"},   {"zh", "Chinese"},    {"ja", "Japanese"},   {"ko", "Korean"},
      {"es", "Spanish"},   {"fr", "French"},     {"de", "German"},     {"pt", "Portuguese"},
      {"ru", "Russian"},   {"ar", "Arabic"},     {"hi", "Hindi"},      {"it", "Italian"},
      {"nl", "Dutch"},     {"pl", "Polish"},     {"tr", "Turkish"},    {"vi", "Vietnamese"},
      {"th", "Thai"},      {"sv", "Swedish"},    {"da", "Danish"},     {"no", "Norwegian"},
      {"fi", "Finnish"},   {"cs", "Czech"},      {"uk", "Ukrainian"},  {"ro", "Romanian"},
      {"hu", "Hungarian"}, {"el", "Greek"},      {"he", "Hebrew"},     {"id", "Indonesian"},
      {"ms", "Malay"},     {"ca", "Catalan"},    {"hr", "Croatian"},   {"sk", "Slovak"},
      {"bg", "Bulgarian"}, {"sr", "Serbian"},    {"lt", "Lithuanian"}, {"lv", "Latvian"},
      {"et", "Estonian"},  {"sl", "Slovenian"},
  };
  std::string_view s = locale;
  if (auto dot = s.find('.'); dot != std::string_view::npos) s = s.substr(0, dot);
  if (auto us = s.find('_'); us != std::string_view::npos) s = s.substr(0, us);
  std::string code = base::ToLower(base::TrimSpace(s));
  for (const auto& [k, name] : kLanguages) {
    if (code == k) return std::string(name);
  }
  return "English";
}

base::Status Config::Validate(std::string_view /*mode*/) const {
  if (auto st = CheckRelayURL(RelayURL); !st) return st;
  if (RelayToken.empty()) {
    return base::Fail("relay_token is required. Run `vornami login` to authenticate",
                      base::ErrorCode::kInvalidArgument);
  }
  if (ListenPort < 1 || ListenPort > 65535) {
    return base::Fail(fmt::format("invalid listen_port: {} (must be 1-65535)", ListenPort),
                      base::ErrorCode::kInvalidArgument);
  }
  if (DashboardPort < 0 || DashboardPort > 65535) {
    return base::Fail(fmt::format("invalid dashboard_port: {} (must be 1-65535)", DashboardPort),
                      base::ErrorCode::kInvalidArgument);
  }
  return {};
}

bool Config::TermsAcceptedForMode(std::string_view mode) const {
  if (PrivacyAccepted) return true;
  if (mode == "group" || mode == "network") return TermsAcceptedUse && TermsAcceptedGive;
  if (mode == "private") return TermsAcceptedUse;
  return false;
}

}  // namespace vornami::config
