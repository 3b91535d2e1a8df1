// Defaults, paths, the system language and the checks made before a service
// starts.
#include "config/config.h"

#include <cstdlib>
#include <mutex>

#include <fmt/format.h>

#include "base/files.h"
#include "base/text.h"
#include "base/url.h"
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

}  // namespace


namespace {

bool RelayTargetAllowed(std::string_view scheme, std::string_view host) {
  if (scheme == "https") return true;
  return scheme == "http" && (host == "localhost" || host == "127.0.0.1");
}

}  // namespace

base::Status CheckRelayURL(const std::string& url) {
  auto written = base::ParseURL(url);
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
