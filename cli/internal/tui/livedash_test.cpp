/*
 * Drives the dashboard model message by message, without a terminal, and compares its text with
 * exact bytes. A scripted provider supplies the data and records the order of its calls, a
 * recording opener stands in for the browser, and a fixed noon clock makes ages and hours
 * repeatable. Some tests send a tick to carry data from the provider into the model; others set
 * the model's fields directly and call one renderer. The last tests cover the desktop check and
 * the formatting helpers by themselves.
 */
#include "tui/livedash.h"

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testutil/temp_dir.h"

namespace vornami::tui {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

// The escape sequences spelled out, so the views are checked byte for byte
// independently of the style helpers.
const std::string kB = "\x1b[1m";
const std::string kF = "\x1b[2m";
const std::string kR = "\x1b[0m";
// Foreground colour n of the 256-colour palette.
std::string C(int n) { return "\x1b[38;5;" + std::to_string(n) + "m"; }
std::string Sep(int w) {
  std::string s;
  // Appends the character w times because it takes several bytes, which the fill constructor of
  // std::string cannot repeat.
  for (int i = 0; i < w; ++i) s += "─";
  return kF + s + kR;
}

// Returns copies of its public fields, so a change made by a test reaches the model with the next
// tick and not before.
class ScriptedProvider : public DashboardProvider {
 public:
  std::vector<LogEntry> LogEntries() override {
    calls.push_back("LogEntries");
    return logs;
  }
  std::vector<RequestStatsEntry> RecentRequests() override {
    calls.push_back("RecentRequests");
    return requests;
  }
  StatusSnapshot Status() override {
    calls.push_back("Status");
    return status;
  }
  StatusSnapshot status;
  std::vector<RequestStatsEntry> requests;
  std::vector<LogEntry> logs;
  std::vector<std::string> calls;
};

// Keeps the addresses instead of opening them. With a problem set, CanOpen fails, and the model is
// then expected not to call Open at all.
class RecordingOpener : public URLOpener {
 public:
  void Open(std::string_view url) override { opened.emplace_back(url); }
  base::Status CanOpen() override {
    if (problem.empty()) return {};
    return base::Fail(problem);
  }
  std::vector<std::string> opened;
  std::string problem;  // CanOpen's failure when set
};

// A fixed wall clock at 12:00 local time.
std::chrono::system_clock::time_point Noon() {
  std::tm tm{};
  tm.tm_year = 2026 - 1900;
  tm.tm_mon = 11;
  tm.tm_mday = 15;
  tm.tm_hour = 12;
  // Lets mktime work out whether daylight saving applies, so the result is 12:00 in the time zone
  // of whichever machine runs the test.
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&tm));
}

// The order of the members matters: the model's initialiser uses the provider's address and the
// opener, so both must be built first. Since the model keeps that address, a Fixture must not be
// copied or moved.
struct Fixture {
  ScriptedProvider provider;
  std::shared_ptr<RecordingOpener> opener = std::make_shared<RecordingOpener>();
  LiveDashModel model{&provider, {.opener = opener, .now = Noon}};
  void Tick() { (void)model.Update(TickMsg{}); }
};

// No size message was sent either, so the width of 0 falls back to 80. The header's gap is 80 - 9
// - 14 = 57 columns, and the empty status leaves two blanks before the hollow dot.
TEST(LiveDashViewTest, BeforeTheFirstTickRendersEmptyAt80Columns) {
  Fixture f;
  Cmd init = f.model.Init();
  EXPECT_EQ(init.tick_after, kRefreshInterval);
  EXPECT_TRUE(f.provider.calls.empty());  // nothing asked before the first tick
  std::string want =
      kB + " VORNAMI " + kR + std::string(57, ' ') + "Idle Mode ·  " + kF + "○" + kR + "\n" + Sep(80) + "\n" +
      " " + C(14) + "▸" + kR + "  0 node(s) online\n" +
      "   " + kF + "Standing by. Your move." + kR + "\n" + Sep(80) + "\n" +
      " " + kB + "Value" + kR + "\n" +
      "   Saved " + C(14) + "$0.00" + kR + " using the network\n" + Sep(80) + "\n" +
      "\n" +  // activity: nothing
      "\n" +  // last request: nothing
      "\n" +  // system: nothing
      " " + kB + "Logs" + kR + "\n   " + kF + "No log entries yet" + kR + "\n" +
      "\n" + Sep(80) + "\n" + kF + " q quit   j/k scroll logs   d dashboard" + kR;
  EXPECT_EQ(f.model.View(), want);
}

