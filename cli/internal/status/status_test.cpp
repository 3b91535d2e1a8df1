/*
 * Runs the status views against a fake relay over plain HTTP and compares the text or snapshot
 * they produce. Each relay test scripts replies by path, builds a client for the fake's address
 * and then checks the output, and in places also the requests the fake recorded. Ollama is played
 * by a second local server or by an address where no answer is expected. Two tests run in two
 * phases on one relay, replacing replies in between, so the order of their statements matters.
 */
#include "status/status.h"

#include <sstream>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testutil/http_server.h"
#include "testutil/relay/fake_relay.h"

namespace vornami::status {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// The cases sit on the group borders: 999 and 1000 around the first comma, 100000 and -999 where a
// comma could wrongly lead, and INT64_MIN, whose magnitude does not fit in int64_t.
TEST(FormatKYT, GroupsDigitsInThrees) {
  struct Case {
    int64_t amount;
    std::string text;
  } cases[] = {{0, "0"},          {7, "7"},           {999, "999"},
               {1000, "1,000"},   {-1000, "-1,000"},  {1234567, "1,234,567"},
               {-999, "-999"},    {100000, "100,000"}, {INT64_MIN, "-9,223,372,036,854,775,808"}};
  for (const auto& c : cases) EXPECT_EQ(formatKYT(c.amount), c.text) << c.amount;
}

// Starts from the defaults and changes only the relay address, so each test sets just the fields
// it is about.
config::Config ConfigFor(const testutil::FakeRelay& relay) {
  config::Config cfg = config::DefaultConfig();
  cfg.RelayURL = relay.url();
  return cfg;
}

// Shared by the full report and the snapshot test. The numbers exercise rounding: 0.9876 prints as
// 98.8%, while 812.5 and 41.25 are exact halves that go to the even digit, 812 and 41.2.
const char* kStatusWithReliability =
    R"({"status":"ok","version":"2.1.0","network_model":"net:8b","network":{"online_nodes":12,)"
    R"("reliability":{"total_requests":4000,"success_rate":0.9876,"avg_ttft_ms":812.5,"avg_tps":41.25}}})";

// Compares the complete output, so the order of sections, the blank lines and the column widths
// are all fixed by this test.
TEST(Report, LocalPartRelayAndLedger) {
  testutil::FakeRelay relay(testutil::FakeRelay::Options{.tls = false});
  testutil::TestServer ollama;
  // Only the 200 status matters to the health check; the body is never parsed.
  ollama.Get("/api/tags", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"models":[]})", "application/json");
  });
  relay.On("/v1/status").Reply(testutil::FakeReply::Json(kStatusWithReliability));
  relay.On("/v1/ledger/balance")
      .Reply(testutil::FakeReply::Json(
          R"({"tokens_served":10,"tokens_consumed":20,"balance":-10,"active_requests":1})"));
  config::Config cfg = ConfigFor(relay);
  cfg.Token = "tok";
  cfg.RelayToken = "tok";
  // No login is set, so the account line falls back to this id.
  cfg.UserID = "u_5";
  cfg.NetworkMode = "network";
  cfg.Mode = "serve";  // the legacy key is not what runs
  cfg.OllamaURL = ollama.url();
  std::ostringstream out;
  ASSERT_TRUE(Report(out, cfg, relay::NewRelayClient(relay.url(), cfg.RelayToken)).has_value());
  EXPECT_EQ(out.str(), "Local:\n"
                       "  Account:            u_5\n"
                       "  Mode:               network\n"
                       "  Ollama:             running (" + ollama.url() + ")\n"
                       "\n"
                       "Relay: " + relay.url() + " (v2.1.0)\n"
                       "Status: ok\n"
                       "Network model: net:8b\n"
                       "\n"
                       "Network:\n"
                       "  Nodes online:       12\n"
                       "  Success rate:       98.8%\n"
                       "  Avg TTFT:           812 ms\n"
                       "  Avg TPS:            41.2 tok/s\n"
                       "  Total requests:     4000\n"
                       "\n"
                       "Ledger:\n"
                       "  Tokens served:      10\n"
                       "  Tokens consumed:    20\n"
                       "  Balance:            -10\n"
                       "  Active requests:    1\n");
}

