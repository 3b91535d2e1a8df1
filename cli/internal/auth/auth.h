// Client side of the relay's device login: the user authorises this machine
// in a browser with a short code while the program keeps polling; the relay
// then hands over an access token and the user's identity. Also revokes a
// token and reads the account behind one. Stores nothing: callers save what
// they receive in the configuration.
//
//   auto client = auth::NewClient(cfg.RelayURL);
//   auto code = client.StartDeviceFlow(ctx, legacy_token);
//   auto done = client.WaitForAuthorization(ctx, code->device_code, code->interval,
//                                           deadline);
//
// Every call checks the base URL with the relay URL rule first (https, or
// http to localhost / 127.0.0.1), is bounded by the client's time-out (30 s),
// and follows redirects only within the relay's own origin, so a token never
// reaches another host. Nothing here logs; tokens appear in no error text.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"

namespace vornami::httpclient {
class Client;
}

namespace vornami::auth {

inline constexpr std::chrono::milliseconds kTimeout{30000};

// The answer to starting a login.
struct DeviceCodeResponse {
  std::string device_code;       // what the program polls with
  std::string user_code;         // what the user types on the verification page
  std::string verification_uri;  // where the user authorises
  int64_t expires_in = 0;        // seconds until the codes expire
  int64_t interval = 0;          // seconds to wait between polls

  void ToJSON(base::json::Writer& w) const;
  static base::Result<DeviceCodeResponse> FromJSON(std::string_view text);
};

// {"type", "message"} of a failed poll or account read.
struct APIError {
  std::string type;
  std::string message;

  void ToJSON(base::json::Writer& w) const;
  static base::Result<APIError> FromJSON(std::string_view text);
};

// The answer to one poll; every member but `status` may be absent.
struct PollResponse {
  std::string status{};  // "pending", "completed"; other values may come
  int64_t interval = 0;
  std::string token{};
  std::string user_id{};
  std::string github_login{};
  std::string avatar_url{};
  std::string legacy_token{};
  int64_t nodes_transferred = 0;
  int64_t balance_transferred = 0;
  std::optional<APIError> error{};

  void ToJSON(base::json::Writer& w) const;
  static base::Result<PollResponse> FromJSON(std::string_view text);
};

// The account behind a token.
struct AccountResponse {
  std::string user_id{};
  std::string github_login{};
  std::string avatar_url{};
  int64_t created_at = 0;  // as the relay sends it (Unix seconds)
  int64_t token_count = 0;
  std::optional<APIError> error{};

  void ToJSON(base::json::Writer& w) const;
  static base::Result<AccountResponse> FromJSON(std::string_view text);
};

// How WaitForAuthorization waits; tests replace the clock and the sleep.
struct PollSchedule {
  // The start answer's interval is raised to this; a poll answer's own
  // interval is taken as it is.
  std::chrono::seconds min_interval{5};
  std::function<std::chrono::steady_clock::time_point()> now;  // default: steady clock
  // Waits `d`; false when `ctx` ended first. Default: ctx.SleepFor.
  std::function<bool(const base::Context& ctx, std::chrono::milliseconds d)> sleep;
};

// Threads: holds no state that changes; any thread may call it.
class Client {
 public:
  Client(std::string base_url, std::shared_ptr<httpclient::Client> http,
         std::chrono::milliseconds timeout);

  const std::string& base_url() const { return base_url_; }

  // POST /v1/auth/device with {"legacy_token": ...}, or {} when the legacy
  // token is empty (the relay then moves that account's nodes and balance).
  base::Result<DeviceCodeResponse> StartDeviceFlow(const base::Context& ctx,
                                                   std::string_view legacy_token) const;
  // POST /v1/auth/device/poll with {"device_code": ...}. Status 200 gives the
  // answer whatever its status; any other status is an error carrying the
  // relay's error type and message when the body has them. A code the relay
  // calls expired (status 410, or the error type "expired_token") fails
  // with IsExpiredDeviceCode true.
  base::Result<PollResponse> PollDeviceFlow(const base::Context& ctx,
                                            std::string_view device_code) const;
  // POST /v1/auth/token/revoke with {} and the token as bearer.
  base::Status RevokeToken(const base::Context& ctx, std::string_view token) const;
  // GET /v1/auth/account with the token as bearer.
  base::Result<AccountResponse> GetAccount(const base::Context& ctx,
                                           std::string_view token) const;

  // Polls until the user finished: before each poll it waits the interval
  // (`interval` seconds, at least schedule.min_interval; a poll answer's
  // positive interval replaces it, which is how the relay slows a client
  // down). Gives the "completed" answer, nullopt once `deadline` passed
  // first, or the first poll error (a cancelled `ctx` too).
  base::Result<std::optional<PollResponse>> WaitForAuthorization(
      const base::Context& ctx, std::string_view device_code, int64_t interval,
      std::chrono::steady_clock::time_point deadline, const PollSchedule& schedule = {}) const;

 private:
  std::string base_url_;
  std::shared_ptr<httpclient::Client> http_;
  std::chrono::milliseconds timeout_;
};

// The poll failed because the device code expired: polling again cannot help.
bool IsExpiredDeviceCode(const base::Error& err);

// A client for the relay at `base_url` (paths are appended to it as they
// are). Each call waits at most `timeout` in all.
Client NewClient(std::string base_url, std::chrono::milliseconds timeout = kTimeout);

}  // namespace vornami::auth
