// `debug pause`: voluntary node pauses as the relay's public metrics count
// them, per reason.
#include <chrono>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <limits>

#include <fmt/format.h>

#include "base/text.h"
#include "cmd/commands.h"
#include "cmd/internal/pause_metrics.h"
#include "config/config.h"
#include "httpclient/httpclient.h"

namespace vornami::cmd {

namespace {

constexpr std::chrono::milliseconds kMetricsTimeout{15000};
constexpr size_t kMaxMetricsPage = 8388608;

// Names are compared whole, so a sample whose name differs in one character is ignored. The _sum,
// _count and _bucket suffixes are those a Prometheus histogram puts after its family name.
constexpr std::string_view kEventsMetric = "vornami_node_pause_events_total";
constexpr std::string_view kPendingMetric = "vornami_node_pause_pending_total";
constexpr std::string_view kSumMetric = "vornami_node_pause_duration_seconds_sum";
constexpr std::string_view kCountMetric = "vornami_node_pause_duration_seconds_count";
constexpr std::string_view kBucketMetric = "vornami_node_pause_duration_seconds_bucket";

// The first white-space separated field of `s` (already trimmed on the left).
std::string_view firstField(std::string_view s) {
  // The cast matters because std::isspace is undefined for negative char values, which non-ASCII
  // bytes can give. Without white space the whole view is returned.
  size_t end = 0;
  while (end < s.size() && !std::isspace(static_cast<unsigned char>(s[end]))) ++end;
  return s.substr(0, end);
}

// Handles the special spellings of the metrics text format before leaving the rest to ParseFloat.
// An empty result means the text is no number; NaN is a valid sample here and must be dropped by
// callers that cannot use it.
std::optional<double> parseSampleValue(std::string_view s) {
  if (s == "NaN") return std::numeric_limits<double>::quiet_NaN();
  if (s == "+Inf" || s == "Inf") return std::numeric_limits<double>::infinity();
  if (s == "-Inf") return -std::numeric_limits<double>::infinity();
  return base::ParseFloat(s);
}

// Go's strconv.FormatFloat(v, 'f', -1, 64) for the counts of the report.
std::string plainNumber(double v) {
  // NaN and the infinities are spelled here as the metrics page spells them, so FormatF sees
  // finite values only. A count of 4 prints as "4" and 2.5 as "2.5".
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  return base::FormatF(v, -1);
}

// Picks the relay address, then passes one page through fetchMetrics, parsePauseMetrics and
// renderPauseSummary. The --relay flag wins over the configuration, which wins over the built-in
// default; a configuration that fails to load is passed over silently.
base::Status runPause(Command& cmd, const Args&) {
  std::string base_url = config::DefaultRelayURL();
  // Asks whether the flag was set instead of looking at its value, since its default is itself a
  // full address and would otherwise hide the configured relay.
  if (cmd.Changed("relay")) {
    base_url = cmd.GetString("relay");
  } else if (auto cfg = config::Load(); cfg && !cfg->RelayURL.empty()) {
    base_url = cfg->RelayURL;
  }
  while (!base_url.empty() && base_url.back() == '/') base_url.pop_back();
  // An address that was empty or made of slashes alone is empty after the trimming and falls back
  // to the default.
  if (base_url.empty()) base_url = config::DefaultRelayURL();

  // Printed before the fetch, so a failed run still shows which relay was asked.
  cmd.Out() << fmt::format("Relay: {}\n", base_url);
  auto page = fetchMetrics(base::Context::Background(), base_url);
  if (!page) return base::Fail(page.error());
  PauseMetrics m = parsePauseMetrics(*page);
  cmd.Out() << renderPauseSummary(m.reasons, m.pending, m.total_events);
  return {};
}

}  // namespace

// Returns the body of a 200 answer; a bad address, a failed open, another status and a failed read
// each give their own error text. base_url must come without a trailing slash, because "/metrics"
// is appended as it is.
base::Result<std::string> fetchMetrics(const base::Context& ctx, const std::string& base_url) {
  if (!httpclient::ParseURL(base_url + "/metrics")) {
    return base::Fail(fmt::format("build request: parse {}: invalid URL", base::Quote(base_url + "/metrics")));
  }
  httpclient::Client http({.total_timeout = kMetricsTimeout});
  const base::Context call = ctx.WithTimeout(kMetricsTimeout);
  auto stream = http.Open(call, {.method = "GET", .url = base_url + "/metrics"});
  if (!stream) return base::WrapFail(fmt::format("fetch {}/metrics", base_url), stream.error());
  // The stream closes the body when it goes, on every path.
  if ((*stream)->status() != 200) {
    return base::Fail(fmt::format("relay /metrics returned status {}", (*stream)->status()));
  }
  // A page longer than the limit is cut there, not refused, so samples past 8 MiB do not reach the
  // report.
  auto body = (*stream)->ReadAll(kMaxMetricsPage);
  if (!body) return base::WrapFail("read /metrics body", body.error());
  return std::move(*body);
}

std::string unescapeLabel(std::string_view s) {
  if (s.find('\\') == std::string_view::npos) return std::string(s);
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    // A backslash at the very end has nothing to escape and is kept; this test also keeps the ++i
    // below inside the text.
    if (s[i] != '\\' || i + 1 == s.size()) {
      out += s[i];
      continue;
    }
    const char next = s[++i];
    out += next == 'n' ? '\n' : next;
  }
  return out;
}

