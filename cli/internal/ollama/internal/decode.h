// Package-private helpers: the HTTP client the calls share and strict
// readers of the server's JSON answers (a field of the wrong kind fails the
// answer, a missing or null field keeps its zero value).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "httpclient/httpclient.h"

namespace vornami::ollama::internal {

// No total or header time-out of its own: callers bound each call with
// their Context (and a deadline where the call has a time-out).
std::shared_ptr<httpclient::Client> SharedClient();
// The same, but nothing received for `idle` (while waiting for the status
// line or within the body) ends the call; 0 or less: SharedClient().
std::shared_ptr<httpclient::Client> ClientWithIdleTimeout(std::chrono::milliseconds idle);

// One answer of the server. The body is read only for status 200, and only
// when asked for: an error answer, or a body nobody needs, never holds the
// call up.
struct Answer {
  int status = 0;
  std::string body;
  // Set when the body of a 200 answer broke off (a time-out, cancellation
  // or a dropped connection) after the status arrived.
  std::optional<base::Error> body_error;
};
// Fails only when no status arrived (server not reached, time-out, cancel).
base::Result<Answer> Exchange(const base::Context& ctx, const httpclient::Request& req,
                              bool read_body,
                              std::chrono::milliseconds idle = std::chrono::milliseconds(0));
// A time-out or cancellation: reported like a server that did not answer.
bool TimedOutOrCanceled(const base::Error& err);
// The client's idle time-out fired (not the Context's deadline): the server
// took the connection and then went silent.
bool Stalled(const base::Context& ctx, const base::Error& err);

// Parses one JSON value that must be an object (null counts as an empty one).
base::Result<nlohmann::json> DecodeObject(std::string_view body);

base::Status ReadString(const nlohmann::json& obj, std::string_view key, std::string* out);
base::Status ReadInt(const nlohmann::json& obj, std::string_view key, int64_t* out);
// The member when present and not null; nullptr otherwise.
const nlohmann::json* Member(const nlohmann::json& obj, std::string_view key);

}  // namespace vornami::ollama::internal
