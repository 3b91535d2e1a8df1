// What `vornami status` shows: the local state (account, mode, Ollama), the
// network as the relay sees it and the user's ledger; the credit view in
// the network's unit KYT; and the data source that feeds the terminal live
// dashboard from the relay.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "config/config.h"
#include "connect/relay/relay_client.h"
#include "tui/livedash.h"

namespace vornami::status {

// GET <address>/api/tags within 2 s: true only on status 200.
bool checkOllamaHealth(std::string_view address);

// "1,234,567"; "-1,000"; "0".
std::string formatKYT(int64_t amount);

// The plain report. The local part is printed before the relay is asked;
// "failed to get status: %w" when the relay cannot be reached.
base::Status Report(std::ostream& out, const config::Config& cfg, const relay::RelayClient& relay);

// Balance and seven days of statistics, both fetched before printing.
void TokensView(std::ostream& out, const relay::RelayClient& relay);

// The live dashboard's data from the relay; errors leave fields empty.
// Threads: the dashboard's update loop only.
class relayStatusProvider : public tui::DashboardProvider {
 public:
  relayStatusProvider(relay::RelayClient relay, config::Config cfg)
      : relay_(std::move(relay)), cfg_(std::move(cfg)) {}

  tui::StatusSnapshot Status() override;
  std::vector<tui::RequestStatsEntry> RecentRequests() override { return {}; }
  std::vector<tui::LogEntry> LogEntries() override { return {}; }

 private:
  relay::RelayClient relay_;
  config::Config cfg_;
};

}  // namespace vornami::status