// Fills nearly every optional line at once: an error together with a pause, active streams, value
// given, compression and a negative balance. The single tick makes the refresh count odd, which
// fixes the dot and the spinner frame.
TEST(LiveDashViewTest, BusyMachineSectionsByteForByte) {
  Fixture f;
  auto& s = f.provider.status;
  s.Version = "v0.38.0";
  s.Mode = "network";
  s.Status = "serving";
  s.Error = "relay down";
  s.Paused = true;
  s.PauseReasons = {"gpu_load", "swap"};
  s.NodesOnline = 12;
  s.ActiveRequests = 2;
  s.APIValueCents = 1234;
  s.TokensServed = 1'000'000;
  s.ServedValueCents = 300;
  s.TokensBeforeCompress = 40'000;
  s.TokensSaved = 30'000;
  s.Balance = -1000;
  RequestStatsEntry r;
  r.InputTokens = 40'000;
  r.OutputTokens = 1'500;
  r.ReductionPercent = 75;
  r.InferenceTimeMs = 2500;
  // 12.25 is exact in binary, so one decimal rounds the tie to the even digit and gives 12.2.
  r.TokensPerSecond = 12.25;
  r.PressureTier = "high";
  // 90 s is 1.5 minutes, a tie that also goes to the even number: "2m ago".
  r.Timestamp = Noon() - 90s;
  RequestStatsEntry older = r;
  // Differs from the first request so that the average, (12.25 + 7.75) / 2 = 10.0, is neither of
  // the two values.
  older.TokensPerSecond = 7.75;
  f.provider.requests = {r, older};
  (void)f.model.Update(WindowSizeMsg{.width = 60, .height = 30});
  f.Tick();
  // Checks the order of the calls and that one tick asks for each list once.
  EXPECT_THAT(f.provider.calls, ElementsAre("Status", "RecentRequests", "LogEntries"));
  ASSERT_EQ(f.model.tickCount, 1);

  // Error wins the dot; an odd refresh shows it faint.
  EXPECT_EQ(f.model.statusDot(), kF + "●" + kR);
  // The left part is 16 columns wide and the right part 24, dot included; the gap fills the rest
  // of the 60.
  EXPECT_EQ(f.model.renderHeader(60),
            kB + " VORNAMI v0.38.0" + kR + std::string(60 - 16 - 24, ' ') + "Network Mode · Serving " + kF + "●" + kR +
                "\n" + Sep(60));
  EXPECT_EQ(f.model.renderStatus(60),
            " " + C(14) + "▸" + kR + "  12 node(s) online · 2 active stream(s) ⠙\n" +
                "   " + kF + "Quietly doing work, loudly saving money" + kR + "\n" +
                "   " + C(9) + "Error: relay down" + kR + "\n" +
                "   " + C(11) + "Paused: gpu_load, swap" + kR + "\n" + Sep(60));
  EXPECT_EQ(f.model.renderValue(60),
            " " + kB + "Value" + kR + "\n" +
                "   Saved " + C(14) + "$12.34" + kR + " using the network    Given " + C(14) + "$3.00" + kR +
                " to others\n" +
                "   Compression: 75% · 40.0K → 10.0K tokens\n" +
                "   Balance: -1,000 tokens\n" +
                "   2 request(s) this session · avg 10.0 t/s\n" + Sep(60));
  // The gap is the width less 6 for the age, 12 for the title and 1 for the leading blank.
  EXPECT_EQ(f.model.renderLastRequest(60),
            " " + kB + "Last Request" + kR + std::string(60 - 6 - 12 - 1, ' ') + kF + "2m ago" + kR + "\n" +
                "   40.0K → 1.5K tokens (75.0% reduction)\n" +
                "   Inference: 2.5s · 12.2 tok/s · Pressure: high\n" + Sep(60));
}

