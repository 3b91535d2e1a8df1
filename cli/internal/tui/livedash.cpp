/*
 * Turns snapshots of a machine's state into a text screen, and key presses into scrolling, a
 * browser launch or the end of the run. A tick copies the provider's status, requests and logs
 * into the model; View builds the screen from those copies without asking the provider again, one
 * renderer per section. Width and height arrive by message, so zero means not yet known. Keys set
 * the scroll offset and the notice, which the log and footer renderers read. The command returned
 * for a tick asks for the next one, which keeps the refresh going.
 */
#include "tui/livedash.h"

#include <algorithm>
#include <cmath>
#include <ctime>
#include <numeric>

#include <fmt/format.h>

#include "base/text.h"

namespace vornami::tui {

namespace {

// n counts copies, not bytes: the separator's "─" takes three bytes in UTF-8. Zero or less gives
// an empty string, which also keeps the cast below from wrapping.
std::string Repeat(std::string_view s, int n) {
  std::string out;
  if (n <= 0) return out;
  out.reserve(s.size() * static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) out.append(s);
  return out;
}

std::string Blanks(int n) { return std::string(static_cast<size_t>(std::max(n, 0)), ' '); }

// Layout sums need columns. The byte length would also count escape sequences and the extra bytes
// of characters such as "●".
int W(std::string_view s) { return static_cast<int>(VisibleWidth(s)); }

std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out.append(sep);
    out.append(parts[i]);
  }
  return out;
}

int LocalHour(std::chrono::system_clock::time_point t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&tt, &tm);
  return tm.tm_hour;
}

}  // namespace

// ---- Helpers -----------------------------------------------------------------

std::string separator(int w) { return Faint(Repeat("─", w <= 0 ? 80 : w)); }

// Uses the same "above zero" test as the bars of sparkline, so a section that is shown has at
// least one full bar.
bool hasActivity(const std::array<int64_t, 24>& values) {
  return std::any_of(values.begin(), values.end(), [](int64_t v) { return v >= 1; });
}

// Each value is scaled to the largest of its own array and rounded down to one of eight bars: with
// a maximum of 5, a 2 gives 2/5*7 = 2.8, so bar 2, "▃". The maximum itself gets bar 7. A small
// non-zero value can share the lowest bar with zero, and an all-zero array draws 24 lowest bars.
std::string sparkline(const std::array<int64_t, 24>& values) {
  static constexpr std::string_view kBars[] = {"▁", "▂", "▃", "▄", "▅", "▆", "▇", "█"};
  int64_t largest = *std::max_element(values.begin(), values.end());
  std::string out;
  for (int64_t v : values) {
    int idx = 0;
    if (largest > 0 && v > 0) {
      idx = static_cast<int>(std::floor(static_cast<double>(v) / static_cast<double>(largest) * 7));
      idx = std::clamp(idx, 0, 7);
    }
    out.append(kBars[idx]);
  }
  return out;
}

std::string peakSummary(std::string_view prefix, const std::array<int64_t, 24>& values, int local_hour) {
  int64_t total = std::accumulate(values.begin(), values.end(), int64_t{0});
  if (total == 0) return "No activity in the last 24 hours";
  // max_element returns the first of equal values, so on a tie the older hour wins, even against
  // the current one at index 23.
  size_t peak = static_cast<size_t>(std::max_element(values.begin(), values.end()) - values.begin());
  if (peak == 23) return fmt::format("{} active now", prefix);
  // Index 23 is the current hour, so index 0 lies 23 hours back, which on a 24-hour clock is one
  // hour ahead. At 12h a peak at index 6 gives 12 + 6 + 1 = 19, the evening.
  int h = (local_hour + static_cast<int>(peak) + 1) % 24;
  std::string_view when;
  if (h >= 5 && h <= 9) {
    when = " most active in the morning";
  } else if (h >= 10 && h <= 13) {
    when = " most active around midday";
  } else if (h >= 14 && h <= 17) {
    when = " most active in the afternoon";
  } else if (h >= 18 && h <= 21) {
    when = " most active in the evening";
  } else {
    when = " most active overnight";
  }
  return fmt::format("{}{}", prefix, when);
}

