/*
 * Runs the mitigation steps over one request in a fixed order, editing it in place, and returns
 * whether anything changed. Hints come first, then at most one major mitigation, then compaction,
 * then the list of recently used tools and a reminder of the task. Repeated identical calls can
 * end the run right after the redundancy guard. What has to last between requests lives in the
 * ConversationState that is handed to the steps needing it. The payload size check stands apart
 * and only looks at a byte count.
 */
#include <array>
#include <cstdlib>
#include <optional>
#include <utility>
#include <vector>

#include "base/text.h"
#include "logx/logx.h"
#include "mitigations/internal/request.h"
#include "mitigations/internal/steps.h"
#include "mitigations/mitigations.h"

namespace vornami::mitigations {

namespace {

constexpr std::string_view kDecompositionPrompt =
    "\n\n[TASK DECOMPOSITION — Before executing, follow this structure:\n"
    "1. List every file you need to read or modify\n"
    "2. Identify dependencies between changes (what must happen first?)\n"
    "3. For each file, state the specific change (add function X, modify struct Y, etc.)\n"
    "4. Note any tests that need updating\n"
    "5. Execute steps in dependency order, verifying each before moving on\n\n"
    "Start by listing your plan, then execute it step by step.]";

constexpr size_t kPayloadLimit = 10'434'560;  // 10 MiB less 50 KiB
// This is 500 KiB. Passing it only writes a log line; the request is still accepted.
constexpr size_t kPayloadWarning = 512'000;

// On only when the variable is exactly "1"; unset, empty or "true" leaves it off.
bool orchestrateSwitchedOn() {
  const char* v = std::getenv("VORNAMI_ORCHESTRATE");
  return v != nullptr && std::string_view(v) == "1";
}

// The candidates of the major step in their order; the first that fires is
// the request's one major mitigation.
struct MajorCandidate {
  std::string_view label;
  // A plain function pointer, so steps with other parameters are wrapped in lambdas that capture
  // nothing. True means the step fired.
  bool (*apply)(Request&, ConversationState&);
};

// The order is the priority. The evidence budget stands here twice: its block form is tried before
// the checkpoint, its guidance form only after the checkpoint has declined.
constexpr std::array<MajorCandidate, 7> kMajorCandidates = {{
    {"planner_rescue_continue", injectPlannerRescueOnContinue},
    {"plan_write_nudge", [](Request& r, ConversationState&) { return injectPlanWriteNudge(r); }},
    {"loop_breaker", injectLoopBreaker},
    {"evidence_budget_block",
     [](Request& r, ConversationState& s) { return injectEvidenceBudget(r, evidenceBudgetForm::kBlock, s); }},
    {"checkpoint", injectCheckpoint},
    {"evidence_budget_guidance",
     [](Request& r, ConversationState& s) {
       return injectEvidenceBudget(r, evidenceBudgetForm::kGuidance, s);
     }},
    {"sufficient_evidence", injectSufficientEvidenceHint},
}};

// The label of the major mitigation that fired; empty when none did.
std::string_view applyMajor(Request& request, ConversationState& state) {
  // The steps edit the request as they fire, so going on after a success could add a second major.
  for (const MajorCandidate& c : kMajorCandidates) {
    if (c.apply(request, state)) return c.label;
  }
  // With the switch on, the planning prompt is not tried even if orchestration declines; a simple
  // first message then ends with no major at all.
  if (orchestrateSwitchedOn()) {
    if (OrchestrateRequest(request)) return "orchestration";
  } else if (injectPlanningPrompt(request)) {
    return "planning";
  }
  return "";
}

// The rules for the board, made again only when the board changes: every
// request asks, and the board is a setting.
const std::vector<ErrorHintRule>& errorHintRules(const optimize::TaskBoardSettings& board) {
  // One copy per thread, so no lock is needed. The returned reference holds until the same thread
  // asks with a different board, which destroys the old rules and builds new ones.
  thread_local std::optional<std::pair<optimize::TaskBoardSettings, std::vector<ErrorHintRule>>> made;
  if (!made || made->first != board) made.emplace(board, defaultErrorHintRules(board));
  return made->second;
}

}  // namespace

bool Enabled() { return !switchedOff("VORNAMI_MITIGATIONS"); }

bool ApplyMitigations(Request& request) { return ApplyMitigations(request, ProcessState()); }

bool ApplyMitigations(Request& request, ConversationState& state, const Settings& settings) {
  const MessageCacheScope decodeOnce(request);
  bool changed = false;

  // The classification only feeds a debug line.
  if (logx::DebugEnabled()) (void)classifyReadsInRequest(request);
  if (injectErrorHints(request, errorHintRules(settings.TaskBoard)) > 0) changed = true;
  if (injectGrepOutputModeHint(request, state)) {
    changed = true;
    logx::Debugf("[mitigations] injected grep output mode hint");
  }

  const redundancyResult guard = injectRedundancyGuard(request);
  if (guard.fired) {
    changed = true;
    logx::Debugf("[mitigations] injected redundancy guard");
    if (guard.count >= 4) {
      // Four identical calls: the model is not going to stop by itself.
      (void)injectLoopBreakerPhase3WithTokens(request, guard.count, collectExaminedFiles(request),
                                              "redundancy_ceiling", guard.count, 0, false);
      logx::Debugf("[mitigations] redundancy ceiling triggered at {} identical calls — forced termination",
                   guard.count);
      // Leaves before all later steps, so a terminated request gets no further hints, no
      // compaction and no task reminder. The guard has already edited the request, so true holds
      // whatever the ignored call returned.
      return true;
    }
  }

  if (injectEmptyReadHint(request)) {
    changed = true;
    logx::Debugf("[mitigations] injected empty read hint");
  }
  if (injectReadOverlapHint(request)) {
    changed = true;
    logx::Debugf("[mitigations] injected read overlap hint");
  }
  if (detectMainFile(request, state)) {
    changed = true;
    logx::Debugf("[mitigations] injected main file evidence");
  }
  if (injectGrepHint(request)) changed = true;
  if (injectPathSearchNudge(request)) changed = true;
  if (injectLocalSourceNudge(request, ownedWebTargets(settings.OwnedSiteHost))) changed = true;

  const std::string_view major = applyMajor(request, state);
  // One of the two compaction variants runs: the silent one after a major, otherwise the one whose
  // result counts as a change.
  if (!major.empty()) {
    changed = true;
    logx::Debugf("[mitigations] selected major={}", major);
    // Whether the silent compaction changed anything does not count.
    (void)compactConversationContextSilent(request);
  } else if (compactConversationContext(request)) {
    changed = true;
  }

  const std::vector<std::string> loaded = extractRecentlyUsedTools(request, 3);
  if (!loaded.empty()) {
    json::Writer w;
    w.BeginArray();
    for (const std::string& name : loaded) w.String(name);
    w.EndArray();
    // The value is stored as raw JSON text, and one already present under this key is replaced.
    request.insert_or_assign(std::string(kLoadedToolsKey), w.TakeRaw());
    changed = true;
    logx::Debugf("[mitigations] injected x_loaded_tools: {}", base::FormatList(loaded));
  }

  // Two assistant messages are not enough for the reminder, three are. The task is cut at 500
  // characters, and without a task nothing is appended.
  if (countAssistantTurns(request) >= 3) {
    const std::string task = extractCanonicalUserMessage(request, 500);
    if (!task.empty() && appendTextToLastUserMessage(request, "[YOUR TASK: " + task + "]")) {
      changed = true;
    }
  }
  return changed;
}

// Meant for a first turn: one assistant message anywhere is enough to decline, as is a request
// whose messages can't be had. True means the prompt really was appended.
bool OrchestrateRequest(Request& request) {
  auto messages = parseMessages(request);
  if (!messages) return false;
  for (const Message& m : *messages) {
    if (m.Is("assistant")) return false;
  }
  if (!isComplexTask(ExtractLastUserText(*messages))) return false;
  logx::Printf("[orchestrator] complex first-turn detected, injecting decomposition prompt");
  return appendTextToLastUserMessage(request, kDecompositionPrompt);
}

std::string CheckPayloadSizeMsg(std::string_view body) { return CheckPayloadSizeMsg(body.size()); }

// An empty result means the size is accepted. Both comparisons are strict: 10,434,560 bytes pass
// with a warning and 10,434,561 are refused, while 512,000 pass silently.
std::string CheckPayloadSizeMsg(size_t bytes) {
  if (bytes > kPayloadLimit) {
    return fmt::format(
        "Request too large ({} bytes, limit {} bytes). Try breaking the task into smaller pieces or "
        "providing more specific instructions.",
        bytes, kPayloadLimit);
  }
  if (bytes > kPayloadWarning) {
    logx::Printf("[connect] warning: large payload ({} bytes) — consider more targeted tool usage", bytes);
  }
  return "";
}

std::string ExtractLastUserText(const std::vector<base::json::Raw>& messages) {
  // Only the last user message counts: later messages are the only others
  // looked at.
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    // Messages are built one at a time from the back, so those before the last user message are
    // not built at all. The one found is passed on in a list of its own, which leaves no earlier
    // message to fall back to.
    Message m(*it);
    if (m.Is("user")) return ExtractLastUserText(Messages{std::move(m)});
  }
  return "";
}

}  // namespace vornami::mitigations
