// The live dashboard: a full-screen terminal view of one machine's state
// (mode and status, nodes and streams, value saved, 24-hour activity, the
// last request, system load, recent log lines), refreshed every 1.5 s from
// a DashboardProvider. Headless mode feeds it from the running app; the
// command line's status view feeds it from the relay.
//
// The model is pure: Update and View can be driven by tests message by
// message; RunLiveDash runs it on the terminal (term.h).
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "connect/proxy.h"
#include "termui/browser.h"
#include "termui/term.h"

namespace vornami::tui {

// The toolkit lives below the qualification packages (onboarding draws its
// prompts with it); the dashboard and its callers keep their short names.
using termui::Bold;
using termui::Cmd;
using termui::CutToWidth;
using termui::DecodeKeys;
using termui::DesktopOpenCheck;
using termui::DesktopOpener;
using termui::Faint;
using termui::Fg;
using termui::IsWebURL;
using termui::KeyMsg;
using termui::kCyan;
using termui::kGreen;
using termui::kRed;
using termui::kYellow;
using termui::Model;
using termui::Msg;
using termui::ProgramOptions;
using termui::RunProgram;
using termui::RunXdgOpen;
using termui::TickMsg;
using termui::URLOpener;
using termui::VisibleWidth;
using termui::WindowSizeMsg;

struct BatterySnapshot {
  bool OnBattery = false;
  int Percent = -1;  // negative: no battery found
};

struct SystemLoadSnapshot {
  double CPULoadAvg1 = -1;  // negative: not measured
  std::string GPUVendor{};
  int GPUUtilPct = -1;  // negative: not measured
  int GPUVRAMUsedMB = 0;
  int GPUVRAMTotalMB = 0;
  double SwapActivityMBs = -1;  // negative: not measured
};

struct StatusSnapshot {
  std::string Version{};
  std::string Mode{};
  std::string Status{};
  std::string Error{};
  bool Paused = false;
  std::vector<std::string> PauseReasons{};
  std::optional<BatterySnapshot> Battery{};
  std::optional<SystemLoadSnapshot> SystemLoad{};
  bool OllamaDetected = false;
  int NodesOnline = 0;
  int64_t ActiveRequests = 0;
  int64_t APIValueCents = 0;
  int64_t ServedValueCents = 0;
  int64_t TokensConsumed = 0;
  int64_t TokensServed = 0;
  int64_t TokensSaved = 0;
  int64_t TokensBeforeCompress = 0;
  int64_t Balance = 0;
  std::array<int64_t, 24> HourlyActivity{};  // the last element is the current hour
  std::array<int64_t, 24> HourlyServed{};
  int DashboardPort = 0;
  // Why no web dashboard is served here ("d" says so instead of opening a
  // page that is not there); empty when one is.
  std::string DashboardUnavailable{};
};

// One finished request: its id and time beside the proxy's statistics.
struct RequestStatsEntry : connect::RequestStats {
  std::string ID{};
  std::chrono::system_clock::time_point Timestamp{};
};

struct LogEntry {
  std::string Time{};
  std::string Message{};
};

// Threads: called only from the dashboard's update loop, synchronously on
// every tick, in the order Status, RecentRequests, LogEntries.
class DashboardProvider {
 public:
  virtual ~DashboardProvider() = default;
  virtual std::vector<LogEntry> LogEntries() = 0;
  virtual std::vector<RequestStatsEntry> RecentRequests() = 0;  // newest first
  virtual StatusSnapshot Status() = 0;
};

inline constexpr std::chrono::milliseconds kRefreshInterval{1500};
inline constexpr int kDefaultDashboardPort = 11436;

struct LiveDashOptions {
  std::chrono::milliseconds refresh = kRefreshInterval;  // tests shorten it
  // Opens the web dashboard on "d"; the desktop opener when null.
  std::shared_ptr<URLOpener> opener{};
  // The wall clock of "time since" and the hour of the activity summary.
  std::function<std::chrono::system_clock::time_point()> now{};
  ProgramOptions program{};
};

class LiveDashModel final : public Model {
 public:
  LiveDashModel(DashboardProvider* provider, LiveDashOptions options = {});

  Cmd Init() override;
  Cmd Update(const Msg& msg) override;
  std::string View() const override;

  // Section renderers, each for the width w (exposed for tests).
  std::string renderHeader(int w) const;
  std::string renderStatus(int w) const;
  std::string renderValue(int w) const;
  std::string renderActivity(int w) const;
  std::string renderLastRequest(int w) const;
  std::string renderSystem(int w) const;
  std::string renderLogs(int w) const;
  std::string renderFooter(int w) const;
  std::string statusDot() const;
  double avgSpeed() const;

  // State, in the order the view reads it.
  DashboardProvider* provider = nullptr;
  StatusSnapshot status{};
  std::vector<RequestStatsEntry> requests{};
  std::vector<LogEntry> logs{};
  int width = 0;
  int height = 0;
  int logScroll = 0;
  int tickCount = 0;
  bool quitting = false;
  // What the last "d" did, under the key legend until the next key.
  std::string notice{};
  bool noticeIsProblem = false;

 private:
  std::chrono::system_clock::time_point Now() const;
  void openDashboard();
  LiveDashOptions options_;
};

// Runs the dashboard on the alternate screen until the user quits ("q",
// ctrl+c) or a termination signal arrives; the terminal is restored either
// way. Fails when there is no terminal ("tui: not a terminal").
base::Status RunLiveDash(DashboardProvider& provider, LiveDashOptions options = {});

// ---- Helpers of the view ---------------------------------------------------

std::string separator(int w);
std::string sparkline(const std::array<int64_t, 24>& values);
// `local_hour` is the current hour of the local clock (0..23).
std::string peakSummary(std::string_view prefix, const std::array<int64_t, 24>& values, int local_hour);
std::string formatDuration(std::chrono::duration<double> d);
std::string formatNumber(int64_t n);
std::string formatTokenCount(int64_t n);
std::string formatCents(int64_t cents);
std::string titleCase(std::string_view s);
std::string spinnerFrame(int tick);
std::string relayTagline(const StatusSnapshot& s);
bool hasActivity(const std::array<int64_t, 24>& values);

}  // namespace vornami::tui
