// Package-private helpers: the HTTP client the calls share and strict
// readers of the server's JSON answers (a field of the wrong kind fails the
// answer, a missing or null field keeps its zero value).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "httpclient/httpclient.h"

namespace vornami::ollama::internal {

// No total or header time-out of its own: callers bound each call with
// their Context (and a deadline where the call has a time-out).
std::shared_ptr<httpclient::Client> SharedClient();

// Parses one JSON value that must be an object (null counts as an empty one).
base::Result<nlohmann::json> DecodeObject(std::string_view body);

base::Status ReadString(const nlohmann::json& obj, std::string_view key, std::string* out);
base::Status ReadInt(const nlohmann::json& obj, std::string_view key, int64_t* out);
// The member when present and not null; nullptr otherwise.
const nlohmann::json* Member(const nlohmann::json& obj, std::string_view key);

}  // namespace vornami::ollama::internal
