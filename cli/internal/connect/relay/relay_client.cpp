/*
 * Talks HTTP to the relay: one streaming call that posts an envelope and hands back the live
 * answer, and short calls that return a decoded record or a status. The short calls make one
 * exchange through Call, then turn it into a value or a worded error. Calls that carry the API key
 * check the base address first. SendMessage also holds a tunnel request from before the post until
 * the answer is refused or closed, and on a 200 RelayStream takes over that hold. Clients without
 * a transport of their own share one connection pool.
 */
#include "connect/relay/relay_client.h"

#include <charconv>

#include <fmt/format.h>

#include "base/text.h"
#include "config/config.h"
#include "connect/relay/logids.h"
#include "connect/relay/tunnel.h"
#include "logx/logx.h"
#include "timingprofile/timingprofile.h"

namespace vornami::relay {
namespace {

using namespace std::chrono_literals;
using base::ErrorCode;

// Limit for the calls that take no context from their caller.
constexpr auto kOwnTimeout = 10s;
// Answers of the small routes; a relay sending more is cut off.
constexpr size_t kMaxAnswer = 8 << 20;
// What a refusal contributes to its message.
constexpr size_t kMaxErrorBody = 4096;

std::string Bearer(const std::string& key) { return "Bearer " + key; }

// One call's exchange: status and, on 200, the body.
struct Answer {
  // Stays meaningful when the body could not be read, so a caller that needs just the 200 can
  // ignore the read.
  int status = 0;
  std::string body{};
  // Kept apart from the call's own error, so that Decode can report it as a decoding failure and
  // not as a failed request.
  base::Status read{};  // a failed read of a 200 body
};

// Says whether Call sends the API key. Callers that choose kBearer check the address beforehand,
// because Call does not.
enum class Auth { kNone, kBearer };

// The reference stays valid after the temporary pointer is gone, because the shared client is
// never destroyed.
httpclient::Client& TransportOf(const RelayClient& c) {
  return c.Transport ? *c.Transport : *RelayTransport();
}

// Sends one request. Any status but 200 is returned without reading the
// body unless `error_body` asks for its first bytes.
base::Result<Answer> Call(const RelayClient& c, const base::Context& ctx, std::string method, std::string path,
                          std::string body, Auth auth, size_t error_body = 0) {
  httpclient::Request req{.method = std::move(method), .url = c.BaseURL + path};
  if (auth == Auth::kBearer) req.headers.emplace_back("Authorization", Bearer(c.APIKey));
  // Without a body there is no Content-Type header either, as with the GET calls and the ledger
  // reset.
  if (!body.empty()) {
    req.headers.emplace_back("Content-Type", "application/json");
    req.body = std::move(body);
  }
  auto stream = TransportOf(c).Open(ctx, req);
  if (!stream) return std::unexpected(stream.error());
  // From here on an HTTP refusal is a normal Answer. The error result is left for requests that
  // got no answer at all.
  Answer a{.status = (*stream)->status()};
  if (a.status == 200) {
    auto all = (*stream)->ReadAll(kMaxAnswer);
    if (all) {
      a.body = std::move(*all);
    } else {
      a.read = std::unexpected(all.error());
    }
  } else if (error_body > 0) {
    // The text of a refusal is a bonus for the message. If it cannot be read, the body stays empty
    // and the status still tells the story.
    auto prefix = (*stream)->ReadAll(error_body);
    if (prefix) a.body = std::move(*prefix);
  }
  (*stream)->Close();
  return a;
}

// The route's three error forms: "<what>: %w", "<what>: decode: %w",
// "<what>: HTTP %d".
template <class T>
base::Result<T> Decode(std::string_view what, base::Result<Answer> a) {
  if (!a) return base::WrapFail(what, a.error());
  // The status is checked before the read result and the JSON, so a refusal is reported as such
  // and not as a decoding failure.
  if (a->status != 200) return base::Fail(fmt::format("{}: HTTP {}", what, a->status));
  const std::string context = fmt::format("{}: decode", what);
  if (!a->read) return base::WrapFail(context, a->read.error());
  // T::FromJSON gets the first JSON value of the body and not the body as a whole.
  auto first = base::json::FirstValue(a->body);
  if (!first) return base::WrapFail(context, first.error());
  auto v = T::FromJSON(*first);
  if (!v) return base::WrapFail(context, v.error());
  return v;
}

// For routes where a 200 is the whole answer; the body is not looked at.
base::Status NoBody(std::string_view what, base::Result<Answer> a) {
  if (!a) return base::WrapFail(what, a.error());
  if (a->status != 200) return base::Fail(fmt::format("{}: HTTP {}", what, a->status));
  return {};
}

// A call that carries the token goes only to an address that passes the
// relay URL rule.
base::Status CheckBearerTarget(const RelayClient& c, std::string_view what) {
  if (auto st = config::CheckRelayURL(c.BaseURL); !st) return base::WrapFail(what, st.error());
  return {};
}

// Makes a new context for each call, so the 10 s start with that call.
base::Context Own() { return base::Context::Background().WithTimeout(kOwnTimeout); }

}  // namespace

// ---- RelayError ----

std::string RelayError::Text() const {
  if (RetryAfter.count() > 0) {
    return fmt::format("relay: {} (retry after {})", Message, base::FormatDuration(RetryAfter));
  }
  return "relay: " + Message;
}

// The same statuses that TaxonomyClass calls "permanent"; a change to one list has to be made in
// the other.
bool RelayError::IsPermanent() const { return StatusCode == 401 || StatusCode == 413; }

// Sorts a refusal by what a repeat could bring. Statuses without a case of their own, such as 500,
// come out as "uncertain" and not as one of the two firm answers.
std::string RelayError::TaxonomyClass() const {
  switch (StatusCode) {
    case 401:
    case 413:
      return "permanent";
    case 408:
    case 429:
    case 503:
      return "transient";
    default:
      return "uncertain";
  }
}

// Reads a wait given as whole seconds; 0 means no usable wait. The header's other standard form, a
// date, also gives 0.
std::chrono::seconds parseRetryAfter(const httpclient::Headers& headers) {
  auto v = httpclient::HeaderValue(headers, "Retry-After");
  if (!v || v->empty()) return 0s;
  int64_t n = 0;
  const char* end = v->data() + v->size();
  auto [ptr, ec] = std::from_chars(v->data(), end, n);
  // The whole value has to be a positive number: "120" gives 120 s, while "120s", "1.5", "-5" and
  // a number too large for 64 bits give 0.
  if (ec != std::errc() || ptr != end || n <= 0) return 0s;
  // A wait beyond a day is not a wait anyone means; keep the conversion
  // to durations far from overflowing.
  return std::chrono::seconds(std::min<int64_t>(n, 86400 * 365));
}

// Turns a refusal into a message for the user. The known statuses have fixed wording, and the
// relay's own text is used just for the rest.
RelayError parseRelayError(int status, const httpclient::Headers& headers, std::string_view body_prefix) {
  RelayError e{.StatusCode = status};
  switch (status) {
    case 401:
      e.Message = "authentication failed — check your API key";
      break;
    case 408:
      e.Message = "request timed out waiting in queue — try again";
      break;
    case 413:
      e.Message = "request payload too large — reduce message history or context size";
      break;
    case 429:
      // The wait is read for 429 and 503. For other statuses RetryAfter keeps its initial value,
      // even if the relay sent the header.
      e.RetryAfter = parseRetryAfter(headers);
      e.Message = e.RetryAfter.count() > 0
                      ? fmt::format("rate limited — retry after {}", base::FormatDuration(e.RetryAfter))
                      : "rate limited";
      break;
    case 503:
      e.RetryAfter = parseRetryAfter(headers);
      e.Message = e.RetryAfter.count() > 0
                      ? fmt::format("no compute nodes available — retry after {}", base::FormatDuration(e.RetryAfter))
                      : "service unavailable — no compute nodes available";
      break;
    default:
      // A 500 with the body "oops" gives "unexpected status 500: oops", and with an empty body
      // "unexpected status 500".
      e.Message = body_prefix.empty() ? fmt::format("unexpected status {}", status)
                                      : fmt::format("unexpected status {}: {}", status, body_prefix);
  }
  return e;
}

// ---- RelayStream ----

RelayStream::RelayStream(std::unique_ptr<httpclient::Stream> body, base::Context ctx,
                         std::shared_ptr<TunnelClient> tunnel)
    : body_(std::move(body)), ctx_(std::move(ctx)), tunnel_(std::move(tunnel)) {
  // Reads from the body straight away, so a stream must not be built from a null one.
  status_ = body_->status();
  headers_ = body_->headers();
}

// Close cancels the context to end a running Read, and the lock then waits until that Read has
// left. Freeing the body without the lock could pull it away from a Read still using it.
RelayStream::~RelayStream() {
  Close();
  std::lock_guard lock(read_mu_);
  body_.reset();
}

base::Result<std::optional<std::string>> RelayStream::Read() {
  // Held for the whole read, so chunks are taken by one task at a time. Close therefore cannot
  // simply wait for this lock.
  std::lock_guard lock(read_mu_);
  auto closed = [this]() -> base::Result<std::optional<std::string>> {
    // Closing here covers the case where Close found the lock taken and left the body to this
    // Read.
    if (body_) body_->Close();
    return base::Fail("http: read on closed response body", ErrorCode::kIO);
  };
  if (closed_.load()) return closed();
  auto chunk = body_->ReadChunk();
  // The second check catches a Close that came while ReadChunk was waiting. The chunk, or the
  // error the cancelling caused, is replaced by the plain "closed" error.
  if (closed_.load()) return closed();
  return chunk;
}

void RelayStream::Close() {
  // The exchange lets one caller through, so the tunnel's request is given back once even if Close
  // is called by hand and again by the destructor.
  if (!released_.exchange(true) && tunnel_) tunnel_->ReleaseRequest();
  // The flag has to be set before the context is cancelled: a Read woken by the cancelling checks
  // it to learn that it must close the body.
  if (closed_.exchange(true)) return;
  // Wakes a Read waiting on another task; that Read closes the body.
  ctx_.Cancel();
  // Tries the lock and does not wait for it, so Close returns at once while a Read is still on its
  // way out.
  std::unique_lock lock(read_mu_, std::try_to_lock);
  if (lock.owns_lock() && body_) body_->Close();
}

// ---- Transport ----

httpclient::Options RelayTransportOptions() {
  httpclient::Options o;
  o.connect_timeout = 10s;
  o.tls_handshake_timeout = 10s;
  o.response_header_timeout = 30s;
  o.total_timeout = 0ms;
  o.idle_timeout = 0ms;
  o.expect_continue_timeout = 1s;
  // Connections (and their TLS sessions) are kept for the next call: a
  // handshake per request costs more than the request. One idle connection
  // per pooled handle, up to 64 (agents and the app's refreshes at once).
  o.disable_keep_alives = false;
  o.max_idle_conns = 64;
  o.max_idle_conns_per_host = 1;
  o.idle_conn_timeout = 90s;
  o.use_env_proxy = false;
  return o;
}

// One client for the whole process, created on the first call; the language makes that first
// creation safe between threads. The pointer is deliberately never freed, so code that runs during
// exit can still use the client.
std::shared_ptr<httpclient::Client> RelayTransport() {
  static const auto* shared = new std::shared_ptr<httpclient::Client>(
      std::make_shared<httpclient::Client>(RelayTransportOptions()));
  return *shared;
}

// ---- RelayClient ----

RelayClient NewRelayClient(std::string base_url, std::string api_key) {
  // An empty address stands for the configured default relay.
  if (base_url.empty()) base_url = config::DefaultRelayURL();
  return RelayClient{.BaseURL = std::move(base_url), .APIKey = std::move(api_key)};
}

// Posts the envelope and returns the open answer without reading it. The checks run first, then
// the tunnel is opened and a request taken on it, and after that each way out has to give that
// request back.
base::Result<std::unique_ptr<RelayStream>> RelayClient::SendMessage(const base::Context& ctx, std::string envelope,
                                                                    std::string_view request_id,
                                                                    int64_t original_tokens,
                                                                    int64_t prefix_preserved_pct,
                                                                    RelayError* refused) const {
  logx::Printf("[relay] → POST /v1/messages (req={}, vornami envelope, {} bytes)", shortID(request_id),
               envelope.size());
  // Nothing leaves with the token (neither the post nor the tunnel's
  // handshake) unless the address passes the relay URL rule.
  if (auto st = config::CheckRelayURL(BaseURL); !st) return base::WrapFail("relay: create request", st.error());
  if (Tunnel) {
    // Opening comes before acquiring, so a failure here has nothing to release.
    if (auto st = Tunnel->EnsureOpen(ctx); !st) return base::WrapFail("relay: ensure tunnel open", st.error());
    Tunnel->AcquireRequest();
  }
  // For the failures after AcquireRequest. On a 200 it must not run, because RelayStream releases
  // the request when it is closed.
  auto release = [&] {
    if (Tunnel) Tunnel->ReleaseRequest();
  };

  httpclient::Request req{.method = "POST", .url = BaseURL + "/v1/messages", .body = std::move(envelope)};
  req.headers = {{"Content-Type", "application/json"},
                 {"Accept", "text/event-stream"},
                 {"Authorization", Bearer(APIKey)}};
  // The two counts are sent when positive; 0 leaves the header out and does not claim a value of
  // zero.
  if (original_tokens > 0) req.headers.emplace_back("X-Vornami-Original-Tokens", std::to_string(original_tokens));
  if (prefix_preserved_pct > 0) {
    req.headers.emplace_back("X-Vornami-Prefix-Preserved-Pct", std::to_string(prefix_preserved_pct));
  }
  if (Tunnel) {
    // Asked for after EnsureOpen, so the id is that of the tunnel opened for this request. An
    // empty id sends no header.
    if (std::string id = Tunnel->TunnelID(); !id.empty()) req.headers.emplace_back("X-Vornami-CLI-Tunnel-ID", id);
  }
  if (timingprofile::Enabled()) req.headers.emplace_back("X-Vornami-Timing-Profile", "1");

  // The answer's own context: closing the answer cancels it, which ends a
  // read waiting on another task.
  base::Context stream_ctx = ctx.WithCancel();
  auto stream = TransportOf(*this).Open(stream_ctx, req);
  if (!stream) {
    release();
    return base::WrapFail("relay: request failed", stream.error());
  }
  const int status = (*stream)->status();
  if (status == 200) {
    // The stream gets the cancellable context and the tunnel along with the body, since its Close
    // needs all three.
    return std::make_unique<RelayStream>(std::move(*stream), std::move(stream_ctx), Tunnel);
  }
  // A refused request needs the tunnel no longer, so it is released before the error text is read,
  // which may take time.
  release();
  std::string prefix;
  // At most 4096 bytes are taken. If the read fails the prefix stays empty and the message is
  // built from the status alone.
  if (auto p = (*stream)->ReadAll(kMaxErrorBody)) prefix = std::move(*p);
  (*stream)->Close();
  RelayError e = parseRelayError(status, (*stream)->headers(), prefix);
  logx::Printf("[relay] ← HTTP {}: {}", status, e.Message);
  // Gives the caller the status and the wait as values, where the returned error has just the
  // text. It is filled for an HTTP refusal and left untouched when the call fails before a status
  // arrives.
  if (refused != nullptr) *refused = e;
  return base::Fail(e.Text());
}

// Sent without the API key, so the address check of the bearer calls is not made here.
base::Result<StatusResponse> RelayClient::GetStatus() const {
  return Decode<StatusResponse>("relay status", Call(*this, Own(), "GET", "/v1/status", "", Auth::kNone));
}

base::Result<NetworkModelsResponse> RelayClient::GetNetworkModels() const {
  return Decode<NetworkModelsResponse>("relay network models",
                                       Call(*this, Own(), "GET", "/v1/network/models", "", Auth::kNone));
}

base::Status RelayClient::SubmitEval(const base::Context& ctx, const protocol::EvalSubmission& submission) const {
  if (auto st = CheckBearerTarget(*this, "relay eval"); !st) return st;
  protocol::EvalSubmission copy = submission;
  // A version of 0 counts as not set and goes out as 1. The change is made on a copy, so the
  // caller's submission stays as it was.
  if (copy.schema_version == 0) copy.schema_version = 1;
  // Asks for the first bytes of a refusal, unlike the other short calls, because the message below
  // quotes them.
  auto a = Call(*this, ctx, "POST", "/v1/eval", copy.ToJSON(), Auth::kBearer, kMaxErrorBody);
  if (!a) return base::WrapFail("relay eval", a.error());
  if (a->status != 200) return base::Fail(fmt::format("relay eval: HTTP {}: {}", a->status, a->body));
  return {};
}

base::Result<protocol::EvalBaseline> RelayClient::GetEvalBaseline(const base::Context& ctx, std::string_view role,
                                                                  std::string_view model,
                                                                  int64_t suite_version) const {
  // Form-encoded with the keys in ascending order.
  std::string query;
  // The role is sent in every case, the other two when given: model "m1", role "worker" and
  // version 3 make "model=m1&role=worker&suite_version=3", while a role alone makes "role=worker".
  if (!model.empty()) query += "model=" + base::QueryEscape(model) + "&";
  query += "role=" + base::QueryEscape(role);
  if (suite_version > 0) query += "&suite_version=" + std::to_string(suite_version);
  return Decode<protocol::EvalBaseline>(
      "relay eval baseline", Call(*this, ctx, "GET", "/v1/eval/baseline?" + query, "", Auth::kNone));
}

base::Result<BalanceResponse> RelayClient::GetBalance() const {
  if (auto st = CheckBearerTarget(*this, "relay balance"); !st) return std::unexpected(st.error());
  return Decode<BalanceResponse>("relay balance",
                                 Call(*this, Own(), "GET", "/v1/ledger/balance", "", Auth::kBearer));
}

base::Result<WhoamiResponse> RelayClient::Whoami(const base::Context& ctx) const {
  if (auto st = CheckBearerTarget(*this, "relay whoami"); !st) return std::unexpected(st.error());
  return Decode<WhoamiResponse>("relay whoami", Call(*this, ctx, "GET", "/v1/whoami", "", Auth::kBearer));
}

base::Status RelayClient::ResetActive() const {
  if (auto st = CheckBearerTarget(*this, "relay reset-active"); !st) return st;
  return NoBody("relay reset-active", Call(*this, Own(), "POST", "/v1/ledger/reset-active", "", Auth::kBearer));
}

// Takes no context and runs under its own 10 s limit, so it still goes out when the context of the
// request being cancelled has already ended.
base::Status RelayClient::Cancel(std::string_view request_id) const {
  if (auto st = CheckBearerTarget(*this, "relay cancel"); !st) return st;
  base::json::Writer w;
  w.BeginObject().Field("request_id", request_id).EndObject();
  return NoBody("relay cancel", Call(*this, Own(), "POST", "/v1/cancel", w.Take(), Auth::kBearer));
}

base::Result<UserStatsResponse> RelayClient::GetUserStats(std::string_view period) const {
  if (auto st = CheckBearerTarget(*this, "relay user-stats"); !st) return std::unexpected(st.error());
  std::string path = "/v1/user/stats";
  // Escaped, so a period cannot add parameters of its own to the query.
  if (!period.empty()) path += "?period=" + base::QueryEscape(period);
  return Decode<UserStatsResponse>("relay user-stats", Call(*this, Own(), "GET", path, "", Auth::kBearer));
}

base::Result<UserNodesResponse> RelayClient::GetUserNodes(const base::Context& ctx) const {
  if (auto st = CheckBearerTarget(*this, "relay user-nodes"); !st) return std::unexpected(st.error());
  return Decode<UserNodesResponse>("relay user-nodes", Call(*this, ctx, "GET", "/v1/user/nodes", "", Auth::kBearer));
}

// Built on the status route, which is called without the key, so success says that the relay
// answers and not that the key is accepted.
base::Result<RelayClient::PreflightResult> RelayClient::Preflight() const {
  auto st = GetStatus();
  if (!st) return std::unexpected(st.error());
  return PreflightResult{.online_nodes = st->network.online_nodes, .network_model = st->network_model};
}

}  // namespace vornami::relay