// Walks key="value" pairs from left to right and stops at the first malformed one, keeping what it
// has: a="1",b=2,c="3" yields only a. A repeated key keeps its last value, and a trailing comma is
// accepted.
std::map<std::string, std::string> parseLabels(std::string_view text) {
  std::map<std::string, std::string> labels;
  std::string_view rest = text;
  while (!rest.empty()) {
    const size_t eq = rest.find('=');
    if (eq == std::string_view::npos) break;
    std::string key = base::TrimSpace(rest.substr(0, eq));
    std::string_view after = rest.substr(eq + 1);
    if (after.empty() || after[0] != '"') break;
    size_t close = std::string_view::npos;
    for (size_t i = 1; i < after.size(); ++i) {
      // Skips the escaped character too, so a \" inside the value is not taken for the closing
      // quote.
      if (after[i] == '\\') {
        ++i;
      } else if (after[i] == '"') {
        close = i;
        break;
      }
    }
    if (close == std::string_view::npos) break;
    // Index 0 of after is the opening quote, so the value is close - 1 long: for "x" close is 2
    // and one character is taken.
    labels[key] = unescapeLabel(after.substr(1, close - 1));
    rest = base::TrimSpaceView(after.substr(close + 1));
    if (!rest.empty() && rest[0] == ',') rest = base::TrimSpaceView(rest.substr(1));
  }
  return labels;
}

// Reads one trimmed line, with or without labels. The sample flag is set last, once the value has
// parsed; a rejected line may already carry a name, so callers must test sample before using the
// rest.
MetricLine parseMetricLine(std::string_view line) {
  MetricLine m;
  std::string_view value_text;
  const size_t open = line.find('{');
  if (open == std::string_view::npos) {
    std::string_view rest = base::TrimSpaceView(line);
    std::string_view name = firstField(rest);
    std::string_view after = base::TrimSpaceView(rest.substr(name.size()));
    // Taking one field drops the optional timestamp: "up 1.5e3 1700000000" has the value 1500.
    value_text = firstField(after);
    if (name.empty() || value_text.empty()) return m;
    m.name = std::string(name);
  } else {
    const size_t close = line.find('}', open + 1);
    if (close == std::string_view::npos) return m;
    m.name = std::string(line.substr(0, open));
    m.labels = parseLabels(line.substr(open + 1, close - open - 1));
    value_text = firstField(base::TrimSpaceView(line.substr(close + 1)));
    if (value_text.empty()) return m;
  }
  auto v = parseSampleValue(value_text);
  if (!v) return m;
  m.value = *v;
  m.sample = true;
  return m;
}

