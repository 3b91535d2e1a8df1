/*
 * Talks to the relay for device login, token revocation and account lookup. Each request goes
 * through Send, which checks the base address, completes the URL and applies the time-out; the
 * calling method then judges the status and decodes the body with the record's FromJSON.
 * PollDeviceFlow marks an expired code in the error's code, where IsExpiredDeviceCode reads it.
 * WaitForAuthorization repeats PollDeviceFlow until the login completes, the deadline passes or
 * something fails.
 */
#include "auth/auth.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/json_record.h"
#include "config/config.h"
#include "httpclient/httpclient.h"

namespace vornami::auth {
namespace {

namespace json = base::json;

// Answers are small; a relay sending more is cut off here.
constexpr size_t kMaxBody = 1 << 20;

constexpr json::RecordErrors kDecodeErrors{};

// One exchange with the relay: the URL rule first, the client's time-out
// over the whole call. `what` is the operation's error context.
base::Result<httpclient::Response> Send(const base::Context& ctx, httpclient::Client& http,
                                        std::chrono::milliseconds timeout,
                                        httpclient::Request req, const std::string& base_url,
                                        std::string_view what) {
  // Runs before anything is sent, so a bearer token already placed in the request headers does not
  // leave for an address the rule refuses.
  if (auto st = config::CheckRelayURL(base_url); !st) return base::WrapFail(what, st.error());
  // Until here req.url holds only the path. No separator is added: the paths begin with a slash,
  // so base_url should not end in one.
  req.url = base_url + req.url;
  // Each call gets a fresh time limit within the caller's context, and at most 1 << 20 = 1,048,576
  // body bytes. An HTTP error status is still a successful exchange here; judging it is left to
  // the callers.
  auto resp = http.Do(ctx.WithTimeout(timeout), req, kMaxBody);
  if (!resp) return base::WrapFail(what, resp.error());
  return resp;
}

httpclient::Request JSONPost(std::string path, std::string body) {
  return {.method = "POST",
          .url = std::move(path),
          .headers = {{"Content-Type", "application/json"}},
          .body = std::move(body)};
}

std::string Bearer(std::string_view token) { return "Bearer " + std::string(token); }

// An interval the relay sent, bounded so the conversion cannot overflow; a
// day is far beyond any code's lifetime.
std::chrono::milliseconds Seconds(int64_t n) {
  // Clamped while still a plain integer, before the conversion multiplies by 1000. A negative
  // value becomes 0, and 100000 becomes 86400 s, or 86,400,000 ms.
  return std::chrono::seconds(std::clamp<int64_t>(n, 0, 86400));
}

}  // namespace

// ---- Records ---------------------------------------------------------------

void DeviceCodeResponse::ToJSON(json::Writer& w) const {
  // All five fields are written even when empty or zero, unlike in PollResponse.
  w.BeginObject();
  w.Field("device_code", device_code);
  w.Field("user_code", user_code);
  w.Field("verification_uri", verification_uri);
  w.Field("expires_in", static_cast<long long>(expires_in));
  w.Field("interval", static_cast<long long>(interval));
  w.EndObject();
}

// Fields are read one after another without a check on each; Done then gives either the filled
// record or the decoding error.
base::Result<DeviceCodeResponse> DeviceCodeResponse::FromJSON(std::string_view text) {
  json::RecordReader r("DeviceCodeResponse", text, kDecodeErrors);
  DeviceCodeResponse v;
  r.Str("device_code", v.device_code);
  r.Str("user_code", v.user_code);
  r.Str("verification_uri", v.verification_uri);
  r.Int("expires_in", v.expires_in);
  r.Int("interval", v.interval);
  return r.Done(std::move(v));
}

void APIError::ToJSON(json::Writer& w) const {
  w.BeginObject().Field("type", type).Field("message", message).EndObject();
}

base::Result<APIError> APIError::FromJSON(std::string_view text) {
  json::RecordReader r("APIError", text, kDecodeErrors);
  APIError v;
  r.Str("type", v.type);
  r.Str("message", v.message);
  return r.Done(std::move(v));
}

// Only status is written unconditionally. An interval of 0 is left out, and reading the text back
// gives 0 again from the member's default, so an absent value and a zero one are the same to
// callers.
void PollResponse::ToJSON(json::Writer& w) const {
  w.BeginObject();
  w.Field("status", status);
  json::OmitEmpty(w, "interval", interval);
  json::OmitEmpty(w, "token", token);
  json::OmitEmpty(w, "user_id", user_id);
  json::OmitEmpty(w, "github_login", github_login);
  json::OmitEmpty(w, "avatar_url", avatar_url);
  json::OmitEmpty(w, "legacy_token", legacy_token);
  json::OmitEmpty(w, "nodes_transferred", nodes_transferred);
  json::OmitEmpty(w, "balance_transferred", balance_transferred);
  if (error) error->ToJSON(w.Key("error"));
  w.EndObject();
}

base::Result<PollResponse> PollResponse::FromJSON(std::string_view text) {
  json::RecordReader r("PollResponse", text, kDecodeErrors);
  PollResponse v;
  r.Str("status", v.status);
  r.Int("interval", v.interval);
  r.Str("token", v.token);
  r.Str("user_id", v.user_id);
  r.Str("github_login", v.github_login);
  r.Str("avatar_url", v.avatar_url);
  r.Str("legacy_token", v.legacy_token);
  r.Int("nodes_transferred", v.nodes_transferred);
  r.Int("balance_transferred", v.balance_transferred);
  // Kept optional so that PollDeviceFlow can tell an answer without an error object from one whose
  // error has empty fields.
  r.Opt("error", v.error);
  return r.Done(std::move(v));
}

void AccountResponse::ToJSON(json::Writer& w) const {
  w.BeginObject();
  w.Field("user_id", user_id);
  w.Field("github_login", github_login);
  w.Field("avatar_url", avatar_url);
  w.Field("created_at", static_cast<long long>(created_at));
  w.Field("token_count", static_cast<long long>(token_count));
  if (error) error->ToJSON(w.Key("error"));
  w.EndObject();
}

base::Result<AccountResponse> AccountResponse::FromJSON(std::string_view text) {
  json::RecordReader r("AccountResponse", text, kDecodeErrors);
  AccountResponse v;
  r.Str("user_id", v.user_id);
  r.Str("github_login", v.github_login);
  r.Str("avatar_url", v.avatar_url);
  r.Int("created_at", v.created_at);
  r.Int("token_count", v.token_count);
  r.Opt("error", v.error);
  return r.Done(std::move(v));
}

// ---- Client ----------------------------------------------------------------

Client::Client(std::string base_url, std::shared_ptr<httpclient::Client> http,
               std::chrono::milliseconds timeout)
    : base_url_(std::move(base_url)), http_(std::move(http)), timeout_(timeout) {}

// The time-out is set twice: in the HTTP client's options and in Client, which applies it again to
// the context of each call. Copies of the returned Client share one HTTP client through the shared
// pointer.
Client NewClient(std::string base_url, std::chrono::milliseconds timeout) {
  httpclient::Options opts;
  opts.total_timeout = timeout;
  opts.response_header_timeout = timeout;
  return Client(std::move(base_url), std::make_shared<httpclient::Client>(opts), timeout);
}

base::Result<DeviceCodeResponse> Client::StartDeviceFlow(const base::Context& ctx,
                                                         std::string_view legacy_token) const {
  constexpr std::string_view kWhat = "start device flow";
  json::Writer body;
  body.BeginObject();
  if (!legacy_token.empty()) body.Field("legacy_token", legacy_token);
  body.EndObject();
  auto resp = Send(ctx, *http_, timeout_, JSONPost("/v1/auth/device", body.Take()), base_url_,
                   kWhat);
  // Send has already put the operation's name in front of the error; wrapping it again would show
  // the name twice.
  if (!resp) return base::Fail(resp.error());
  if (resp->status != 200) {
    return base::Fail(fmt::format("{}: status {}: {}", kWhat, resp->status, resp->body));
  }
  auto out = DeviceCodeResponse::FromJSON(resp->body);
  if (!out) return base::WrapFail("start device flow: decode", out.error());
  return out;
}

base::Result<PollResponse> Client::PollDeviceFlow(const base::Context& ctx,
                                                  std::string_view device_code) const {
  constexpr std::string_view kWhat = "poll device flow";
  json::Writer body;
  body.BeginObject().Field("device_code", device_code).EndObject();
  auto resp = Send(ctx, *http_, timeout_, JSONPost("/v1/auth/device/poll", body.Take()),
                   base_url_, kWhat);
  if (!resp) return base::Fail(resp.error());
  // Decoded before the status is looked at, because failed polls may carry JSON too. A decoding
  // failure is fatal in itself only with status 200; otherwise the raw body goes into the message
  // instead.
  auto out = PollResponse::FromJSON(resp->body);
  if (resp->status == 200) {
    if (!out) return base::WrapFail("poll device flow: decode", out.error());
    return out;
  }
  // Either sign is enough: a 410 with an unreadable body counts as expired, and so does a 400
  // whose error type is expired_token. A 500 with another type stays kUnknown. The test of out
  // comes first because the body may not have decoded.
  const bool expired = resp->status == 410 || (out && out->error && out->error->type == "expired_token");
  const auto code = expired ? base::ErrorCode::kNotFound : base::ErrorCode::kUnknown;
  // The message uses the best detail there is: the raw body if it did not decode, the relay's type
  // and message if it sent them, and otherwise just the status.
  if (!out) {
    return base::Fail(fmt::format("{}: status {}: {}", kWhat, resp->status, resp->body), code);
  }
  if (out->error) {
    return base::Fail(fmt::format("{}: {}: {}", kWhat, out->error->type, out->error->message), code);
  }
  return base::Fail(fmt::format("{}: unexpected status {}", kWhat, resp->status), code);
}

// Looks at the code alone, so it is meaningful only for errors that came from polling; kNotFound
// from another operation would match as well.
bool IsExpiredDeviceCode(const base::Error& err) { return err.code() == base::ErrorCode::kNotFound; }

base::Status Client::RevokeToken(const base::Context& ctx, std::string_view token) const {
  constexpr std::string_view kWhat = "revoke token";
  auto req = JSONPost("/v1/auth/token/revoke", "{}");
  req.headers.emplace_back("Authorization", Bearer(token));
  auto resp = Send(ctx, *http_, timeout_, std::move(req), base_url_, kWhat);
  if (!resp) return base::Fail(resp.error());
  // The body of a successful answer is not read: status 200 alone counts as revoked.
  if (resp->status != 200) {
    return base::Fail(fmt::format("{}: status {}: {}", kWhat, resp->status, resp->body));
  }
  return {};
}

base::Result<AccountResponse> Client::GetAccount(const base::Context& ctx,
                                                 std::string_view token) const {
  constexpr std::string_view kWhat = "get account";
  httpclient::Request req{.method = "GET",
                          .url = "/v1/auth/account",
                          .headers = {{"Authorization", Bearer(token)}}};
  auto resp = Send(ctx, *http_, timeout_, std::move(req), base_url_, kWhat);
  if (!resp) return base::Fail(resp.error());
  if (resp->status != 200) {
    return base::Fail(fmt::format("{}: status {}: {}", kWhat, resp->status, resp->body));
  }
  auto out = AccountResponse::FromJSON(resp->body);
  if (!out) return base::WrapFail("get account: decode", out.error());
  return out;
}

base::Result<std::optional<PollResponse>> Client::WaitForAuthorization(
    const base::Context& ctx, std::string_view device_code, int64_t interval,
    std::chrono::steady_clock::time_point deadline, const PollSchedule& schedule) const {
  // Each function is defaulted separately, so a test can replace the clock and keep the real
  // sleep. Calling an empty std::function would throw.
  auto now = schedule.now ? schedule.now : [] { return std::chrono::steady_clock::now(); };
  auto sleep = schedule.sleep ? schedule.sleep
                              : [](const base::Context& c, std::chrono::milliseconds d) {
                                  return c.SleepFor(d);
                                };
  // The minimum applies to the first interval: 2 becomes 5 s with the default schedule, 10 stays
  // 10 s, and a negative value is clamped to 0 and then raised to 5 s.
  std::chrono::milliseconds wait =
      std::max<std::chrono::milliseconds>(Seconds(interval), schedule.min_interval);
  // The deadline is checked before the wait, not after it, so a wait begun in time still ends in a
  // poll. With 5 s waits and a deadline 12 s away, polls come at about 5, 10 and 15 s, and then
  // the loop ends.
  while (now() < deadline) {
    if (!sleep(ctx, wait)) return base::Fail(ctx.Err());
    auto answer = PollDeviceFlow(ctx, device_code);
    // There is no retry: one failed exchange ends the wait just as an expired code does, and the
    // error is passed on with its code so that the caller can tell them apart.
    if (!answer) return base::Fail(answer.error());
    // Any other status, including one this code does not know, counts as still pending and leads
    // to another round.
    if (answer->status == "completed") return std::optional<PollResponse>(std::move(*answer));
    // Replaces the wait without applying min_interval, so an answer of 1 means 1 s. Zero, which is
    // also what an absent interval reads as, keeps the current wait.
    if (answer->interval > 0) wait = Seconds(answer->interval);
  }
  // Running out of time is a success holding an empty optional, which keeps it apart from a failed
  // poll.
  return std::optional<PollResponse>();
}

}  // namespace vornami::auth
