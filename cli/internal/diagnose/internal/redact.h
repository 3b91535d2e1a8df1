// The bundle's masking: the fixed patterns (access tokens, Redis and
// PostgreSQL addresses), the user's --redact patterns, and the
// configuration copy's secret keys.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <re2/re2.h>

#include "base/error.h"

namespace vornami::diagnose {

inline constexpr std::string_view kRedacted = "[REDACTED]";

base::Result<std::vector<std::unique_ptr<re2::RE2>>> compileRedactPatterns(const std::vector<std::string>& patterns);

// The user patterns, then the fixed ones; `redacted` tells whether a user
// pattern matched or the fixed ones changed the text.
std::string applyUserRedaction(std::string data, const std::vector<std::unique_ptr<re2::RE2>>& user, bool& redacted);

// The fixed patterns only.
std::string applyFixedPatterns(std::string text);

// A line whose key names a secret gets its value masked; every other line
// goes through the fixed patterns.
std::string redactConfigLine(std::string_view line);
std::string redactConfigTOML(std::string_view text);

// Whether a configuration key holds a secret: the known ones and every key
// that names a token, secret or key.
bool isSecretKey(std::string_view key);

// ASCII letters, digits, "-" and "_" stay; every other character becomes "_".
std::string sanitizeForFilename(std::string_view id);

}  // namespace vornami::diagnose