// First the status request fails and ends the report early; then it succeeds and only the ledger
// fails, which must not fail the report.
TEST(Report, RelayDownAndNoCredentials) {
  testutil::FakeRelay relay(testutil::FakeRelay::Options{.tls = false});
  config::Config cfg = ConfigFor(relay);
  // Nothing is expected to listen on port 1, so the health check gets no answer.
  cfg.OllamaURL = "http://127.0.0.1:1";
  relay.On("/v1/status").Reply(testutil::FakeReply::Error(503, "down"));
  std::ostringstream out;
  auto st = Report(out, cfg, relay::NewRelayClient(relay.url(), ""));
  ASSERT_FALSE(st.has_value());
  EXPECT_THAT(st.error().message(), ::testing::StartsWith("failed to get status: "));
  // Exact equality also proves that nothing about the relay is printed after the failure.
  EXPECT_EQ(out.str(), "Local:\n"
                       "  Account:            not logged in (run `vornami login`)\n"
                       "  Mode:               idle\n"
                       "  Ollama:             not reachable (http://127.0.0.1:1)\n"
                       "                      Start it with: ollama serve\n\n");

  // Takes over from the 503 reply above. It has neither a model nor reliability figures, so the
  // optional lines must be absent.
  relay.On("/v1/status").Reply(testutil::FakeReply::Json(R"({"status":"ok","version":"1","network":{"online_nodes":0}})"));
  relay.On("/v1/ledger/balance").Reply(testutil::FakeReply::Error(500, "db"));
  cfg.Token = "t";
  cfg.RelayToken = "t";
  // Empties the buffer, or text from the first phase could satisfy the checks below.
  out.str("");
  ASSERT_TRUE(Report(out, cfg, relay::NewRelayClient(relay.url(), "t")).has_value());
  // A token with neither login nor user id leaves only the fixed word.
  EXPECT_THAT(out.str(), HasSubstr("  Account:            authenticated\n"));
  EXPECT_THAT(out.str(), Not(HasSubstr("Network model:")));
  EXPECT_THAT(out.str(), Not(HasSubstr("Success rate")));
  EXPECT_THAT(out.str(), HasSubstr("\nBalance: unavailable ("));
}

// Builds a JSON array of 24 equal values, so an expected day total is 24 times the argument: 100
// gives 2,400 and 1000 gives 24,000.
std::string HourlyJSON(int64_t each) {
  std::string s = "[";
  for (int i = 0; i < 24; ++i) s += (i ? "," : "") + std::to_string(each);
  return s + "]";
}

// The trend must come out negative: (10 - 3000) + (5 - 0) is -2,985. The lifetime block appears
// although nothing was consumed, because one nonzero side is enough.
TEST(TokensView, BalanceDayTrendAndLifetime) {
  testutil::FakeRelay relay(testutil::FakeRelay::Options{.tls = false});
  relay.On("/v1/ledger/balance")
      .Reply(testutil::FakeReply::Json(R"({"balance":1234567,"tokens_self_served":2500})"));
  relay.On("/v1/user/stats")
      .Reply(testutil::FakeReply::Json(
          R"({"live":{},"value":{"tokens_served":5000,"tokens_consumed":0},"hourly_activity":)" + HourlyJSON(100) +
          R"(,"hourly_served":)" + HourlyJSON(1000) +
          R"(,"usage":{"period":"7d","buckets":[{"date":"d1","served":10,"consumed":3000},{"date":"d2","served":5,"consumed":0}]}})"));
  std::ostringstream out;
  TokensView(out, relay::NewRelayClient(relay.url(), "t"));
  EXPECT_EQ(out.str(), "Credit balance: 1,234,567 KYT\n"
                       "\nLast 24 hours:\n"
                       "  Contribution: 24,000 KYT\n"
                       "  Consumption:  2,400 KYT\n"
                       "  Your machines handled 2,500 of those.\n"
                       "\nTrend (7 days):\n"
                       "  Net contribution: -2,985 KYT\n"
                       "\nLifetime:\n"
                       "  Contributed: 5,000 KYT\n"
                       "  Consumed:    0 KYT\n");
  // One recorded request shows that the sections share a single fetch, and its query carries the
  // seven-day period.
  auto stats = relay.Requests("/v1/user/stats");
  ASSERT_EQ(stats.size(), 1u);
  EXPECT_THAT(stats[0].query, HasSubstr("period=7d"));
}

