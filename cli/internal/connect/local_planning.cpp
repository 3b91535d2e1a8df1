/*
 * Obtains a planning hint for a request and injects it into the message list. runPlanningStep
 * starts from a spot result computed earlier, tries the remote planner first, and otherwise asks
 * an Ollama model for short guidance or a fuller decomposition, depending on the score. The
 * decomposition path draws on two helpers that turn the system prompt into plain text and the work
 * folder into a short file list. A failed planning call is logged and the step returns without
 * injecting, so the caller carries on with the request it had.
 */
#include "connect/internal/local_planning.h"

#include <algorithm>
#include <chrono>
#include <system_error>

#include <fmt/format.h>

#include "base/json_record.h"
#include "base/text.h"
#include "connect/internal/local.h"
#include "engine/hints.h"
#include "logx/logx.h"
#include "planning/planning.h"

namespace vornami::connect {
namespace json = base::json;
namespace fs = std::filesystem;
using std::chrono::steady_clock;

namespace {

// Both limits bound the decomposition prompt: a system text of 2500 bytes keeps its first 2000,
// and the tree lists at most 50 files.
constexpr size_t kMaxProjectInfo = 2000;
constexpr size_t kMaxTreeFiles = 50;

// Matches the exact, case-sensitive name of a single folder, not a path. Walk calls it for folders
// only, so hidden files still get listed.
bool SkippedFolder(std::string_view name) {
  if (name.starts_with(".")) return true;
  for (std::string_view s : {"node_modules", "vendor", "__pycache__", "dist", "build", "testdata"}) {
    if (name == s) return true;
  }
  return false;
}

// Depth-first in lexical order, as a directory walk visits entries; stops
// once `max` files were recorded. Unreadable folders are passed over.
void Walk(const fs::path& dir, const fs::path& rel, size_t max, std::vector<std::string>& out) {
  std::error_code ec;
  std::vector<fs::directory_entry> entries;
  // An error while opening or advancing ends the loop, and entries read so far are kept.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    entries.push_back(*it);
  }
  // Directory iteration order is unspecified, so sorting here makes the choice of files under the
  // cap repeatable.
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return a.path().filename() < b.path().filename(); });
  for (const auto& e : entries) {
    // The vector is shared by the whole recursion, so a cap reached in a subfolder also stops each
    // parent loop here.
    if (out.size() >= max) return;
    std::string name = e.path().filename().string();
    // A link is listed, never followed.
    if (e.is_directory(ec) && !e.is_symlink(ec)) {
      if (!SkippedFolder(name)) Walk(e.path(), rel / name, max, out);
      continue;
    }
    out.push_back((rel / name).string());
  }
}

}  // namespace

// Accepts both shapes of the system field, a JSON string or an array of content blocks. Other
// shapes, and text that fails to decode, give an empty string.
std::string extractSystemText(const json::Raw& system) {
  if (system.IsString()) {
    auto text = json::DecodeString(system.text());
    return text ? std::move(*text) : std::string();
  }
  if (!system.IsArray()) return "";
  auto items = json::ScanArray(system);
  if (!items) return "";
  std::vector<std::string> texts;
  for (const json::Raw& item : *items) {
    // Blocks that don't parse are dropped one by one, so a bad block doesn't lose its neighbours.
    auto block = json::FromRaw<translate::AnthropicContentBlock>(item);
    if (block && block->type == "text" && !block->text.empty()) texts.push_back(block->text);
  }
  return fmt::format("{}", fmt::join(texts, "\n"));
}

std::string buildCompactFileTree(const fs::path& folder, size_t max) {
  std::error_code ec;
  // Resolving the path first gives the name check below a real folder name; a plain "." would
  // count as hidden and yield an empty tree.
  fs::path start = fs::weakly_canonical(folder, ec);
  if (ec) start = folder;
  if (SkippedFolder(start.filename().string())) return "";
  std::vector<std::string> files;
  Walk(start, fs::path(), max, files);
  // Sorting whole paths can differ from walk order: the walk enters pkg before it reaches pkg.go,
  // yet "pkg.go" sorts ahead of "pkg/f.go" because '.' precedes '/'. It runs after the cap, so it
  // reorders the chosen files without changing which ones they are.
  std::sort(files.begin(), files.end());
  return fmt::format("{}", fmt::join(files, "\n"));
}