// Each case gives the dot of an even refresh; the odd one is derived from it below. "serving"
// while paused must turn yellow, and a status the model does not list, such as "group", stays
// hollow.
TEST(LiveDashViewTest, DotColoursPulseWithTheRefresh) {
  struct Case {
    const char* status;
    bool paused;
    std::string even;
  } cases[] = {
      {"serving", false, C(10) + "●" + kR},
      {"private", false, C(10) + "●" + kR},
      {"network", false, C(10) + "●" + kR},
      {"serving", true, C(11) + "●" + kR},
      {"starting", false, kF + "○" + kR},
      {"group", false, kF + "○" + kR},
  };
  for (const auto& c : cases) {
    // A null provider is enough here because no tick is sent.
    LiveDashModel m(nullptr, {.opener = std::make_shared<RecordingOpener>()});
    m.status.Status = c.status;
    m.status.Paused = c.paused;
    m.tickCount = 2;
    EXPECT_EQ(m.statusDot(), c.even) << c.status;
    m.tickCount = 3;
    // A filled dot turns faint on odd refreshes, whereas the hollow one looks the same on both.
    std::string odd = c.even.find("○") != std::string::npos ? c.even : kF + "●" + kR;
    EXPECT_EQ(m.statusDot(), odd) << c.status;
  }
}

TEST(LiveDashViewTest, ActivitySection) {
  Fixture f;
  EXPECT_EQ(f.model.renderActivity(80), "");  // all zero
  f.model.status.HourlyActivity[23] = 5;
  // 2 against a maximum of 5 gives 2.8, rounded down to the third bar. The current hour holds the
  // peak, hence "active now".
  f.model.status.HourlyActivity[0] = 2;
  f.model.status.HourlyServed[6] = 8;  // 12:00 + 6 + 1 = 19h: evening
  EXPECT_EQ(f.model.renderActivity(80),
            " " + kB + "Activity (24h)" + kR + "\n" +
                "   Used:   ▃▁▁▁▁▁▁▁▁▁▁▁▁▁▁▁▁▁▁▁▁▁▁█  " + kF + "You're active now" + kR + "\n" +
                "   Served: ▁▁▁▁▁▁█▁▁▁▁▁▁▁▁▁▁▁▁▁▁▁▁▁  " + kF + "Your node is most active in the evening" + kR + "\n" +
                Sep(80));
}

// Goes from nothing measured, through all the items, to a mix in which the unmeasured ones drop
// out.
TEST(LiveDashViewTest, SystemSection) {
  Fixture f;
  f.model.status.SystemLoad = SystemLoadSnapshot{.CPULoadAvg1 = -1, .GPUUtilPct = -1, .SwapActivityMBs = -1};
  f.model.status.Battery = BatterySnapshot{.OnBattery = false, .Percent = -1};
  EXPECT_EQ(f.model.renderSystem(80), "");  // nothing measured: no section
  // 5000 MB rounds down to 4 GB and 24576 MB is exactly 24. The load of 1.25 prints as 1.2.
  f.model.status.SystemLoad = SystemLoadSnapshot{.CPULoadAvg1 = 1.25,
                                                 .GPUVendor = "nvidia",
                                                 .GPUUtilPct = 37,
                                                 .GPUVRAMUsedMB = 5000,
                                                 .GPUVRAMTotalMB = 24576,
                                                 .SwapActivityMBs = 2.5};
  f.model.status.Battery = BatterySnapshot{.OnBattery = true, .Percent = 80};
  EXPECT_EQ(f.model.renderSystem(80), " " + kB + "System" + kR + "\n   CPU 1.2  GPU 37% (4/24 GB VRAM)  Swap 2.5 MB/s  Battery: 80%\n" +
                                          Sep(80));
  // A swap rate of exactly 0.1 is not above the limit and stays hidden, and the negative CPU load
  // is left out. The "apple" vendor changes the memory label to "unified".
  f.model.status.SystemLoad = SystemLoadSnapshot{.CPULoadAvg1 = -1, .GPUVendor = "apple", .GPUUtilPct = 5,
                                                 .GPUVRAMUsedMB = 2048, .GPUVRAMTotalMB = 16384,
                                                 .SwapActivityMBs = 0.1};
  f.model.status.Battery = BatterySnapshot{.OnBattery = false, .Percent = 100};
  EXPECT_EQ(f.model.renderSystem(80),
            " " + kB + "System" + kR + "\n   GPU 5% (2/16 GB unified)  Battery: AC 100%\n" + Sep(80));
}

// The modulo keeps the seconds at two digits, so each time stamp is eight columns wide. Stamps
// repeat after ten entries; the message number tells the entries apart.
std::vector<LogEntry> Logs(int n) {
  std::vector<LogEntry> out;
  for (int i = 0; i < n; ++i) out.push_back({"10:00:0" + std::to_string(i % 10), "line " + std::to_string(i)});
  return out;
}