std::optional<double> parseLE(std::string_view s) {
  if (s == "+Inf") return std::numeric_limits<double>::infinity();
  return parseSampleValue(s);
}

// Groups the samples by their reason label and adds up the events at the end. A later sample for
// the same reason and metric replaces the earlier one, and the map hands the reasons on sorted by
// name.
PauseMetrics parsePauseMetrics(std::string_view text) {
  std::map<std::string, reasonStats> by_reason;
  PauseMetrics out;
  auto stats = [&by_reason](const MetricLine& m) -> reasonStats& {
    auto it = m.labels.find("reason");
    std::string reason = it == m.labels.end() ? "" : it->second;
    auto [pos, added] = by_reason.try_emplace(reason);
    if (added) pos->second.reason = reason;
    return pos->second;
  };
  size_t start = 0;
  // With <= a last line lacking its line feed is still read; end then equals the text size, start
  // moves one past it and the loop ends.
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = base::TrimSpaceView(text.substr(start, end - start));
    start = end + 1;
    if (line.empty() || line[0] == '#') continue;
    MetricLine m = parseMetricLine(line);
    if (!m.sample) continue;
    if (m.name == kEventsMetric) {
      stats(m).events = m.value;
    } else if (m.name == kSumMetric) {
      stats(m).sum = m.value;
    } else if (m.name == kCountMetric) {
      stats(m).count = m.value;
    } else if (m.name == kBucketMetric) {
      auto le = m.labels.find("le");
      std::optional<double> bound = le == m.labels.end() ? std::nullopt : parseLE(le->second);
      // A NaN key would break the ordering std::map relies on. Skipping before stats(m) also keeps
      // a bad bound from creating a reason of its own.
      if (!bound || std::isnan(*bound)) continue;
      stats(m).buckets[*bound] = m.value;
    } else if (m.name == kPendingMetric) {
      out.pending = m.value;
    }
  }
  for (auto& [reason, s] : by_reason) {
    out.total_events += s.events;
    out.reasons.push_back(std::move(s));
  }
  return out;
}

// Finds the first bucket whose cumulative count reaches q * count and interpolates linearly inside
// it. With {5:1, 10:2, 30:4}, count 4 and q 0.9 the rank is 3.6, in the bucket from 10 to 30: 10 +
// 20 * (3.6 - 2) / (4 - 2) = 26.
std::optional<double> quantile(const std::map<double, double>& buckets, double count, double q) {
  // Written as a negation so that a NaN count is turned away as well.
  if (!(count > 0) || buckets.empty()) return std::nullopt;
  const double rank = q * count;
  double prev_bound = 0;
  double prev_count = 0;
  for (const auto& [bound, cumulative] : buckets) {
    if (rank <= cumulative) {
      // There is no width to interpolate over up to infinity; the highest finite bound passed so
      // far is returned below, if there is one.
      if (std::isinf(bound)) break;
      // Guards the division: a bucket that adds nothing to the count before it answers with its
      // own bound.
      if (cumulative - prev_count <= 0) return bound;
      return prev_bound + (bound - prev_bound) * (rank - prev_count) / (cumulative - prev_count);
    }
    prev_bound = bound;
    prev_count = cumulative;
  }
  if (prev_bound > 0) return prev_bound;
  return std::nullopt;
}

