/*
 * Probes a local Ollama server and queries the relay to produce two text views and one dashboard
 * snapshot. Report writes the local facts first, then the relay's answer, and returns an error
 * only when the relay's status request fails. TokensView has no error result, so it prints a
 * failed fetch in the section that needed it. The provider owns its client and config and sends
 * new requests on each Status call, keeping nothing between calls.
 */
#include "status/status.h"

#include <chrono>
#include <cstdlib>
#include <ostream>

#include <fmt/format.h>

#include "httpclient/httpclient.h"

namespace vornami::status {

namespace {

// The configured run mode; "mode" itself is a legacy key that loading
// migrates and clears, so it would always read as idle.
std::string modeOf(const config::Config& cfg) { return cfg.NetworkMode.empty() ? "idle" : cfg.NetworkMode; }

}  // namespace

bool checkOllamaHealth(std::string_view address) {
  auto client = httpclient::ShortRequestWithTimeout(std::chrono::seconds(2));
  httpclient::Request req;
  // The path is appended as is, so an address ending in "/" would give a double slash.
  req.url = std::string(address) + "/api/tags";
  auto resp = client->Do(base::Context::Background().WithTimeout(std::chrono::seconds(2)), req, 64 << 10);
  // A failed request carries no response, so the success test must come before the status is read.
  return resp && resp->status == 200;
}

std::string formatKYT(int64_t amount) {
  // Only a shortcut: the loop below would also turn zero into "0".
  if (amount == 0) return "0";
  // Through the unsigned value, so the most negative amount has digits too.
  uint64_t magnitude = amount < 0 ? 0 - static_cast<uint64_t>(amount) : static_cast<uint64_t>(amount);
  std::string digits = std::to_string(magnitude);
  std::string out = amount < 0 ? "-" : "";
  for (size_t i = 0; i < digits.size(); ++i) {
    out += digits[i];
    // Counts the digits still to come. For 1234567 it is 6 after the "1" and 3 after the "4",
    // which gives 1,234,567; the test above zero prevents a trailing comma.
    size_t after = digits.size() - i - 1;
    if (after > 0 && after % 3 == 0) out += ',';
  }
  return out;
}

base::Status Report(std::ostream& out, const config::Config& cfg, const relay::RelayClient& relay) {
  out << "Local:\n";
  if (!cfg.Token.empty()) {
    // The login wins over the user id, and if both are empty a fixed word is shown. Both choices
    // are members of cfg, so the reference needs no copy.
    const std::string& who = !cfg.GitHubLogin.empty() ? cfg.GitHubLogin : cfg.UserID;
    out << fmt::format("  Account:            {}\n", who.empty() ? std::string("authenticated") : who);
  } else {
    out << "  Account:            not logged in (run `vornami login`)\n";
  }
  out << fmt::format("  Mode:               {}\n", modeOf(cfg));
  const std::string ollama = cfg.OllamaURL.empty() ? "http://localhost:11434" : cfg.OllamaURL;
  if (checkOllamaHealth(ollama)) {
    out << fmt::format("  Ollama:             running ({})\n", ollama);
  } else {
    out << fmt::format("  Ollama:             not reachable ({})\n", ollama)
        << "                      Start it with: ollama serve\n";
  }
  // Flushed before the relay is asked, so the local part is visible during a slow request and
  // stays when that request fails.
  out << "\n" << std::flush;

  auto st = relay.GetStatus();
  if (!st) return base::WrapFail("failed to get status", st.error());
  out << fmt::format("Relay: {} (v{})\n", cfg.RelayURL, st->version)
      << fmt::format("Status: {}\n", st->status);
  if (!st->network_model.empty()) out << fmt::format("Network model: {}\n", st->network_model);
  out << "\nNetwork:\n" << fmt::format("  Nodes online:       {}\n", st->network.online_nodes);
  // Reliability is optional in the relay's answer; without it these four lines are left out.
  if (const auto& r = st->network.reliability) {
    out << fmt::format("  Success rate:       {:.1f}%\n", r->success_rate * 100)
        << fmt::format("  Avg TTFT:           {:.0f} ms\n", r->avg_ttft_ms)
        << fmt::format("  Avg TPS:            {:.1f} tok/s\n", r->avg_tps)
        << fmt::format("  Total requests:     {}\n", r->total_requests);
  }
  // The ledger depends on RelayToken, while the account line above depends on Token, so either can
  // appear without the other.
  if (!cfg.RelayToken.empty()) {
    out << "\n";
    auto bal = relay.GetBalance();
    // A missing balance becomes a line of text; the report still succeeds.
    if (!bal) {
      out << fmt::format("Balance: unavailable ({})\n", bal.error().message());
    } else {
      out << "Ledger:\n"
          << fmt::format("  Tokens served:      {}\n", bal->tokens_served)
          << fmt::format("  Tokens consumed:    {}\n", bal->tokens_consumed)
          << fmt::format("  Balance:            {}\n", bal->balance)
          << fmt::format("  Active requests:    {}\n", bal->active_requests);
    }
  }
  out << std::flush;
  return {};
}

void TokensView(std::ostream& out, const relay::RelayClient& relay) {
  auto bal = relay.GetBalance();
  // This one answer feeds the day totals, the trend and the lifetime figures.
  auto stats = relay.GetUserStats("7d");
  if (bal) {
    out << fmt::format("Credit balance: {} KYT\n", formatKYT(bal->balance));
  } else {
    out << fmt::format("Credit balance: failed to fetch ({})\n", bal.error().message());
  }
  out << "\nLast 24 hours:\n";
  if (!stats) {
    out << fmt::format("  failed to fetch stats ({})\n", stats.error().message());
  } else {
    int64_t contribution = 0, consumption = 0;
    for (int64_t v : stats->hourly_served) contribution += v;
    for (int64_t v : stats->hourly_activity) consumption += v;
    out << fmt::format("  Contribution: {} KYT\n", formatKYT(contribution))
        << fmt::format("  Consumption:  {} KYT\n", formatKYT(consumption));
    // The balance is tested again because the statistics can arrive without it.
    if (bal && bal->tokens_self_served > 0) {
      out << fmt::format("  Your machines handled {} of those.\n", formatKYT(bal->tokens_self_served));
    }
  }
  out << "\nTrend (7 days):\n";
  if (!stats) {
    // The early return skips the lifetime section and the final flush, so this branch flushes
    // itself.
    out << fmt::format("  failed to fetch stats ({})\n", stats.error().message()) << std::flush;
    return;
  }
  int64_t net = 0;
  for (const auto& b : stats->usage.buckets) net += b.served - b.consumed;
  // The plus sign is added here, also for zero ("+0"); a minus comes from formatKYT.
  out << fmt::format("  Net contribution: {}{} KYT\n", net >= 0 ? "+" : "", formatKYT(net));
  if (stats->value.tokens_served >= 1 || stats->value.tokens_consumed >= 1) {
    out << "\nLifetime:\n"
        << fmt::format("  Contributed: {} KYT\n", formatKYT(stats->value.tokens_served))
        << fmt::format("  Consumed:    {} KYT\n", formatKYT(stats->value.tokens_consumed));
  }
  out << std::flush;
}

tui::StatusSnapshot relayStatusProvider::Status() {
  tui::StatusSnapshot s;
  s.Mode = modeOf(cfg_);
  s.Status = "idle";
  if (auto st = relay_.GetStatus()) {
    s.Version = st->version;
    s.NodesOnline = static_cast<int>(st->network.online_nodes);
  }
  if (!cfg_.RelayToken.empty()) {
    if (auto stats = relay_.GetUserStats("")) {
      // Replaces the node count taken from the relay status above.
      s.NodesOnline = static_cast<int>(stats->live.nodes_online);
      s.ActiveRequests = stats->live.active_requests;
      s.APIValueCents = stats->value.api_value_cents;
      s.TokensConsumed = stats->value.tokens_consumed;
      s.TokensServed = stats->value.tokens_served;
      s.TokensSaved = stats->value.tokens_saved;
      s.TokensBeforeCompress = stats->value.tokens_before_compression;
      s.Balance = stats->value.balance;
      s.HourlyActivity = stats->hourly_activity;
      s.HourlyServed = stats->hourly_served;
      // 300 cents per million tokens, in whole cents rounded down. Multiplying first matters: 3334
      // * 300 / 1000000 is 1, while dividing first would give 0 for anything below a million.
      if (stats->value.tokens_served > 0) s.ServedValueCents = stats->value.tokens_served * 300 / 1000000;
    }
  }
  return s;
}

}  // namespace vornami::status
