// The dashboard's relay figures (network size, balance, usage statistics,
// the user's computers, the account) with their short-lived caches, and the
// device login that links this installation to an account.
#include <chrono>
#include <string>

#include <fmt/format.h>
#include <httplib.h>

#include "app/app.h"
#include "app/internal/webui.h"
#include "auth/auth.h"
#include "base/context.h"
#include "base/json_record.h"
#include "config/config.h"
#include "logx/logx.h"

namespace vornami::app {

namespace json = base::json;
using namespace std::chrono_literals;

namespace {

// The network, statistics and node entries share this limit. The value is compared with a strict
// less-than, so an entry 29,999 ms old is served and one 30,000 ms old is fetched again.
constexpr auto kRelayFiguresFresh = 30s;
constexpr auto kAccountFresh = 60s;
constexpr auto kUserNodesTimeout = 10s;

void relayJSON(httplib::Response& res, int status, const json::Writer& w) {
  res.status = status;
  res.set_content(w.str() + "\n", "application/json");
}

// Most callers send this with status 200, so the page has to look for the "error" key rather than
// trust the status. The device login uses it with 502 or 410 and a full message instead of a short
// code.
void relayErrorCode(httplib::Response& res, int status, std::string_view code) {
  json::Writer w;
  w.BeginObject().Field("error", code).EndObject();
  relayJSON(res, status, w);
}

template <typename T>
void relayRecord(httplib::Response& res, const T& record) {
  json::Writer w;
  record.ToJSON(w);
  relayJSON(res, 200, w);
}

// Strictly younger than `limit`: an entry exactly that old is stale.
bool relayFresh(std::chrono::system_clock::time_point fetched, std::chrono::system_clock::time_point now,
                std::chrono::system_clock::duration limit) {
  return now - fetched < limit;
}

// The page's poll request. A parse failure comes back as the Result's error, which handleAuthPoll
// turns into a 400 before it contacts the relay.
struct pollBody {
  std::string device_code{};
  static base::Result<pollBody> FromJSON(std::string_view text) {
    json::RecordReader r("poll", text, json::RecordErrors{.object = "", .field = ""});
    pollBody b;
    r.Str("device_code", b.device_code);
    return r.Done(std::move(b));
  }
};

// The poll answer the page sees: the relay's, without either token.
void writePollAnswer(json::Writer& w, const auth::PollResponse& p) {
  // The tokens are cleared on a copy because the answer is const. ToJSON leaves out an emptied
  // token altogether, so the page sees no token key, as the login test checks.
  auth::PollResponse shown = p;
  shown.token.clear();
  shown.legacy_token.clear();
  shown.ToJSON(w);
}

struct relaySettings {
  std::string url;
  std::string token;
};

// Both values come from one config copy, so a login that swaps the config in between cannot pair
// an old URL with a new token.
relaySettings relaySettingsOf(App& app) {
  config::Config cfg = app.ConfigCopy();
  return {cfg.RelayURL, cfg.RelayToken};
}

}  // namespace

// The handlers build a client per call, because URL and token can change between requests. The
// transport comes from the app's dependencies. Account and device login calls use auth::NewClient
// instead and do not pass through here.
relay::RelayClient WebUI::relayClient(const std::string& relay_url, const std::string& relay_token) {
  relay::RelayClient c = relay::NewRelayClient(relay_url, relay_token);
  c.Transport = app_.deps.relayTransport;
  return c;
}

// Tries three sources in order: the figures the connected node already holds, the cached relay
// answer, then the relay itself. The set of keys depends on the source, so the page can rely on
// nodes_online alone.
void WebUI::handleNetworkStatus(const httplib::Request&, httplib::Response& res) {
  std::shared_ptr<NodeConnection> node;
  std::string url;
  {
    std::lock_guard lock(app_.mu);
    // Copying the shared_ptr keeps the node alive after the lock is released, so CachedNetwork
    // runs without holding app_.mu.
    node = app_.server;
    url = app_.cfg ? app_.cfg->RelayURL : "";
  }
  if (node) {
    if (auto net = node->CachedNetwork()) {
      json::Writer w;
      w.BeginObject()
          .Field("nodes_online", static_cast<long long>(net->OnlineNodes))
          .Field("total_tps_capacity", net->TotalCapacity)
          .EndObject();
      return relayJSON(res, 200, w);
    }
  }
  {
    std::lock_guard lock(networkMu);
    if (networkCache && relayFresh(networkCache->fetchedAt, now(), kRelayFiguresFresh)) {
      json::Writer w;
      w.BeginObject()
          .Field("nodes_online", static_cast<long long>(networkCache->nodesOnline))
          .Field("total_tps_capacity", networkCache->totalTpsCapacity)
          .Field("total_concurrent_slots", static_cast<long long>(networkCache->totalConcurrentSlots))
          .EndObject();
      return relayJSON(res, 200, w);
    }
  }
  // The status route takes no credentials: the token stays home.
  auto st = relayClient(url, "").GetStatus();
  json::Writer w;
  if (!st) {
    // A failed fetch is answered as -1 with status 200, which keeps it apart from a real count of
    // 0. Nothing is stored, so the next request asks again.
    w.BeginObject().Field("nodes_online", -1LL).EndObject();
    return relayJSON(res, 200, w);
  }
  {
    // networkMu is not held during the relay call, so a slow relay does not block readers of the
    // entry. Two requests that miss together may both fetch, and the later store wins.
    std::lock_guard lock(networkMu);
    networkCache = networkStatusCache{.nodesOnline = st->network.online_nodes, .fetchedAt = now()};
  }
  w.BeginObject().Field("nodes_online", static_cast<long long>(st->network.online_nodes)).EndObject();
  relayJSON(res, 200, w);
}

// Answers from the app's balance snapshot and does not call the relay. The token matters only when
// there is no snapshot, where it decides which error code is sent.
void WebUI::handleBalance(const httplib::Request&, httplib::Response& res) {
  std::optional<CachedBalance> bal;
  {
    std::shared_lock lock(app_.balanceMu);
    bal = app_.balance;
  }
  if (!bal) {
    return relayErrorCode(res, 200, relaySettingsOf(app_).token.empty() ? "no_token" : "balance_not_available");
  }
  json::Writer w;
  w.BeginObject()
      .Field("tokens_served", static_cast<long long>(bal->TokensServed))
      .Field("tokens_self_served", static_cast<long long>(bal->TokensSelfServed))
      .Field("tokens_consumed", static_cast<long long>(bal->TokensConsumed))
      .Field("balance", static_cast<long long>(bal->Balance))
      .EndObject();
  relayJSON(res, 200, w);
}

void WebUI::handleRelayStats(const httplib::Request& req, httplib::Response& res) {
  relaySettings rs = relaySettingsOf(app_);
  if (rs.token.empty()) return relayErrorCode(res, 200, "no_token");
  std::string period = req.has_param("period") ? req.get_param_value("period") : "";
  // A missing and an empty period both become "7d" before the lookup, so they share the entry of
  // an explicit ?period=7d.
  if (period.empty()) period = "7d";
  {
    std::lock_guard lock(relayStatsMu);
    // There is a single entry, not one per period. A 30d request therefore misses a fresh 7d entry
    // and replaces it.
    if (relayStatsCache && relayStatsCache->period == period &&
        relayFresh(relayStatsCache->fetchedAt, now(), kRelayFiguresFresh)) {
      return relayRecord(res, relayStatsCache->data);
    }
  }
  auto stats = relayClient(rs.url, rs.token).GetUserStats(period);
  // Returning before the store leaves the previous entry in place, so GetCachedRelayStats can
  // still hand out the older figures.
  if (!stats) return relayErrorCode(res, 200, "fetch_failed");
  {
    std::lock_guard lock(relayStatsMu);
    relayStatsCache = relayStatsCacheEntry{.data = *stats, .period = period, .fetchedAt = now()};
  }
  relayRecord(res, *stats);
}

void WebUI::handleUserNodes(const httplib::Request&, httplib::Response& res) {
  relaySettings rs = relaySettingsOf(app_);
  // The token is checked before the cache, so once it is removed even a fresh entry is no longer
  // shown.
  if (rs.token.empty()) return relayErrorCode(res, 200, "no_token");
  {
    std::lock_guard lock(userNodesMu);
    if (userNodesCache && relayFresh(userNodesCache->fetchedAt, now(), kRelayFiguresFresh)) {
      return relayRecord(res, userNodesCache->data);
    }
  }
  // The deadline is set on a context made from tasksCtx_ and covers this call alone.
  auto nodes = relayClient(rs.url, rs.token).GetUserNodes(tasksCtx_.WithTimeout(kUserNodesTimeout));
  if (!nodes) return relayErrorCode(res, 200, "fetch_failed");
  {
    std::lock_guard lock(userNodesMu);
    userNodesCache = userNodesCacheEntry{.data = *nodes, .fetchedAt = now()};
  }
  relayRecord(res, *nodes);
}

// Follows the same token, cache, fetch order as the node list, but with the 60-second limit. A
// completed login empties the entry under the same mutex.
void WebUI::handleAccount(const httplib::Request&, httplib::Response& res) {
  relaySettings rs = relaySettingsOf(app_);
  if (rs.token.empty()) return relayErrorCode(res, 200, "no_token");
  {
    std::lock_guard lock(accountMu);
    if (accountCache && relayFresh(accountCache->fetchedAt, now(), kAccountFresh)) {
      return relayRecord(res, accountCache->data);
    }
  }
  auto account = auth::NewClient(rs.url).GetAccount(tasksCtx_, rs.token);
  if (!account) return relayErrorCode(res, 200, "fetch_failed");
  {
    std::lock_guard lock(accountMu);
    accountCache = accountCacheEntry{.data = *account, .fetchedAt = now()};
  }
  relayRecord(res, *account);
}

// Ignores both age and period: the caller gets whatever was stored last, possibly stale or for 30
// days, and nullopt only if nothing was ever stored.
std::optional<relay::UserStatsResponse> WebUI::GetCachedRelayStats() {
  std::lock_guard lock(relayStatsMu);
  if (!relayStatsCache) return std::nullopt;
  return relayStatsCache->data;
}

std::optional<relay::UserStatsResponse> WebUI::CachedRelayStats() { return GetCachedRelayStats(); }

void WebUI::RefreshRelayStats() {
  relaySettings rs = relaySettingsOf(app_);
  RefreshRelayStats(rs.url, rs.token);
}

// Fills the statistics cache without a web request. An empty token or a failed fetch ends it
// silently, and an older entry then stays.
void WebUI::RefreshRelayStats(const std::string& relay_url, const std::string& relay_token) {
  if (relay_token.empty()) return;
  {
    std::lock_guard lock(relayStatsMu);
    // The period is not compared here, unlike in handleRelayStats: a fresh 30d entry also stops
    // the refresh.
    if (relayStatsCache && relayFresh(relayStatsCache->fetchedAt, now(), kRelayFiguresFresh)) return;
  }
  auto stats = relayClient(relay_url, relay_token).GetUserStats("7d");
  if (!stats) return;
  std::lock_guard lock(relayStatsMu);
  relayStatsCache = relayStatsCacheEntry{.data = std::move(*stats), .period = "7d", .fetchedAt = now()};
}

// ---- Device login ------------------------------------------------------------------

void WebUI::handleAuthStart(const httplib::Request&, httplib::Response& res) {
  relaySettings rs = relaySettingsOf(app_);
  // The current token goes along as the legacy one, so the relay can move
  // a token-only installation's nodes and balance to the account.
  auto code = auth::NewClient(rs.url).StartDeviceFlow(tasksCtx_, rs.token);
  if (!code) return relayErrorCode(res, 502, code.error().message());
  relayRecord(res, *code);
}

// Asks the relay once per page request, so the page drives the polling. Only a completed answer
// that carries a token changes state; a pending one is passed straight through.
void WebUI::handleAuthPoll(const httplib::Request& req, httplib::Response& res) {
  auto body = pollBody::FromJSON(req.body);
  if (!body) {
    res.status = 400;
    res.set_header("X-Content-Type-Options", "nosniff");
    res.set_content("Invalid JSON\n", "text/plain; charset=utf-8");
    return;
  }
  relaySettings rs = relaySettingsOf(app_);
  auto poll = auth::NewClient(rs.url).PollDeviceFlow(tasksCtx_, body->device_code);
  if (!poll) {
    // An expired code is final; the page stops waiting on 410.
    return relayErrorCode(res, auth::IsExpiredDeviceCode(poll.error()) ? 410 : 502, poll.error().message());
  }
  // Both spellings count as completion. Without a token the answer is still passed on, but config
  // and caches stay as they are.
  const bool completed = poll->status == "completed" || poll->status == "complete";
  if (completed && !poll->token.empty()) {
    config::Config next;
    {
      std::lock_guard lock(app_.mu);
      next = app_.cfg ? *app_.cfg : config::DefaultConfig();
      next.RelayToken = poll->token;
      // An empty login or id in the answer does not erase the stored one: a completion with only a
      // token keeps "octo" and "u-9" from an earlier login.
      if (!poll->github_login.empty()) next.GitHubLogin = poll->github_login;
      if (!poll->user_id.empty()) next.UserID = poll->user_id;
      // A new config object is published rather than the old one edited, so code still holding the
      // earlier pointer keeps a consistent view.
      app_.cfg = std::make_shared<config::Config>(next);
    }
    // Saving works on the local copy, after the mutex is released, so disk access does not hold up
    // other users of app_.mu. A failed save is only logged; the running app already has the new
    // token.
    if (auto st = config::Save(next); !st) logx::Printf("Failed to save config after auth: {}", st.error().message());
    // The balance fetch is handed to a task so that the page's answer does not wait for it.
    spawn([this] {
      withApp([](App& app) {
        if (app.deps.fetchInitialBalance) app.deps.fetchInitialBalance(app);
      });
    });
    std::lock_guard lock(accountMu);
    // The entry was fetched with the previous token and could otherwise be shown for up to 60 more
    // seconds.
    accountCache.reset();
  }
  json::Writer w;
  writePollAnswer(w, *poll);
  relayJSON(res, 200, w);
}

void WebUI::handleAuthStatus(const httplib::Request&, httplib::Response& res) {
  config::Config cfg = app_.ConfigCopy();
  json::Writer w;
  // Being authenticated means having a GitHub login, not a token: an installation that has only a
  // relay token reports false.
  w.BeginObject()
      .Field("authenticated", !cfg.GitHubLogin.empty())
      .Field("github_login", cfg.GitHubLogin)
      .Field("user_id", cfg.UserID)
      .EndObject();
  relayJSON(res, 200, w);
}

}  // namespace vornami::app