std::string humanizeDuration(double seconds) {
  // NaN (an empty histogram's average) reads as unknown, like a negative.
  if (!(seconds >= 0)) return "—";
  // Whole seconds that fit into int64 nanoseconds, 9223372036. Larger input, infinity included, is
  // clamped, because converting an out-of-range double to an integer is undefined.
  constexpr double kMaxSeconds = static_cast<double>(std::numeric_limits<int64_t>::max() / 1000000000);
  const int64_t ns = seconds >= kMaxSeconds ? std::numeric_limits<int64_t>::max() / 1000000000 * 1000000000
                                            : static_cast<int64_t>(seconds * 1e9);
  constexpr int64_t kSecond = 1000000000;
  // Rounds to the nearest second below one minute only, so 12.5 gives "13s" and 59.5 gives "60s";
  // from 60 seconds on fractions are cut.
  if (ns < 60 * kSecond) return fmt::format("{}s", (ns + kSecond / 2) / kSecond);
  const int64_t whole = ns / kSecond;
  if (whole >= 3600) {
    // From one hour on the seconds are dropped: 3661 gives "1h01m".
    const int64_t minutes = (whole % 3600) / 60;
    if (minutes == 0) return fmt::format("{}h", whole / 3600);
    return fmt::format("{}h{:02}m", whole / 3600, minutes);
  }
  if (whole % 60 == 0) return fmt::format("{}m", whole / 60);
  return fmt::format("{}m{:02}s", whole / 60, whole % 60);
}

std::string renderPauseSummary(const std::vector<reasonStats>& reasons, double pending, double total) {
  std::string out = "\n";
  // Both must be missing: a page with pending pauses but no reasons still gets the table heading
  // and the mid-task line.
  if (reasons.empty() && pending == 0) return out + "No pauses recorded yet.\n";
  out += "Pause events (cumulative since relay start):\n";
  out += fmt::format("  {:<10} {:>8}   {:<13} {:<8} {:<8}\n", "reason", "count", "~avg duration", "p50", "p90");
  for (const auto& r : reasons) {
    std::string avg = "—", p50 = "—", p90 = "—", tail;
    // The average and quantiles rest on the histogram's own count, not on the events counter, so a
    // reason can show events and still have dashes here.
    if (r.count > 0) {
      avg = humanizeDuration(r.sum / r.count);
      if (auto v = quantile(r.buckets, r.count, 0.5)) p50 = humanizeDuration(*v);
      if (auto v = quantile(r.buckets, r.count, 0.9)) p90 = humanizeDuration(*v);
    } else {
      tail = "   (no resume observed yet)";
    }
    out += fmt::format("  {:<10} {:>8}   {:<13} {:<8} {:<8}{}\n", r.reason, plainNumber(r.events), avg, p50, p90,
                       tail);
  }
  out += "\n";
  // Without events there is nothing to divide by, so only the pending number is shown. With 3
  // pending and 7.5 events the share is 40%.
  if (total > 0) {
    out += fmt::format("Mid-task pauses (busy->pending): {} / {} reason-events  ({:.0f}%)\n", plainNumber(pending),
                       plainNumber(total), 100 * pending / total);
  } else {
    out += fmt::format("Mid-task pauses (busy->pending): {} recorded\n", plainNumber(pending));
  }
  out += "\nNote: a pause may carry several reasons, so per-reason counts can\n"
         "sum to more than the number of distinct pause events.\n";
  return out;
}

// The "debug" command must already hang under root, because the result of Child is dereferenced at
// once.
void AddDebugPauseCommand(Command& root) {
  Command& pause = root.Child("debug")->AddCommand({
      .use = "pause",
      .short_help = "Summarise voluntary node-pause metrics from the relay's /metrics",
      .long_help = "Scrapes the relay's unauthenticated /metrics endpoint and renders an\n"
                   "operator-friendly summary of the vornami_node_pause_* families: per-reason\n"
                   "pause counts, average and p50/p90 pause durations (estimated client-side\n"
                   "from the histogram buckets), and the fraction of pauses that arrived\n"
                   "mid-task. Counters are cumulative since the relay last started.",
      .args = NoArgs(),
      .run = runPause,
  });
  pause.Flags().String("relay", config::DefaultRelayURL(), "Relay base URL to scrape (default: config relay_url)");
}

}  // namespace vornami::cmd