std::string formatDuration(std::chrono::duration<double> d) {
  double secs = d.count();
  // The floor of one second covers fresh events and also a time stamp slightly ahead of the clock,
  // whose duration is negative.
  if (secs < 60) return fmt::format("{:.0f}s ago", std::max(secs, 1.0));
  if (secs >= 3600) return fmt::format("{:.0f}h ago", secs / 3600);
  return fmt::format("{:.0f}m ago", secs / 60);
}

std::string formatNumber(int64_t n) {
  // The magnitude as unsigned, so the most negative value has one too.
  uint64_t m = n < 0 ? uint64_t{0} - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  std::string digits = std::to_string(m);
  std::string out;
  out.reserve(digits.size() + digits.size() / 3 + 1);
  if (n < 0) out.push_back('-');
  for (size_t i = 0; i < digits.size(); ++i) {
    // A comma goes in wherever the digits still to come form whole groups of three. For 1234567
    // that is before i = 1 (six left) and i = 4 (three left). The test on i keeps a comma from
    // leading, as in 999.
    if (i > 0 && (digits.size() - i) % 3 == 0) out.push_back(',');
    out.push_back(digits[i]);
  }
  return out;
}

std::string formatTokenCount(int64_t n) {
  if (n > 999'999) return fmt::format("{:.1f}M", static_cast<double>(n) / 1'000'000);
  // Negative amounts end here too and are printed in full, without a suffix.
  if (n < 1000) return std::to_string(n);
  return fmt::format("{:.1f}K", static_cast<double>(n) / 1000);
}

std::string formatCents(int64_t cents) {
  if (cents == 0) return "$0.00";
  return fmt::format("${:.2f}", static_cast<double>(cents) / 100);
}

std::string titleCase(std::string_view s) {
  if (s.empty()) return "";
  // The first character may take several bytes, so the split point comes from DecodeRune rather
  // than being fixed at one.
  size_t n = 1;
  (void)base::DecodeRune(s, 0, &n);
  return base::ToUpper(s.substr(0, n)) + std::string(s.substr(n));
}

std::string spinnerFrame(int tick) {
  static constexpr std::string_view kFrames[] = {"⠋", "⠙", "⠹", "⠸", "⠼", "⠴", "⠦", "⠧", "⠇", "⠏"};
  int i = tick % 10;
  // The remainder of a negative number is negative in C++, so -1 becomes 9 instead of indexing
  // before the array.
  if (i < 0) i += 10;
  return std::string(kFrames[i]);
}

// Active requests win over the other figures. The balance counts only once some value was saved,
// and both of its bounds are exclusive: exactly 500,000 still gives the ordinary line.
std::string relayTagline(const StatusSnapshot& s) {
  if (s.ActiveRequests > 0) return "Quietly doing work, loudly saving money";
  if (s.APIValueCents > 0) {
    if (s.Balance > 500'000) return "The network owes you one";
    if (s.Balance < -500'000) return "Running a tab. That's fine.";
    return "Quietly doing work, loudly saving money";
  }
  return "Standing by. Your move.";
}

// ---- The model -----------------------------------------------------------------

LiveDashModel::LiveDashModel(DashboardProvider* p, LiveDashOptions options)
    : provider(p), options_(std::move(options)) {
  // openDashboard uses the opener without a null check, so it is filled in here once.
  if (!options_.opener) options_.opener = DesktopOpener();
}

std::chrono::system_clock::time_point LiveDashModel::Now() const {
  return options_.now ? options_.now() : std::chrono::system_clock::now();
}

// The first data arrives one refresh interval after the start. Until then the view shows the
// default snapshot: idle, no nodes, no logs.
Cmd LiveDashModel::Init() { return Cmd::Tick(options_.refresh); }

Cmd LiveDashModel::Update(const Msg& msg) {
  if (const auto* size = std::get_if<WindowSizeMsg>(&msg)) {
    width = size->width;
    height = size->height;
    return Cmd::None();
  }
  if (std::holds_alternative<TickMsg>(msg)) {
    // Without a provider the model keeps the state it was given, so a view can be built from
    // fields set by hand.
    if (provider != nullptr) {
      status = provider->Status();
      requests = provider->RecentRequests();
      logs = provider->LogEntries();
    }
    // Drives the pulse of the status dot and the spinner, so both move once per refresh.
    ++tickCount;
    return Cmd::Tick(options_.refresh);
  }
  // Sizes and ticks have returned above, so a key is what remains. Another kind of message added
  // to the variant must be handled before this line, or std::get throws.
  const std::string& key = std::get<KeyMsg>(msg).key;
  // Cleared before the key is handled, so that "d" can set a new notice below. Ticks and resizes
  // do not reach this line and leave the notice in place.
  notice.clear();
  noticeIsProblem = false;
  if (key == "q" || key == "ctrl+c") {
    quitting = true;
    return Cmd::Quit();
  }
  if (key == "k" || key == "up") {
    // Counts lines up from the newest entry and has no upper bound here; renderLogs limits it when
    // drawing. Presses beyond the oldest line are therefore remembered and need as many "j"
    // presses to undo.
    ++logScroll;
  } else if (key == "j" || key == "down") {
    if (logScroll > 0) --logScroll;
  } else if (key == "d") {
    openDashboard();
  }
  return Cmd::None();
}

// Checks in order whether a dashboard is served, then whether a browser can be opened, and calls
// the opener last. Either refusal leaves its reason in the notice and opens nothing.
void LiveDashModel::openDashboard() {
  if (!status.DashboardUnavailable.empty()) {
    notice = "Cannot open the dashboard: " + status.DashboardUnavailable;
    noticeIsProblem = true;
    return;
  }
  int port = status.DashboardPort == 0 ? kDefaultDashboardPort : status.DashboardPort;
  std::string url = fmt::format("http://127.0.0.1:{}", port);
  // Open returns no result, so a problem has to be found before the call. The address is put in
  // the notice so that the user can still visit it from elsewhere.
  if (auto st = options_.opener->CanOpen(); !st) {
    notice = fmt::format("Cannot open a browser ({}); visit {}", st.error().message(), url);
    noticeIsProblem = true;
    return;
  }
  options_.opener->Open(url);
  notice = fmt::format("Opening {} in the browser", url);
}

// Sections are joined by position: one that returns an empty string still leaves its newline, so
// it shows as a blank line. After quitting the whole view is empty.
std::string LiveDashModel::View() const {
  if (quitting) return "";
  int w = width == 0 ? 80 : width;
  return Join({renderHeader(w), renderStatus(w), renderValue(w), renderActivity(w), renderLastRequest(w),
               renderSystem(w), renderLogs(w), renderFooter(w)},
              "\n");
}

// An error outranks a pause, and a pause outranks the running states. Here 0 stands for "no
// colour": a status outside the three listed gives a hollow dot that does not pulse.
std::string LiveDashModel::statusDot() const {
  int color = 0;
  if (!status.Error.empty()) {
    color = kRed;
  } else if (status.Paused) {
    color = kYellow;
  } else if (status.Status == "serving" || status.Status == "private" || status.Status == "network") {
    color = kGreen;
  }
  if (color == 0) return Faint("○");
  return tickCount % 2 == 0 ? Fg(color, "●") : Faint("●");
}

// A plain mean over requests, not weighted by their length: 12.25 and 7.75 give 10.0. The empty
// case is taken out first because it would divide by zero.
double LiveDashModel::avgSpeed() const {
  if (requests.empty()) return 0;
  double sum = 0;
  for (const auto& r : requests) sum += r.TokensPerSecond;
  return sum / static_cast<double>(requests.size());
}

std::string LiveDashModel::renderHeader(int w) const {
  std::string left = Bold(fmt::format(" VORNAMI {}", status.Version));
  std::string right = fmt::format("{} Mode · {} {}", status.Mode.empty() ? "Idle" : titleCase(status.Mode),
                                  titleCase(status.Status), statusDot());
  // At least one blank separates the two halves, so on a very narrow terminal the line runs past w
  // instead of joining them. At 80 columns with an empty status, 80 - 9 - 14 leaves 57.
  int gap = std::max(1, w - W(left) - W(right));
  return left + Blanks(gap) + right + "\n" + separator(w);
}

std::string LiveDashModel::renderStatus(int w) const {
  std::string line = " " + Fg(kCyan, "▸") + fmt::format("  {} node(s) online", status.NodesOnline);
  if (status.ActiveRequests > 0) {
    line += fmt::format(" · {} active stream(s) {}", status.ActiveRequests, spinnerFrame(tickCount));
  }
  std::string tagline = relayTagline(status);
  // The relay counts only the network's share; requests this machine served
  // itself are work too, so the view never says "standing by" beside them.
  if (status.ActiveRequests == 0 && status.APIValueCents == 0 && !requests.empty()) {
    tagline = "Quietly doing work, loudly saving money";
  }
  std::vector<std::string> lines = {line, "   " + Faint(tagline)};
  if (!status.Error.empty()) lines.push_back("   " + Fg(kRed, "Error: " + status.Error));
  // Without reasons the pause shows in the dot alone.
  if (status.Paused && !status.PauseReasons.empty()) {
    lines.push_back("   " + Fg(kYellow, "Paused: " + Join(status.PauseReasons, ", ")));
  }
  return Join(lines, "\n") + "\n" + separator(w);
}

std::string LiveDashModel::renderValue(int w) const {
  std::vector<std::string> lines = {" " + Bold("Value")};
  std::string saved = "   Saved " + Fg(kCyan, formatCents(status.APIValueCents)) + " using the network";
  if (status.TokensServed > 0) {
    saved += "    Given " + Fg(kCyan, formatCents(status.ServedValueCents)) + " to others";
  }
  lines.push_back(saved);
  // The first test protects the division, the second hides a line that would report no saving.
  // With 30,000 saved of 40,000 it reads 75%, 40.0K → 10.0K.
  if (status.TokensBeforeCompress > 0 && status.TokensSaved > 0) {
    double pct = static_cast<double>(status.TokensSaved) / static_cast<double>(status.TokensBeforeCompress) * 100;
    lines.push_back(fmt::format("   Compression: {:.0f}% · {} → {} tokens", pct,
                                formatTokenCount(status.TokensBeforeCompress),
                                formatTokenCount(status.TokensBeforeCompress - status.TokensSaved)));
  }
  if (status.Balance != 0) lines.push_back(fmt::format("   Balance: {} tokens", formatNumber(status.Balance)));
  if (!requests.empty()) {
    lines.push_back(fmt::format("   {} request(s) this session · avg {:.1f} t/s", requests.size(), avgSpeed()));
  }
  return Join(lines, "\n") + "\n" + separator(w);
}

std::string LiveDashModel::renderActivity(int w) const {
  bool used = hasActivity(status.HourlyActivity);
  bool served = hasActivity(status.HourlyServed);
  if (!used && !served) return "";
  // Read once, so both summaries refer to the same hour. The two charts are scaled separately, so
  // bars of equal height need not mean equal amounts.
  int hour = LocalHour(Now());
  std::vector<std::string> lines = {" " + Bold("Activity (24h)")};
  if (used) {
    lines.push_back("   Used:   " + sparkline(status.HourlyActivity) + "  " +
                    Faint(peakSummary("You're", status.HourlyActivity, hour)));
  }
  if (served) {
    lines.push_back("   Served: " + sparkline(status.HourlyServed) + "  " +
                    Faint(peakSummary("Your node is", status.HourlyServed, hour)));
  }
  return Join(lines, "\n") + "\n" + separator(w);
}

std::string LiveDashModel::renderLastRequest(int w) const {
  if (requests.empty()) return "";
  // Relies on the provider's newest-first order.
  const RequestStatsEntry& r = requests.front();
  std::string ago = formatDuration(Now() - r.Timestamp);
  std::string title = Bold("Last Request");
  // The 1 is the leading blank of the title line. The byte length of the age serves as its width
  // because formatDuration writes plain ASCII.
  int gap = std::max(1, w - static_cast<int>(ago.size()) - W(title) - 1);
  std::vector<std::string> lines = {
      " " + title + Blanks(gap) + Faint(ago),
      fmt::format("   {} → {} tokens ({:.1f}% reduction)", formatTokenCount(r.InputTokens),
                  formatTokenCount(r.OutputTokens), r.ReductionPercent),
      fmt::format("   Inference: {:.1f}s · {:.1f} tok/s · Pressure: {}",
                  static_cast<double>(r.InferenceTimeMs) / 1000, r.TokensPerSecond, r.PressureTier),
  };
  return Join(lines, "\n") + "\n" + separator(w);
}

// Negative readings are left out while zero is shown, so an idle GPU still appears as "GPU 0%".
// The section disappears when no item remains.
std::string LiveDashModel::renderSystem(int w) const {
  std::vector<std::string> items;
  if (status.SystemLoad) {
    const SystemLoadSnapshot& l = *status.SystemLoad;
    if (l.CPULoadAvg1 >= 0) items.push_back(fmt::format("CPU {:.1f}", l.CPULoadAvg1));
    if (l.GPUUtilPct >= 0) {
      if (l.GPUVRAMTotalMB <= 0) {
        items.push_back(fmt::format("GPU {}%", l.GPUUtilPct));
      } else {
        // Whole-number division rounds down: 5000 MB shows as 4 GB.
        items.push_back(fmt::format("GPU {}% ({}/{} GB {})", l.GPUUtilPct, l.GPUVRAMUsedMB / 1024,
                                    l.GPUVRAMTotalMB / 1024, l.GPUVendor == "apple" ? "unified" : "VRAM"));
      }
    }
    if (l.SwapActivityMBs > 0.1) items.push_back(fmt::format("Swap {:.1f} MB/s", l.SwapActivityMBs));
  }
  if (status.Battery && status.Battery->Percent >= 0) {
    items.push_back(status.Battery->OnBattery ? fmt::format("Battery: {}%", status.Battery->Percent)
                                              : fmt::format("Battery: AC {}%", status.Battery->Percent));
  }
  if (items.empty()) return "";
  return " " + Bold("System") + "\n   " + Join(items, "  ") + "\n" + separator(w);
}

std::string LiveDashModel::renderLogs(int w) const {
  if (logs.empty()) return " " + Bold("Logs") + "\n   " + Faint("No log entries yet");
  // 22 rows are set aside for the rest of the screen. A height of 30 shows 8 lines; an unknown
  // height of 0 falls back to 5.
  int visible = std::clamp(height - 22, 5, 20);
  int n = static_cast<int>(logs.size());
  // Limits the scroll for this drawing without changing logScroll. With 7 entries and 5 visible
  // the offset stops at 2, so entries 0 to 4 are the oldest page.
  int offset = std::min(logScroll, std::max(n - visible, 0));
  int end = n - offset;
  std::string out = " " + Bold("Logs");
  for (int i = std::max(end - visible, 0); i < end; ++i) {
    const LogEntry& e = logs[static_cast<size_t>(i)];
    std::string line = "   " + Faint(e.Time) + " " + e.Message;
    if (W(line) > w) {
      // Cut so the line ends one column short of the edge, the ellipsis
      // included: the prefix stays whole, the message gives way.
      int room = w - 2 - W("   " + e.Time + " ");
      // The room is negative on a very narrow terminal; without the lower bound the cast would
      // turn it into a huge width and nothing would be cut.
      line = "   " + Faint(e.Time) + " " + CutToWidth(e.Message, static_cast<size_t>(std::max(room, 0))) + "…";
    }
    out += "\n" + line;
  }
  return out;
}

std::string LiveDashModel::renderFooter(int w) const {
  std::string out = "\n" + separator(w) + "\n" + Faint(" q quit   j/k scroll logs   d dashboard");
  if (!notice.empty()) out += "\n " + (noticeIsProblem ? Fg(kYellow, notice) : Faint(notice));
  return out;
}

// The model lives in this frame and keeps a pointer to the provider, which must stay alive until
// the call returns.
base::Status RunLiveDash(DashboardProvider& provider, LiveDashOptions options) {
  // Copied before the next line moves the options away.
  ProgramOptions program = options.program;
  LiveDashModel model(&provider, std::move(options));
  return RunProgram(model, program);
}

}  // namespace vornami::tui