// Each entry starts with a newline and the title has none, so newlines equal entries. This holds
// only for a non-empty log, because the "No log entries yet" text contains a newline too.
int ShownLines(const LiveDashModel& m) {
  std::string logs = m.renderLogs(80);
  return static_cast<int>(std::count(logs.begin(), logs.end(), '\n'));
}

TEST(LiveDashLogsTest, VisibleLinesFollowTheTerminalHeight) {
  Fixture f;
  f.model.logs = Logs(40);
  // The count is the height less 22, held between 5 and 20: 30 gives 8, 20 would give -2 and is
  // raised to 5, 60 would give 38 and is cut to 20.
  for (auto [height, shown] : {std::pair{30, 8}, {20, 5}, {60, 20}, {0, 5}}) {
    f.model.height = height;
    EXPECT_EQ(ShownLines(f.model), shown) << height;
  }
}

TEST(LiveDashLogsTest, ScrollStopsAtTheOldestLineAndKeepsExtraPresses) {
  Fixture f;
  f.model.height = 27;  // 5 lines
  f.model.logs = Logs(7);
  std::string newest = f.model.renderLogs(80);
  // Unscrolled, the last five of the seven entries show, numbers 2 to 6.
  EXPECT_EQ(newest, " " + kB + "Logs" + kR + "\n   " + kF + "10:00:02" + kR + " line 2\n   " + kF + "10:00:03" + kR +
                        " line 3\n   " + kF + "10:00:04" + kR + " line 4\n   " + kF + "10:00:05" + kR +
                        " line 5\n   " + kF + "10:00:06" + kR + " line 6");
  // Both key names are used in turn. Only the first two presses can move the view, as 7 - 5 = 2,
  // but all five are counted.
  for (int i = 0; i < 5; ++i) (void)f.model.Update(KeyMsg{i % 2 ? "up" : "k"});
  EXPECT_EQ(f.model.logScroll, 5);
  std::string oldest = f.model.renderLogs(80);
  EXPECT_NE(oldest.find("line 0"), std::string::npos);
  EXPECT_EQ(oldest.find("line 5"), std::string::npos);
  // Three presses undo the extra scroll without moving the view.
  for (int i = 0; i < 3; ++i) (void)f.model.Update(KeyMsg{"j"});
  // The count is now 2, still the largest offset, so the picture is the same. The next press
  // brings it to 1 and the view moves.
  EXPECT_EQ(f.model.renderLogs(80), oldest);
  (void)f.model.Update(KeyMsg{"down"});
  EXPECT_NE(f.model.renderLogs(80), oldest);
  // More presses than the one still needed, to show that the count stops at 0.
  for (int i = 0; i < 5; ++i) (void)f.model.Update(KeyMsg{"j"});
  EXPECT_EQ(f.model.logScroll, 0);
  EXPECT_EQ(f.model.renderLogs(80), newest);
}

// The prefix takes 3 + 8 + 1 = 12 columns, so 40 - 2 - 12 leaves 26 for the message. With the
// ellipsis the line is 39 wide.
TEST(LiveDashLogsTest, LongLineIsCutOneColumnShortWithAnEllipsis) {
  Fixture f;
  f.model.logs = {{"09:05:07", std::string(100, 'x')}};
  std::string logs = f.model.renderLogs(40);
  std::string line = logs.substr(logs.find('\n') + 1);
  EXPECT_EQ(line, "   " + kF + "09:05:07" + kR + " " + std::string(26, 'x') + "…");
  EXPECT_EQ(VisibleWidth(line), 39u);
}

// The first "d" comes before a tick, while the port is still 0, and so uses the default; the
// second uses the port that the tick brought in. The unknown key "x" opens nothing.
TEST(LiveDashUpdateTest, KeysQuitAndOpenTheDashboard) {
  Fixture f;
  (void)f.model.Update(KeyMsg{"d"});
  f.provider.status.DashboardPort = 12000;
  f.Tick();
  (void)f.model.Update(KeyMsg{"d"});
  (void)f.model.Update(KeyMsg{"x"});
  EXPECT_THAT(f.opener->opened, ElementsAre("http://127.0.0.1:11436", "http://127.0.0.1:12000"));
  for (const char* key : {"q", "ctrl+c"}) {
    // A fresh model for each key, since quitting is never reset and would hide a key that does
    // nothing.
    Fixture g;
    Cmd cmd = g.model.Update(KeyMsg{key});
    EXPECT_TRUE(cmd.quit) << key;
    EXPECT_TRUE(g.model.quitting);
    EXPECT_EQ(g.model.View(), "");
  }
  Cmd tick = f.model.Update(TickMsg{});
  EXPECT_EQ(tick.tick_after, kRefreshInterval);
}

