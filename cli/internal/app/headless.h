// The terminal dashboard's data source in headless mode.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "tui/livedash.h"

namespace vornami::app {

class App;

// Feeds the live dashboard from the running app: its status record, the
// dashboard's request statistics (the app's own ring without a dashboard)
// and cached relay statistics, the log ring without the logger's stamps.
// Threads: called from the dashboard's update loop only.
struct headlessDashProvider final : tui::DashboardProvider {
  explicit headlessDashProvider(App* a) : app(a) {}
  App* app;

  tui::StatusSnapshot Status() override;
  std::vector<tui::RequestStatsEntry> RecentRequests() override;
  std::vector<tui::LogEntry> LogEntries() override;
};

// The message without the process logger's "YYYY/MM/DD HH:MM:SS " prefix
// (unchanged when it does not start with one).
std::string_view withoutLoggerStamp(std::string_view message);

// The value given to others for the tokens served, in cents (300 per
// million tokens, integer arithmetic).
int64_t servedValueCents(int64_t tokensServed);

}  // namespace vornami::app