// Requires in.spot to be non-null, even when planning is disabled; trace and in.profile may be
// null. Nothing is returned: results show up in request, trace and the log.
void runPlanningStep(const base::Context& ctx, translate::AnthropicRequest& request,
                     optimize::RequestTrace* trace, const planningStepInput& in) {
  const optimize::SpotResult& spot = *in.spot;
  if (!planning::Enabled(in.settings)) return;
  const std::string signals = base::FormatList(spot.Signals);
  // Tested before the plain ShouldPlan check so that the trace records a skip only where planning
  // was otherwise wanted.
  if (spot.ShouldPlan && planning::SkipLocalSelfPlanning(request.messages)) {
    if (trace != nullptr) trace->PlanningError = "skipped_warm_reactive";
    logx::Printf("[planning] spot: score={} signals={} → skipped (warm reactive continuation)",
                 spot.Score, signals);
    return;
  }
  if (!spot.ShouldPlan) {
    logx::Printf("[planning] spot: score={} signals={} → planning=false", spot.Score, signals);
    return;
  }
  logx::Printf("[planning] spot: score={} signals={} → planning=true", spot.Score, signals);

  // The remote planner is asked for a decomposition whatever the score; the score threshold
  // further down applies to the local calls alone.
  planning::RemotePlanRequest remote{
      .Mode = "decomposition",
      .Context = {.UserText = spot.UserText, .ToolNames = in.toolNames},
      .TimeoutMS = in.planningTimeoutSec * 1000};
  if (auto guidance = planning::TryRemotePlan(ctx, spot.Score, remote)) {
    logx::Printf("[planning] remote planner guidance: {} chars", guidance->size());
    auto [ok, reason] = engine::InjectPlanningGuidance(request, *guidance, spot.Signals,
                                                       spot.UserText, "decomposition",
                                                       "remote-planner", 0, trace);
    if (ok) {
      logx::Printf("[planning] injected {} chars (remote) as guidance (pre-user)", guidance->size());
    } else {
      logx::Printf("[planning] remote guidance discarded: {}", reason);
    }
    // Once the remote planner has answered, the step ends, even if its guidance was discarded; the
    // local model is a fallback for no answer, not for a rejected one.
    return;
  }

  std::string url = in.ollamaURL;
  std::string model = in.model;
  // The value is trimmed first, so a variable holding only spaces counts as unset.
  if (std::string override = base::TrimSpace(envValue("VORNAMI_PLANNING_OLLAMA_URL"));
      !override.empty()) {
    url = override;
    model = in.profile != nullptr ? in.profile->PlanningModelOrSelf(in.model) : in.model;
    logx::Printf("[planning] using VORNAMI_PLANNING_OLLAMA_URL={} model={}", url, model);
  } else {
    logx::Printf("[planning] self-planning with {} (same local Ollama, no swap)", model);
  }

  const std::chrono::seconds timeout(in.planningTimeoutSec);
  std::string mode;
  base::Result<std::string> answer;
  const auto start = steady_clock::now();
  // A score of 4 takes the single guidance call, while 5 and above takes the decomposition with
  // project context.
  if (spot.Score < 5) {
    mode = "guidance";
    answer = planning::RunGuidanceCall(ctx, url, model, spot.UserText, in.toolNames, timeout);
  } else {
    logx::Printf("[planning] high complexity (score={}) → decomposition mode", spot.Score);
    mode = "decomposition";
    planning::DecompositionContext dc{.UserText = spot.UserText, .ToolNames = in.toolNames};
    if (!request.system.empty()) {
      dc.ProjectInfo = extractSystemText(request.system);
      if (dc.ProjectInfo.size() > kMaxProjectInfo) dc.ProjectInfo.resize(kMaxProjectInfo);
    }
    if (!in.workDir.empty()) dc.FileTree = buildCompactFileTree(in.workDir, kMaxTreeFiles);
    answer = planning::RunDecompositionCall(ctx, url, model, timeout, dc);
  }
  // One steady-clock reading feeds both units, whole milliseconds for the trace and fractional
  // seconds for the log, so the two agree.
  const auto elapsed = steady_clock::now() - start;
  const int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  const double secs = std::chrono::duration<double>(elapsed).count();
  if (!answer) {
    logx::Printf("[planning] {} failed ({:.1f}s): {} (proceeding without)", mode, secs,
                 answer.error().message());
    if (trace != nullptr) {
      trace->PlanningMode = mode;
      trace->PlanningError = answer.error().message();
      trace->PlanningGuidanceMs = ms;
    }
    return;
  }
  // An empty answer isn't treated as an error: the step ends with nothing injected.
  if (answer->empty()) return;
  logx::Printf("[planning] guidance: {:.1f}s, {} chars", secs, answer->size());
  auto [ok, reason] = engine::InjectPlanningGuidance(request, *answer, spot.Signals, spot.UserText,
                                                     mode, model, ms, trace);
  if (ok) {
    logx::Printf("[planning] injected {} chars as guidance (pre-user)", answer->size());
  } else {
    logx::Printf("[planning] guidance discarded: {}", reason);
  }
}

}  // namespace vornami::connect
