/*
 * Masks secrets in text and turns ids into file name parts. Free text passes through a list of
 * compiled patterns, each match replaced by kRedacted. Configuration text is split into lines, and
 * each line is judged by its key first: a secret key loses its whole value whatever it looks like,
 * while other lines get the fixed patterns. The fixed patterns are compiled once and shared by
 * both paths; the user's patterns are compiled by the caller through compileRedactPatterns and
 * passed in.
 */
#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "base/text.h"
#include "config/config.h"
#include "diagnose/internal/redact.h"

namespace vornami::diagnose {

namespace {

// Entries must be lower case, because isSecretKey lowers the key before it compares.
constexpr std::string_view kSecretKeys[] = {"relay_token", "relay_secret", "web_search_brave_api_key",
                                            "web_search_tinyfish_api_key"};

// Byte-wise (Latin-1) so that any file, valid UTF-8 or not, is matched the
// same way; the patterns are ASCII.
const std::vector<std::unique_ptr<re2::RE2>>& fixedPatterns() {
  // Built on first use and never destroyed, so the returned reference stays valid until the
  // process ends.
  static const auto* patterns = [] {
    RE2::Options o;
    o.set_encoding(RE2::Options::EncodingLatin1);
    o.set_log_errors(false);
    auto* v = new std::vector<std::unique_ptr<re2::RE2>>();
    for (const std::string& p :
         {fmt::format("{}_[A-Za-z0-9_-]+", config::kTokenPrefix), std::string("ctx_[A-Za-z0-9_-]+"),
          std::string("qt_[A-Za-z0-9_-]+"), std::string(R"((?i:rediss?)://[^\s"']+)"),
          std::string(R"((?i:postgres(?:ql)?)://[^\s"']+)")}) {
      v->push_back(std::make_unique<re2::RE2>(p, o));
    }
    return v;
  }();
  return *patterns;
}

std::string lowerASCII(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

}  // namespace

// Stops at the first pattern that does not compile and returns its error, so a caller gets either
// the full list, in the given order, or none of it.
base::Result<std::vector<std::unique_ptr<re2::RE2>>> compileRedactPatterns(const std::vector<std::string>& patterns) {
  std::vector<std::unique_ptr<re2::RE2>> out;
  RE2::Options o;
  o.set_log_errors(false);
  for (const auto& p : patterns) {
    auto re = std::make_unique<re2::RE2>(p, o);
    if (!re->ok()) {
      return base::Fail(fmt::format("error parsing regexp: {}: `{}`", re->error(), p),
                        base::ErrorCode::kInvalidArgument);
    }
    out.push_back(std::move(re));
  }
  return out;
}

std::string applyFixedPatterns(std::string text) {
  for (const auto& re : fixedPatterns()) RE2::GlobalReplace(&text, *re, kRedacted);
  return text;
}

std::string applyUserRedaction(std::string data, const std::vector<std::unique_ptr<re2::RE2>>& user, bool& redacted) {
  // Cleared first, so a value left from an earlier call cannot count as a match.
  redacted = false;
  for (const auto& re : user) {
    if (RE2::GlobalReplace(&data, *re, kRedacted) > 0) redacted = true;
  }
  for (const auto& re : fixedPatterns()) {
    if (RE2::GlobalReplace(&data, *re, kRedacted) > 0) redacted = true;
  }
  return data;
}

bool isSecretKey(std::string_view key) {
  const std::string k = lowerASCII(key);
  if (std::find(std::begin(kSecretKeys), std::end(kSecretKeys), k) != std::end(kSecretKeys)) return true;
  // The account token and any credential a later release adds.
  return k.find("token") != std::string::npos || k.find("secret") != std::string::npos ||
         k.find("key") != std::string::npos;
}

// The text up to and including the first "=" is kept, indentation too, and everything after it is
// replaced, even a trailing comment. A line that starts with "#" has no key and falls through to
// the fixed patterns.
std::string redactConfigLine(std::string_view line) {
  const size_t eq = line.find('=');
  if (eq != std::string_view::npos) {
    std::string_view key = base::TrimSpaceView(line.substr(0, eq));
    if (!key.starts_with("#")) {
      // A quoted key ("relay_token" = ...) names the same setting.
      if (key.size() >= 2 && (key.front() == '"' || key.front() == '\'') && key.back() == key.front()) {
        key = key.substr(1, key.size() - 2);
      }
      if (isSecretKey(key)) return fmt::format("{} \"{}\"", line.substr(0, eq + 1), kRedacted);
    }
  }
  return applyFixedPatterns(std::string(line));
}

std::string redactConfigTOML(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t start = 0;
  while (true) {
    const size_t end = text.find('\n', start);
    out += redactConfigLine(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    // Checked before the newline is added, so the output ends with a newline exactly when the
    // input does.
    if (end == std::string_view::npos) break;
    out += '\n';
    start = end + 1;
  }
  return out;
}

std::string sanitizeForFilename(std::string_view id) {
  std::string out;
  out.reserve(id.size());
  size_t i = 0;
  while (i < id.size()) {
    const unsigned char c = static_cast<unsigned char>(id[i]);
    if (std::isalnum(c) != 0 || c == '-' || c == '_') {
      if (c < 0x80) {
        out += static_cast<char>(c);
        ++i;
        continue;
      }
    }
    out += '_';
    // One "_" per character: skip the continuation bytes of a well-formed
    // UTF-8 sequence; a stray byte counts alone.
    size_t len = 1;
    // Other bytes of 0x80 and up cannot start a UTF-8 sequence, so len stays 1 for them.
    if (c >= 0xC2 && c <= 0xDF) len = 2;
    else if (c >= 0xE0 && c <= 0xEF) len = 3;
    else if (c >= 0xF0 && c <= 0xF4) len = 4;
    size_t n = 1;
    while (n < len && i + n < id.size() && (static_cast<unsigned char>(id[i + n]) & 0xC0) == 0x80) ++n;
    // A complete sequence is skipped whole, so C3 A9 gives one "_". A cut-off one, such as E2 82
    // at the end, advances a single byte at a time and gives two.
    i += n == len ? len : 1;
  }
  return out;
}

}  // namespace vornami::diagnose
