// The ring of the proxy's finished requests, the optimizer's activity summed
// over their traces, and the capture switch and folder.
#include <algorithm>
#include <cmath>
#include <filesystem>
#include <string>

#include <fmt/format.h>
#include <httplib.h>

#include "app/app.h"
#include "app/internal/webui.h"
#include "base/files.h"
#include "base/json_record.h"
#include "base/text.h"
#include "capture/capture.h"
#include "logx/logx.h"

namespace vornami::app {

namespace json = base::json;

namespace {

// Appends a newline after the serialized object, so response bodies compared as text end in "\n",
// as in "{\"enabled\":false}\n".
void statsJSON(httplib::Response& res, int status, const json::Writer& w) {
  res.status = status;
  res.set_content(w.str() + "\n", "application/json");
}

// The nosniff header tells browsers to keep to the declared text/plain instead of guessing a type
// from the content. The text gets the same trailing newline as the JSON replies.
void statsPlain(httplib::Response& res, int status, std::string_view text) {
  res.status = status;
  res.set_header("X-Content-Type-Options", "nosniff");
  res.set_content(std::string(text) + "\n", "text/plain; charset=utf-8");
}

constexpr json::RecordErrors kCaptureBodyErrors{.object = "", .field = ""};

// The body of a POST to the capture switch. The field is optional so that "{}" parses;
// handleCapture then reads an absent value as false. A body that does not parse comes back from
// Done as an error, not as a default captureBody.
struct captureBody {
  std::optional<bool> enabled{};
  static base::Result<captureBody> FromJSON(std::string_view text) {
    json::RecordReader r("capture", text, kCaptureBodyErrors);
    captureBody b;
    r.Opt("enabled", b.enabled);
    return r.Done(std::move(b));
  }
};

// Indexed by the bucket number computed in computeActivityAggregates, so the order and the count
// of five must match its buckets array and its upper clamp of 4.
constexpr std::string_view kPrefixLabels[] = {"0-20%", "20-40%", "40-60%", "60-80%", "80-100%"};

}  // namespace

// ---- Entries -----------------------------------------------------------------------

void requestStatsEntry::ToJSON(json::Writer& w) const {
  // The keys mix lower case and field-style names, and readers of the JSON depend on that exact
  // spelling. Trace is not written here; its content reaches clients only as sums through the
  // activity route.
  w.BeginObject()
      .Field("id", ID)
      .Field("timestamp", base::FormatRFC3339Nano(Timestamp, /*local=*/true))
      .Field("InputTokens", Stats.InputTokens)
      .Field("OutputTokens", Stats.OutputTokens)
      .Field("ReductionPercent", Stats.ReductionPercent)
      .Field("InferenceTimeMs", Stats.InferenceTimeMs)
      .Field("TokensPerSecond", Stats.TokensPerSecond)
      .Field("ToolsOriginal", Stats.ToolsOriginal)
      .Field("ToolsOptimized", Stats.ToolsOptimized)
      .Field("PressureTier", Stats.PressureTier)
      .Field("HelpersDispatched", Stats.HelpersDispatched);
  w.Key("HelperTypes");
  // An empty list is written as null, not [], so a client has to accept both null and an array.
  if (Stats.HelperTypes.empty()) {
    w.Null();
  } else {
    w.BeginArray();
    for (const auto& t : Stats.HelperTypes) w.String(t);
    w.EndArray();
  }
  w.EndObject();
}

// ---- The ring ----------------------------------------------------------------------

void WebUI::RecordTrace(std::string_view id, const connect::RequestStats& stats,
                        const optimize::RequestTrace* trace) {
  // The proxy's trace lives only as long as its request: keep a copy.
  std::shared_ptr<const optimize::RequestTrace> kept;
  // The copy and the clock reading are made before the lock is taken, so the mutex covers only the
  // change to the ring. A null trace leaves kept empty, and the aggregates later skip such an
  // entry.
  if (trace != nullptr) kept = std::make_shared<const optimize::RequestTrace>(*trace);
  auto at = now();
  std::lock_guard lock(reqStatsMu);
  requestStatsEntry* slot;
  // While the ring grows, entry k sits at index k. Once full, the slot at reqStatsSeq modulo the
  // size is the oldest one and is overwritten: with 50 slots, the 51st record (reqStatsSeq 50)
  // lands on index 0.
  if (reqStatsRing.size() < kRequestStatsRingSize) {
    // Reserving the full size once means later appends do not reallocate and move entries.
    if (reqStatsRing.capacity() < kRequestStatsRingSize) reqStatsRing.reserve(kRequestStatsRingSize);
    slot = &reqStatsRing.emplace_back();
  } else {
    slot = &reqStatsRing[reqStatsSeq % kRequestStatsRingSize];
  }
  slot->ID.assign(id);
  slot->Timestamp = at;
  slot->Stats = stats;
  // Replacing the pointer drops only the ring's share of the old trace. A snapshot taken earlier
  // by recentEntries holds its own share and stays valid.
  slot->Trace = std::move(kept);
  // Must follow the slot choice above: readers take reqStatsSeq - 1 as the newest record, so the
  // counter has to equal the number of records stored so far.
  ++reqStatsSeq;
}

void WebUI::RecordRequest(std::string_view id, const connect::RequestStats& stats) {
  RecordTrace(id, stats, nullptr);
}

// Returns a newest-first snapshot, so callers can work on it without the lock. The entries are
// copied, but their traces are shared through the pointer.
std::vector<requestStatsEntry> WebUI::recentEntries() {
  std::lock_guard lock(reqStatsMu);
  const size_t n = reqStatsRing.size();
  std::vector<requestStatsEntry> out;
  out.reserve(n);
  // Steps back from the newest record, wrapping at the ring's size. After 51 records in 50 slots,
  // i = 0 gives 50 % 50 = 0 (the newest) and i = 49 gives 1 (the oldest kept). An empty ring does
  // not enter the loop, so there is no modulo by zero.
  for (size_t i = 0; i < n; ++i) out.push_back(reqStatsRing[(reqStatsSeq - 1 - i) % n]);
  return out;
}

std::vector<tui::RequestStatsEntry> WebUI::RecentRequests() {
  std::vector<tui::RequestStatsEntry> out;
  for (auto& e : recentEntries()) {
    tui::RequestStatsEntry t;
    // Assigns only the base part of the tui entry; ID and time follow separately. Moving is fine
    // because e belongs to the snapshot, not to the ring.
    static_cast<connect::RequestStats&>(t) = std::move(e.Stats);
    t.ID = std::move(e.ID);
    t.Timestamp = e.Timestamp;
    out.push_back(std::move(t));
  }
  return out;
}

std::optional<Dashboard::Newest> WebUI::NewestRequest() {
  std::lock_guard lock(reqStatsMu);
  // Guards both the modulo by the ring's size and the reqStatsSeq - 1 below, which have no meaning
  // before the first record.
  if (reqStatsRing.empty()) return std::nullopt;
  const auto& e = reqStatsRing[(reqStatsSeq - 1) % reqStatsRing.size()];
  return Newest{.TokensPerSecond = e.Stats.TokensPerSecond, .Finished = e.Timestamp};
}

// ---- Aggregates --------------------------------------------------------------------

const std::vector<std::string>& middlewareNames() {
  // These strings have to match the literals in firedAndWon and the names in MWSavings exactly. A
  // name listed here without a branch there would count as fired only when it saved bytes. The
  // order does not reach the output, since the aggregates are sorted.
  static const std::vector<std::string> names = {
      "EarlyPressureEstimator", "AggressiveCompressor", "ToolOptimizer",        "SystemReminderStripper",
      "SystemPromptSectioner",  "ModelPromptCurator",   "ShadowIngest",         "CompositorMiddleware",
      "FormatOptimizer",        "DedupeToolResults",    "ContextCurator",       "FinalBudgetGuard",
  };
  return names;
}

// Judges one stage for one trace from two sources: its summed savings, and its own sign in the
// trace's fields. A stage can fire without winning, for instance when it set a tier but saved
// nothing. A name with no branch below is judged by savings alone.
firedWon firedAndWon(std::string_view name, const optimize::RequestTrace& t,
                     const std::map<std::string, int64_t, std::less<>>& savings) {
  firedWon r;
  if (auto it = savings.find(name); it != savings.end()) r.saved = it->second;
  // Strictly positive: a stage that made the request larger has a negative sum and does not win.
  r.won = r.saved > 0;
  bool own = false;
  if (name == "EarlyPressureEstimator") {
    own = !t.PressureTier.empty();
  } else if (name == "AggressiveCompressor") {
    own = t.AggressiveFired;
  } else if (name == "ToolOptimizer") {
    own = t.ToolCountBefore > 0;
  } else if (name == "SystemReminderStripper") {
    own = t.SystemRemindersStripped > 0 || t.SystemRemindersKept > 0;
  } else if (name == "SystemPromptSectioner") {
    own = t.SectionsKept > 0 || !t.SectionsDeferred.empty() || t.RequestInstrInjected;
  } else if (name == "ModelPromptCurator") {
    // Has no condition on the trace, so this stage counts as fired in each sampled request.
    own = true;
  } else if (name == "ShadowIngest") {
    own = t.ShadowIngestCount > 0 || t.ShadowStores > 0;
  } else if (name == "CompositorMiddleware") {
    own = t.CompositorLayersProvided > 0;
  } else if (name == "FormatOptimizer") {
    own = t.FormatBytesSaved > 0;
  } else if (name == "DedupeToolResults") {
    own = t.DuplicateResultsDeduped > 0;
  } else if (name == "ContextCurator") {
    own = !t.EffectivePressureTier.empty() || t.ToolResultsTruncated > 0 || t.ReadsConsolidated > 0 ||
          t.StaleResultsPruned > 0 || t.AssistantTurnsTrimmed > 0 || t.TurnGroupsDropped > 0 ||
          t.ObsoleteErrorsCollapsed > 0 || t.CollapsedDuplicateExchanges > 0 || t.SummaryReplacements > 0;
  } else if (name == "FinalBudgetGuard") {
    own = t.FinalBudgetGuardFired;
  }
  // A win implies a fire, which keeps Won at or below Fired and the win rate at or below 1.
  r.fired = r.won || own;
  return r;
}

// Expects entries newest first, because it stops after window traced ones. Entries without a trace
// are passed over and do not use up the window. A window below 1 becomes the default, and the
// result reports the window applied, not the one asked for.
ActivityAggregatesResult computeActivityAggregates(const std::vector<requestStatsEntry>& entries, int window) {
  ActivityAggregatesResult out;
  if (window < 1) window = kActivityDefaultWindow;
  out.Window = window;
  std::vector<middlewareAgg> aggs;
  // Finds or creates the record for a name. The reference points into aggs and is valid only until
  // the next call adds a record, so use it at once.
  auto agg = [&](const std::string& name) -> middlewareAgg& {
    for (auto& a : aggs) {
      if (a.Name == name) return a;
    }
    return aggs.emplace_back(middlewareAgg{.Name = name});
  };
  double retentionSum = 0;
  int64_t buckets[5] = {};
  std::map<std::string, int64_t, std::less<>> savings;
  std::vector<std::string> extra;
  for (const auto& e : entries) {
    if (out.Sampled >= window) break;
    if (!e.Trace) continue;
    const optimize::RequestTrace& t = *e.Trace;
    ++out.Sampled;
    savings.clear();
    extra.clear();
    for (const auto& s : t.MWSavings) {
      // A trace may name a stage more than once, so its savings are summed first: 100 and 50 count
      // as one fire with 150 bytes. The fresh flag puts an unlisted name into extra just once, so
      // it is not counted twice.
      auto [it, fresh] = savings.try_emplace(s.Name, 0);
      it->second += s.Saved;
      if (fresh && std::find(middlewareNames().begin(), middlewareNames().end(), s.Name) ==
                       middlewareNames().end()) {
        extra.push_back(s.Name);
      }
    }
    auto count = [&](const std::string& name) {
      firedWon fw = firedAndWon(name, t, savings);
      // A stage that neither fired nor changed the size gets no record. One that only grew the
      // request does: -40 bytes gives Fired 0 and BytesSaved -40.
      if (!fw.fired && fw.saved == 0) return;
      middlewareAgg& a = agg(name);
      if (fw.fired) ++a.Fired;
      if (fw.won) ++a.Won;
      a.BytesSaved += fw.saved;
    };
    for (const auto& name : middlewareNames()) count(name);
    for (const auto& name : extra) count(name);
    // Guards the division. A trace without a byte count adds nothing to the sum but still counts
    // in Sampled, the divisor of the mean.
    if (t.TotalBytesBefore > 0) {
      out.TotalBytesBefore += t.TotalBytesBefore;
      out.TotalBytesAfter += t.TotalBytesAfter;
      retentionSum += static_cast<double>(t.TotalBytesAfter) / static_cast<double>(t.TotalBytesBefore);
    }
    out.ShadowStores += t.ShadowStores;
    out.ShadowLookups += t.ShadowLookups;
    if (t.PrefixPreservedPct > 0) {
      // The share is a fraction, cut into fifths: 0.79 * 5 = 3.95 gives bucket 3, and 0.8 gives 4.
      // The clamp is needed because 1.0 gives 5, one past the end. Shares of zero or below are
      // left out by the test above.
      int b = std::min(4, static_cast<int>(t.PrefixPreservedPct * 5));
      ++buckets[b];
      ++out.PrefixSamples;
    }
  }
  // Avoids dividing by zero below and leaves every field but Window at its default.
  if (out.Sampled == 0) return ActivityAggregatesResult{.Window = window};
  const double sampled = static_cast<double>(out.Sampled);
  for (auto& a : aggs) {
    a.FireRate = static_cast<double>(a.Fired) / sampled;
    a.WinRate = a.Fired > 0 ? static_cast<double>(a.Won) / static_cast<double>(a.Fired) : 0;
  }
  // Names are unique in aggs, so breaking ties by name makes the order the same on each call for
  // the same entries.
  std::sort(aggs.begin(), aggs.end(), [](const middlewareAgg& a, const middlewareAgg& b) {
    if (a.Fired != b.Fired) return a.Fired > b.Fired;
    return a.Name < b.Name;
  });
  out.Middlewares = std::move(aggs);
  out.RetentionMean = retentionSum / sampled;
  const int64_t lookups = out.ShadowStores + out.ShadowLookups;
  // Lookups as a share of stores plus lookups: 5 stores and 2 lookups give 2/7. The local named
  // lookups holds that whole sum.
  out.ShadowHitRate = lookups > 0 ? static_cast<double>(out.ShadowLookups) / static_cast<double>(lookups) : 0;
  if (out.PrefixSamples > 0) {
    for (int i = 0; i < 5; ++i) out.PrefixHistogram.push_back({.Label = std::string(kPrefixLabels[i]), .Count = buckets[i]});
  }
  return out;
}

void ActivityAggregatesResult::ToJSON(json::Writer& w) const {
  w.BeginObject().Field("sampled", Sampled).Field("window", Window);
  w.Key("middlewares");
  // Both lists in this object are null when empty; the histogram has either all five buckets or
  // none.
  if (Middlewares.empty()) {
    w.Null();
  } else {
    w.BeginArray();
    for (const auto& a : Middlewares) {
      w.BeginObject()
          .Field("name", a.Name)
          .Field("fired", a.Fired)
          .Field("won", a.Won)
          .Field("bytes_saved", a.BytesSaved)
          .Field("fire_rate", a.FireRate)
          .Field("win_rate", a.WinRate)
          .EndObject();
    }
    w.EndArray();
  }
  w.Field("retention_mean", RetentionMean)
      .Field("total_bytes_before", TotalBytesBefore)
      .Field("total_bytes_after", TotalBytesAfter)
      .Field("shadow_hit_rate", ShadowHitRate)
      .Field("shadow_stores", ShadowStores)
      .Field("shadow_lookups", ShadowLookups);
  w.Key("prefix_histogram");
  if (PrefixHistogram.empty()) {
    w.Null();
  } else {
    w.BeginArray();
    for (const auto& b : PrefixHistogram) w.BeginObject().Field("label", b.Label).Field("count", b.Count).EndObject();
    w.EndArray();
  }
  w.Field("prefix_samples", PrefixSamples).EndObject();
}

// ---- Routes ------------------------------------------------------------------------

void WebUI::handleRequestStats(const httplib::Request&, httplib::Response& res) {
  auto entries = recentEntries();
  json::Writer w(entries.size() * 320 + 32);
  w.BeginObject().Key("requests").BeginArray();
  for (const auto& e : entries) e.ToJSON(w);
  w.EndArray().EndObject();
  statsJSON(res, 200, w);
}

void WebUI::handleActivity(const httplib::Request& req, httplib::Response& res) {
  int window = kActivityDefaultWindow;
  if (req.has_param("n")) {
    // A value that does not parse, or is zero or negative, keeps the default instead of failing
    // the request. The cap at 1 << 30 comes before the cast, so a huge n cannot overflow int.
    if (auto n = base::ParseInt(req.get_param_value("n")); n && *n > 0) {
      window = static_cast<int>(std::min<int64_t>(*n, 1 << 30));
    }
  }
  json::Writer w(2048);
  computeActivityAggregates(recentEntries(), window).ToJSON(w);
  statsJSON(res, 200, w);
}

// Failures are reported in an "error" field with status 200, so a client must look at the body.
// The folder is created before the file manager is started on it.
void WebUI::handleOpenCaptures(const httplib::Request&, httplib::Response& res) {
  json::Writer w;
  if (base::HomeDir().empty()) {
    w.BeginObject().Field("error", "could not determine home directory").EndObject();
    return statsJSON(res, 200, w);
  }
  // The folder holds whole requests: private, as every folder of ours.
  std::filesystem::path dir = capture::CaptureRoot();
  if (auto st = base::EnsureDir(dir, 0700); !st) {
    w.BeginObject().Field("error", "could not create captures directory").EndObject();
    return statsJSON(res, 200, w);
  }
  base::ProcessRunner* runner = options_.runner != nullptr ? options_.runner : &base::DefaultRunner();
  // The work runs in a task, so the reply does not wait for it. The folder is captured by value
  // because dir is gone once the handler returns. Status "ok" therefore means the folder exists,
  // not that a window opened.
  spawn([runner, folder = dir.string()] {
    // The file manager's own outcome is not reported.
    (void)runner->Run(base::Context::Background(),
                      {.argv = {"xdg-open", folder}, .timeout = std::chrono::seconds(10)});
  });
  w.BeginObject().Field("status", "ok").Field("path", dir.string()).EndObject();
  statsJSON(res, 200, w);
}

// Serves both reading and switching: any method but POST goes straight to the state at the end. A
// body that does not parse returns 400 before the switch is touched.
void WebUI::handleCapture(const httplib::Request& req, httplib::Response& res) {
  if (req.method == "POST") {
    auto body = captureBody::FromJSON(req.body);
    if (!body) return statsPlain(res, 400, "invalid JSON");
    if (body->enabled.value_or(false)) {
      capture::Enable();
      logx::Print("[capture] Request capture enabled via dashboard");
    } else {
      capture::Disable();
      logx::Print("[capture] Request capture disabled via dashboard");
    }
  }
  json::Writer w;
  // Asks for the state after the switch instead of echoing the request, since the two can differ:
  // with VORNAMI_CAPTURE set to 1, switching off still reads back true.
  w.BeginObject().Field("enabled", capture::Enabled()).EndObject();
  statsJSON(res, 200, w);
}

}  // namespace vornami::app
