// The humanized status: one category, headline and detail line for the
// tray, the dashboard page and the status route.
#include <array>

#include <fmt/format.h>

#include "app/status.h"
#include "base/text.h"

namespace vornami::app {

namespace {

// Turns a status record into the few words a user sees: a category, a headline, a detail and
// whether the user must act. humanizeStatus is the entry point and tests conditions from most to
// least urgent, returning at the first match, so the order of its tests is the priority. Errors go
// on to humanizeError, pauses through primaryPauseReason to humanizePause, and working states to
// roleLabel and rateDetail for their figures. The functions keep no state and depend only on their
// arguments.
constexpr std::string_view kOpenDetails = "Open dashboard for details →";

// Without a newline, find gives npos and substr returns the whole text.
std::string firstLine(std::string_view s) { return std::string(s.substr(0, s.find('\n'))); }

bool isServerRole(std::string_view role) {
  std::string r = base::ToLower(role);
  return r == "helper" || r == "worker" || r == "planner";
}

// Joins whichever figures are above zero: 42.4 tok/s and 1,500 tokens give "42 tok/s · 1.5K served
// this session". The suffix belongs to the token count and is left out with it; the fallback shows
// only when both figures are missing.
std::string rateDetail(double tps, int64_t tokens, std::string_view suffix, std::string_view fallback) {
  std::string out;
  if (tps > 0) out = fmt::format("{:.0f} tok/s", tps);
  if (tokens > 0) {
    if (!out.empty()) out += " · ";
    out += formatTrayTokens(tokens) + std::string(suffix);
  }
  return out.empty() ? std::string(fallback) : out;
}

}  // namespace

std::string formatTrayTokens(int64_t n) {
  std::string sign = n < 0 ? "-" : "";
  // Negating as unsigned keeps the smallest int64_t valid, whose positive value does not fit the
  // signed type.
  uint64_t m = n < 0 ? uint64_t{0} - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  if (m >= 1'000'000) return fmt::format("{}{:.1f}M", sign, static_cast<double>(m) / 1'000'000);
  if (m < 1000) return fmt::format("{}{}", sign, m);
  return fmt::format("{}{:.1f}K", sign, static_cast<double>(m) / 1000);
}

std::string roleLabel(std::string_view role) {
  std::string r = base::ToLower(role);
  if (r.empty()) return "Node";
  if (r == "helper") return "Helper";
  if (r == "worker") return "Worker";
  if (r == "planner") return "Planner";
  if (r == "consumer") return "Consumer";
  size_t n = 1;
  (void)base::DecodeRune(role, 0, &n);
  // An unknown role keeps its own spelling apart from a capital first letter. n is that letter's
  // length in bytes, so a multi-byte character is not cut in half.
  return base::ToUpper(role.substr(0, n)) + std::string(role.substr(n));
}

// The outer loop walks the preferences, so their order decides and not the order of the list:
// {"manual", "battery"} gives "battery". A list with only unknown reasons yields its first entry,
// an empty list an empty string.
std::string primaryPauseReason(const std::vector<std::string>& reasons) {
  for (std::string_view want : {"battery", "swap", "gpu_load", "cpu_load", "manual"}) {
    for (const auto& r : reasons) {
      if (r == want) return r;
    }
  }
  return reasons.empty() ? "" : reasons.front();
}

std::pair<std::string, std::string> humanizePause(std::string_view reason) {
  if (reason.empty()) return {"Paused", "Serving is paused"};
  if (reason == "battery") return {"Paused — On battery", "Will resume when you plug in"};
  if (reason == "swap") return {"Paused — Low memory", "Will resume when memory pressure eases"};
  if (reason == "gpu_load") return {"Paused — GPU in use", "Another app is using your GPU"};
  if (reason == "cpu_load") return {"Paused — Computer busy", "Will resume when things quieten down"};
  if (reason == "manual") return {"Paused", "Click Network to resume"};
  // An unknown reason is shown as it stands, so a new pause cause still reaches the user.
  return {"Paused — " + std::string(reason), "Serving is paused"};
}

Humanized humanizeError(const StatusInfo& s) {
  // The lower-case copy serves matching only; the details below quote the original text.
  std::string lower = base::ToLower(s.Error);
  Humanized h{.Category = "error", .NeedsAction = true};
  if (lower.find("rejected hello") != std::string::npos || lower.find("registration") != std::string::npos) {
    h.Headline = "Can't join network";
    h.Detail = kOpenDetails;
  } else if (lower.find("not found in ollama") != std::string::npos || lower.find("ollama pull") != std::string::npos) {
    h.Headline = "Model not installed";
    h.Detail = firstLine(s.Error);
  } else if (s.Error.empty()) {
    h.Headline = "Something went wrong";
    h.Detail = kOpenDetails;
  } else {
    h.Headline = "Something went wrong";
    h.Detail = firstLine(s.Error);
  }
  return h;
}

Humanized humanizeStatus(const StatusInfo& s) {
  // Quarantine outranks even an error status, so its reason is not hidden behind a generic
  // failure.
  if (s.Quarantined) {
    return {"error", "Node quarantined", s.QuarantineReason.empty() ? std::string(kOpenDetails) : s.QuarantineReason,
            true};
  }
  if (s.Status == "error") return humanizeError(s);
  if (s.Updating) {
    std::string latest = s.Update ? s.Update->Latest : "";
    return {"progress", "Updating",
            latest.empty() ? "Installing the latest version" : fmt::format("Downloading {}…", latest), false};
  }
  if (!s.PullingModel.empty()) {
    // The percentage appears only once progress is above zero: 42.3 shows as "42%", while zero
    // shows "Downloading" and the model's name.
    return {"progress", "Updating model",
            s.PullProgress > 0 ? fmt::format("{} — {:.0f}%", s.PullingModel, s.PullProgress)
                               : fmt::format("Downloading {}", s.PullingModel),
            false};
  }
  if (s.Benchmarking) {
    std::string detail = "Measuring your hardware";
    // A known role replaces the generic text, with step counts only when a total exists, as in
    // "Worker (2/5)".
    if (!s.BenchmarkRole.empty()) {
      detail = s.BenchmarkTotal > 0
                   ? fmt::format("{} ({}/{})", roleLabel(s.BenchmarkRole), s.BenchmarkCur, s.BenchmarkTotal)
                   : roleLabel(s.BenchmarkRole);
    }
    return {"progress", "Benchmarking", detail, false};
  }
  // A client-only node serves nothing, so the benchmark, setup and Ollama upgrade prompts are
  // dropped for it.
  bool benchmarkNeeded = s.BenchmarkNeeded && !s.ClientOnly;
  bool setupNeeded = s.SetupNeeded && !s.ClientOnly;
  std::string upgrade = s.ClientOnly ? "" : s.OllamaUpgradeMsg;
  if (benchmarkNeeded && !upgrade.empty()) return {"attention", "Update Ollama", upgrade, true};
  // The wording of the reason separates a first benchmark, shown as unfinished setup, from a
  // repeat one.
  if (benchmarkNeeded && s.BenchmarkNeededReason.find("no benchmark") != std::string::npos) {
    return {"attention", "Finish setup", "Open dashboard to benchmark →", true};
  }
  if (benchmarkNeeded) return {"attention", "Re-benchmark needed", "Open dashboard to re-run →", true};
  if (setupNeeded) return {"attention", "Finish setup", "Open dashboard to get started →", true};
  // Must come before the plain pause test, which would otherwise also match and hide that a task
  // is still running.
  if (s.Paused && s.ActiveTasks > 0) {
    return {"paused", "Pausing — finishing current task", "Will pause when it completes", false};
  }
  if (s.Paused) {
    auto [headline, detail] = humanizePause(primaryPauseReason(s.PauseReasons));
    return {"paused", headline, detail, false};
  }
  // The mode may already be idle while tasks drain; without this test such a node would fall
  // through to "Idle".
  if (s.ActiveTasks > 0 && (s.Mode == "idle" || s.Status == "stopping")) {
    return {"progress", "Finishing current task…", "Stopping when it completes", false};
  }
  if (s.Status == "starting") return {"progress", "Starting…", "Connecting to the network", false};
  if (s.Mode == "network" && isServerRole(s.Role)) {
    return {"serving", roleLabel(s.Role) + " — Serving",
            rateDetail(s.ServingTPS, s.SessionServed, " served this session", "Ready for tasks"), false};
  }
  if (s.Mode == "network" && s.Role == "consumer") {
    return {"consuming", "Consumer — Using network",
            rateDetail(s.ConsumingTPS, s.SessionConsumed, " used this session", "Ready"), false};
  }
  // Reached in network mode when neither role test above matched, for example while the role is
  // still empty.
  if (s.Mode == "network") return {"progress", "Connecting…", "Waiting for a role assignment", false};
  // Zero nodes online counts only when the number is known; an unknown count goes on to the milder
  // text below. This test must precede the general remote-serving one, which would match too.
  if (s.Mode == "private" && s.PrivateRemoteServing && s.PrivateNodesKnown && s.PrivateNodesOnline == 0) {
    return {"attention", "Private — No private nodes online", "Requests will fail. Open dashboard →", true};
  }
  if (s.Mode == "private" && s.PrivateRemoteServing) {
    return {"consuming", "Private — Using network",
            s.PrivateNodesKnown ? fmt::format("Served by your other nodes ({} online)", s.PrivateNodesOnline)
                                : "Served by your other nodes",
            false};
  }
  // What remains of private mode is the case without remote serving, so the detail shows this
  // session's own consumption, or "Ready" before there is any.
  if (s.Mode == "private") {
    return {"consuming", "Private — Using network",
            rateDetail(s.ConsumingTPS, s.SessionConsumed, " used this session", "Ready"), false};
  }
  return {"idle", "Idle", "", false};
}

}  // namespace vornami::app