// Covers the three outcomes of "d" in the order the model checks them apart from success: opened,
// no dashboard served, no browser available. Both refusals must leave the opener's list empty and
// show a yellow notice, while success shows a faint one.
TEST(LiveDashUpdateTest, DashboardKeySaysWhatItDid) {
  struct Case {
    const char* name;
    std::string unavailable;  // the provider's reason
    std::string problem;      // the opener's
    std::vector<std::string> opened;
    std::string notice;
  } cases[] = {
      {"opens", "", "", {"http://127.0.0.1:12000"}, kF + "Opening http://127.0.0.1:12000 in the browser" + kR},
      {"no dashboard served", "this build serves no web dashboard", "", {},
       C(11) + "Cannot open the dashboard: this build serves no web dashboard" + kR},
      {"no browser", "", "no desktop session", {},
       C(11) + "Cannot open a browser (no desktop session); visit http://127.0.0.1:12000" + kR},
  };
  for (const auto& c : cases) {
    Fixture f;
    f.provider.status.DashboardPort = 12000;
    f.provider.status.DashboardUnavailable = c.unavailable;
    f.opener->problem = c.problem;
    // The port and the reason reach the model only through this tick, so it has to come before the
    // key.
    f.Tick();
    (void)f.model.Update(KeyMsg{"d"});
    EXPECT_EQ(f.opener->opened, c.opened) << c.name;
    EXPECT_EQ(f.model.renderFooter(80),
              "\n" + Sep(80) + "\n" + kF + " q quit   j/k scroll logs   d dashboard" + kR + "\n " + c.notice)
        << c.name;
    // The next key takes the notice away; the refresh keeps it.
    f.Tick();
    EXPECT_NE(f.model.View().find(c.notice), std::string::npos) << c.name;
    (void)f.model.Update(KeyMsg{"j"});
    // "j" has nothing to scroll here; being a key is enough to clear the notice.
    EXPECT_EQ(f.model.View().find(c.notice), std::string::npos) << c.name;
  }
}

// With no active requests and no saved value, the tagline helper alone would answer "Standing by".
// One entry in the request list must replace that line.
TEST(LiveDashViewTest, RequestsServedHereAreWorkEvenWhenTheRelayCountsNone) {
  Fixture f;
  RequestStatsEntry r;
  r.InputTokens = 900;
  r.OutputTokens = 40;
  r.TokensPerSecond = 20;
  r.PressureTier = "low";
  r.Timestamp = Noon() - 5s;
  f.provider.requests = {r};
  f.Tick();
  std::string view = f.model.View();
  EXPECT_EQ(view.find("Standing by. Your move."), std::string::npos);
  EXPECT_NE(view.find(kF + "Quietly doing work, loudly saving money" + kR), std::string::npos);
  EXPECT_NE(view.find("1 request(s) this session · avg 20.0 t/s"), std::string::npos);
  EXPECT_NE(view.find("Last Request"), std::string::npos);
  // The relay's own figures still decide when it has some.
  f.provider.status.APIValueCents = 5;
  // Above the limit of 500,000, so the balance line shows that the replacement no longer applies
  // once a value is reported.
  f.provider.status.Balance = 600'000;
  f.Tick();
  EXPECT_NE(f.model.View().find("The network owes you one"), std::string::npos);
}