// The two phases fail opposite halves: first the balance, with empty statistics, then the
// statistics, with a zero balance.
TEST(TokensView, ZeroNetNoLifetimeAndFailures) {
  testutil::FakeRelay relay(testutil::FakeRelay::Options{.tls = false});
  relay.On("/v1/ledger/balance").Reply(testutil::FakeReply::Error(500, "x"));
  relay.On("/v1/user/stats")
      .Reply(testutil::FakeReply::Json(R"({"live":{},"value":{},"usage":{"buckets":[]}})"));
  std::ostringstream out;
  TokensView(out, relay::NewRelayClient(relay.url(), "t"));
  EXPECT_THAT(out.str(), ::testing::StartsWith("Credit balance: failed to fetch ("));
  // Missing hourly arrays add up to 0, and a net of zero still carries the plus sign.
  EXPECT_THAT(out.str(), HasSubstr("  Consumption:  0 KYT\n\nTrend (7 days):\n  Net contribution: +0 KYT\n"));
  EXPECT_THAT(out.str(), Not(HasSubstr("Lifetime")));
  // This line needs a fetched balance, which failed here.
  EXPECT_THAT(out.str(), Not(HasSubstr("handled")));

  relay.On("/v1/ledger/balance").Reply(testutil::FakeReply::Json(R"({"balance":0})"));
  relay.On("/v1/user/stats").Reply(testutil::FakeReply::Error(500, "x"));
  out.str("");
  TokensView(out, relay::NewRelayClient(relay.url(), "t"));
  // The pattern has to match the whole output, so the text must end with the second failure line
  // and no lifetime block can follow.
  EXPECT_THAT(out.str(), ::testing::MatchesRegex("Credit balance: 0 KYT\n\nLast 24 hours:\n  failed to fetch stats \\(.*\\)\n"
                                                 "\nTrend \\(7 days\\):\n  failed to fetch stats \\(.*\\)\n"));
}

// Without a token the node count is the 12 from the relay status; with one, the count from the
// statistics replaces it. The value in cents is rounded down: 3333 * 300 / 1000000 is 0, and a
// million tokens give 300.
TEST(RelayStatusProvider, SnapshotFromStatusAndStatistics) {
  testutil::FakeRelay relay(testutil::FakeRelay::Options{.tls = false});
  struct Case {
    std::string name;
    std::string token;
    std::string stats;
    int nodes;
    int64_t served_cents;
  } cases[] = {
      {"no token: relay status only", "", "", 12, 0},
      {"3,333 served", "t", R"({"live":{"nodes_online":4,"active_requests":2},"value":{"tokens_served":3333}})", 4, 0},
      {"a million served", "t", R"({"live":{"nodes_online":5},"value":{"tokens_served":1000000,"balance":9}})", 5, 300},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    relay.On("/v1/status").Reply(testutil::FakeReply::Json(kStatusWithReliability));
    // The case without a token scripts no statistics, since the provider should not ask for them.
    if (!c.stats.empty()) relay.On("/v1/user/stats").Reply(testutil::FakeReply::Json(c.stats));
    config::Config cfg = ConfigFor(relay);
    cfg.RelayToken = c.token;
    relayStatusProvider provider(relay::NewRelayClient(relay.url(), c.token), cfg);
    tui::StatusSnapshot s = provider.Status();
    EXPECT_EQ(s.Version, "2.1.0");
    EXPECT_EQ(s.Mode, "idle");
    EXPECT_EQ(s.Status, "idle");
    EXPECT_EQ(s.NodesOnline, c.nodes);
    EXPECT_EQ(s.ServedValueCents, c.served_cents);
  }
  // Three cases but two requests: the one without a token sent none. The empty period must also
  // leave the query string empty.
  EXPECT_EQ(relay.Requests("/v1/user/stats").size(), 2u);
  EXPECT_EQ(relay.Requests("/v1/user/stats")[0].query, "");
}

}  // namespace
}  // namespace vornami::status
