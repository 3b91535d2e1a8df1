// The terminal dashboard's data source in headless mode.
#pragma once

#include <cstdint>
#include <vector>

#include "tui/livedash.h"

namespace vornami::app {

class App;

// Feeds the live dashboard from the running app: its status record, the
// dashboard's request statistics and cached relay statistics, the log ring.
// Threads: called from the dashboard's update loop only.
struct headlessDashProvider final : tui::DashboardProvider {
  explicit headlessDashProvider(App* a) : app(a) {}
  App* app;

  tui::StatusSnapshot Status() override;
  std::vector<tui::RequestStatsEntry> RecentRequests() override;
  std::vector<tui::LogEntry> LogEntries() override;
};

// The value given to others for the tokens served, in cents (300 per
// million tokens, integer arithmetic).
int64_t servedValueCents(int64_t tokensServed);

}  // namespace vornami::app