// Passes its own variable lookup to the check, so the result does not depend on the desktop or
// PATH of the machine running the test. The launcher is a stub in a temporary directory. One PATH
// starts with a directory that lacks it, so the search has to go on to the next entry.
TEST(DesktopOpenCheckTest, NeedsADesktopAndTheLauncher) {
  testutil::TempDir dir;
  std::string bin = (dir.path() / "bin").string();
  std::filesystem::create_directories(bin);
  {
    std::ofstream f(bin + "/xdg-open");
    f << "#!/bin/sh\n";
  }
  // A file written through a stream has no execute permission by default, so it is added here.
  std::filesystem::permissions(bin + "/xdg-open", std::filesystem::perms::owner_all);
  struct Case {
    std::map<std::string, std::string> env;
    std::string want;  // empty: ok
  } cases[] = {
      {{{"DISPLAY", ":0"}, {"PATH", "/nowhere:" + bin}}, ""},
      {{{"WAYLAND_DISPLAY", "wayland-0"}, {"PATH", bin}}, ""},
      {{{"PATH", bin}}, "no desktop session (DISPLAY and WAYLAND_DISPLAY are unset)"},
      {{{"DISPLAY", ":0"}, {"PATH", "/nowhere"}}, "xdg-open not found on PATH"},
      {{{"DISPLAY", ":0"}}, "xdg-open not found on PATH"},
  };
  for (const auto& c : cases) {
    auto st = DesktopOpenCheck([&](const char* name) -> const char* {
      auto it = c.env.find(name);
      // Null for a missing name, the way getenv reports an unset variable.
      return it == c.env.end() ? nullptr : it->second.c_str();
    });
    EXPECT_EQ(st.has_value() ? "" : st.error().message(), c.want);
  }
}

TEST(LiveDashHelpersTest, Formats) {
  EXPECT_EQ(formatNumber(1'234'567), "1,234,567");
  EXPECT_EQ(formatNumber(-1000), "-1,000");
  EXPECT_EQ(formatNumber(999), "999");
  EXPECT_EQ(formatNumber(0), "0");
  EXPECT_EQ(formatTokenCount(1500), "1.5K");
  EXPECT_EQ(formatTokenCount(999), "999");
  EXPECT_EQ(formatTokenCount(2'500'000), "2.5M");
  EXPECT_EQ(formatCents(0), "$0.00");
  EXPECT_EQ(formatCents(5), "$0.05");
  // Less than a second is raised to one.
  EXPECT_EQ(formatDuration(200ms), "1s ago");
  EXPECT_EQ(formatDuration(3h), "3h ago");
  // 2.5 minutes is a tie and rounds to the even number, 2.
  EXPECT_EQ(formatDuration(150s), "2m ago");
  EXPECT_EQ(titleCase("serving"), "Serving");
  EXPECT_EQ(titleCase(""), "");
  // Tick 10 wraps round to the first of the ten frames.
  EXPECT_EQ(spinnerFrame(10), "⠋");
  std::array<int64_t, 24> zero{};
  EXPECT_EQ(sparkline(zero), "▁▁▁▁▁▁▁▁▁▁▁▁▁▁▁▁▁▁▁▁▁▁▁▁");
  EXPECT_EQ(peakSummary("You're", zero, 12), "No activity in the last 24 hours");
  std::array<int64_t, 24> v{};
  v[0] = 1;
  // Peak at index 0 is the hour after the current one.
  EXPECT_EQ(peakSummary("X", v, 4), "X most active in the morning");
  // With the peak at index 0 the hour is local_hour + 1. The cases land on 5, 10, 14 and 22, each
  // the first hour of its band, and 23 wraps to 0.
  EXPECT_EQ(peakSummary("X", v, 9), "X most active around midday");
  EXPECT_EQ(peakSummary("X", v, 13), "X most active in the afternoon");
  EXPECT_EQ(peakSummary("X", v, 21), "X most active overnight");
  EXPECT_EQ(peakSummary("X", v, 23), "X most active overnight");
}

// Changes one snapshot step by step, so each line depends on the fields set before it. The last
// step clears the saved value to show that an active request is enough by itself.
TEST(LiveDashHelpersTest, Taglines) {
  StatusSnapshot s;
  EXPECT_EQ(relayTagline(s), "Standing by. Your move.");
  s.APIValueCents = 1;
  s.Balance = 600'000;
  EXPECT_EQ(relayTagline(s), "The network owes you one");
  s.Balance = -600'000;
  EXPECT_EQ(relayTagline(s), "Running a tab. That's fine.");
  s.Balance = 0;
  EXPECT_EQ(relayTagline(s), "Quietly doing work, loudly saving money");
  s.APIValueCents = 0;
  s.ActiveRequests = 1;
  EXPECT_EQ(relayTagline(s), "Quietly doing work, loudly saving money");
}

}  // namespace
}  // namespace vornami::tui
