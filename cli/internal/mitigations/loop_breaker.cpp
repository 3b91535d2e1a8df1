/*
 * Stops a conversation that keeps exploring without producing anything. injectLoopBreaker counts
 * the assistant turns since the latest plan exit, turns them into a charged budget kept per
 * conversation in ConversationState, and compares that with thresholds chosen by model. As the
 * budget is used up it first adds a nudge to the last user message, then asks once for a planner
 * rescue, and finally stores a ready-made SSE answer in the request. Rescue and termination travel
 * as extra request members, x_planner_rescue_requested and x_loop_breaker_response. The
 * termination text is also what injectPlannerRescueOnContinue later looks for in the history to
 * grant a fresh rescue.
 */
#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "base/last_result.h"
#include "base/text.h"
#include "engine/prepare.h"
#include "intent/intent.h"
#include "logx/logx.h"
#include "mitigations/internal/request.h"
#include "mitigations/internal/steps.h"
#include "optimize/profiles.h"
#include "translate/records.h"
#include "translate/sse.h"

namespace vornami::mitigations {

namespace {

// A matching row wins over the context-size tiers in getLoopBreakerThresholds.
struct PrefixThresholds {
  std::string_view prefix;
  // Values are given in the order Phase1, Phase2, Phase3, Absolute, counted in effective turns,
  // and must not decrease: injectLoopBreaker tests the highest level first.
  loopBreakerThresholds thresholds;
};

// No model name can begin with both prefixes.
constexpr PrefixThresholds loopBreakerThresholdsByPrefix[] = {
    {"qwen3.5:", {10, 18, 25, 30}},
    {"qwen3:", {5, 8, 12, 18}},
};

// Used when no tool call was seen since the plan exit, where the usual signs of being stuck
// (repeated reads, few tools, no new files) have nothing to measure.
constexpr std::string_view kTextOnlyNudge =
    "[GUIDANCE: You have been reasoning for many turns without using tools. Summarize your "
    "conclusions now, or ask one specific blocking question.]";

// Phase 2 with the turns used and the budget-exhausted threshold.
constexpr std::string_view kPhase2General =
    "[BLOCK: EXPLORATION BUDGET WARNING — {} of {} turns used without producing output.\n"
    "You MUST summarize your findings NOW and return a complete answer. Do not make more tool "
    "calls.\nDo not read files you have already read.]";
// Must take the same placeholders in the same order as kPhase2General, because one fmt::runtime
// call formats either. A mismatch would show up only when the nudge is formatted, not at compile
// time.
constexpr std::string_view kPhase2Code =
    "[BLOCK: EXPLORATION BUDGET WARNING — {} of {} turns used without producing output.\n"
    "You MUST begin writing code in your next response, or clearly state what single piece\n"
    "of information is blocking you. Do not read files you have already read.]";
// Phase 1 with the turns used.
constexpr std::string_view kPhase1General =
    "[GUIDANCE: You have explored for {} turns. State what you've learned so far. If you have "
    "enough information, summarize your findings and return a complete answer now.]";
// Shares its single placeholder with kPhase1General for the same reason as the phase 2 pair.
constexpr std::string_view kPhase1Code =
    "[GUIDANCE: You have explored for {} turns without writing code. Before your next tool call:\n"
    "1. State what you've learned so far (2-3 sentences)\n"
    "2. State what specific information you still need\n"
    "3. If you have enough context, begin making changes now — start with the file you are most "
    "confident about]";

// Common beginning of both texts in injectLoopBreakerPhase3WithTokens ("... reached after" and
// "... exhausted after"). Rewording either one there without changing this breaks
// detectPriorTermination. It is searched for in raw JSON, so it must hold no character that JSON
// escapes, such as a quote or a newline.
constexpr std::string_view kPriorTermination = "[vornami] Exploration budget";

// Bytes of the member's JSON text, quotes and escapes included; a missing member counts as 0.
size_t rawSize(const Request& request, std::string_view key) {
  auto it = request.find(key);
  return it == request.end() ? 0 : it->second.text().size();
}

// What the walk over the turns since the latest plan exit found.
struct TurnWalk {
  // Assistant messages after the boundary, including those whose content is not a list of blocks.
  int turns = 0;
  // A path can be in both older and recent; the noNewFiles test in injectLoopBreaker depends on
  // that overlap.
  std::set<std::string> older{};     // paths of turns 4 and older
  std::set<std::string> recent{};    // paths of the last 3 turns
  std::set<std::string> examined{};  // every path
  std::set<std::string> variety{};   // tool names of about the last 5 turns
  // Read calls per file_path over the whole walk, not just the recent turns; three of one file
  // count as re-reading.
  std::map<std::string, int> reads{};
  // True when one of the last 3 turns has a text block of at least 50 bytes after trimming, so a
  // short "Let me check." does not count as an explanation.
  bool recentText = false;
  bool usedTools = false;
  // An edit within the last 6 turns. It holds back the nudges and the Phase3 stop, but not the
  // absolute cap or the hard ceiling.
  bool recentEdit = false;
  bool planWritten = false;
  int latestEdit = 0;  // turn of the newest edit, 1 = latest; 0 when none
  // Turn of the newest plan write, numbered like latestEdit.
  int latestPlan = 0;
};

// Walks from the newest message back and stops before the boundary index, so turn 1 is the latest
// assistant message and the message at the boundary is left out.
TurnWalk walkTurns(const Messages& messages, int boundary) {
  TurnWalk w;
  int marker = 0;
  for (int i = static_cast<int>(messages.size()) - 1; i > boundary; --i) {
    const Message& m = messages[i];
    if (!m.Is("assistant")) continue;
    // Counted before the content is looked at, so a plain-text turn still uses budget and shifts
    // the numbering of older turns.
    const int t = ++w.turns;
    const auto& blocks = m.blocks();
    if (!blocks) continue;
    for (std::string& p : extractFilePathsFromTurn(*blocks)) {
      (t > 3 ? w.older : w.recent).insert(p);
      // The move has to come after the copy into older or recent, since it empties p.
      w.examined.insert(std::move(p));
    }
    for (const Block& b : *blocks) {
      if (t <= 3 && hasType(b, "text") && base::TrimSpaceView(stringOr(b, "text")).size() >= 50) {
        w.recentText = true;
      }
      if (!hasType(b, "tool_use")) continue;
      auto name = stringMember(b, "name");
      if (!name) continue;
      // marker is raised only after a turn's blocks are done, so during turn 5 it is at most 4 and
      // that turn's names still count.
      if (marker < 5) w.variety.insert(*name);
      w.usedTools = true;
      if (isEditName(*name)) {
        // The first hit is the newest because the walk runs backwards; later hits must not
        // overwrite it. latestPlan works the same way.
        if (w.latestEdit == 0) w.latestEdit = t;
        if (t <= 6) w.recentEdit = true;
      }
      auto input = inputObject(b);
      const std::string filePath = input ? stringOr(*input, "file_path") : "";
      // A plan counts as written either by a Write into the plans directory or by a tool named
      // "updatedplan" in any letter case.
      if (((*name == "Write" || *name == "write") &&
           filePath.find(".claude/plans/") != std::string::npos) ||
          base::ToLower(*name) == "updatedplan") {
        w.planWritten = true;
        if (w.latestPlan == 0) w.latestPlan = t;
      }
      if ((*name == "Read" || *name == "read") && !filePath.empty()) ++w.reads[filePath];
    }
    if (t <= 5) marker = t;
  }
  return w;
}

// Passes on the paths found by the walk. It returns true in every case, so callers can return its
// result as "the request was changed".
bool terminate(Request& request, int turns, const TurnWalk& w, std::string_view reason, int limit,
               int64_t estimate, bool planWritten) {
  return injectLoopBreakerPhase3WithTokens(request, turns, w.examined, reason, limit, estimate,
                                           planWritten);
}

}  // namespace

// Prefix rows come first, then tiers by the profile's context size: the smaller the window, the
// earlier the limits. A context of exactly 8192 still falls in the tightest tier, 8193 in the
// next.
loopBreakerThresholds getLoopBreakerThresholds(const Request& request) {
  const std::string model = extractModel(request);
  for (const PrefixThresholds& p : loopBreakerThresholdsByPrefix) {
    if (model.starts_with(p.prefix)) return p.thresholds;
  }
  const int64_t context = optimize::LookupProfile(model).MaxContextTokens;
  if (context <= 8192) return {6, 10, 15, 20};
  if (context <= 16384) return {10, 18, 25, 35};
  return {12, 22, 30, 40};
}

// The scan is fed raw JSON text, not decoded strings. When the messages cannot be parsed, the
// system value alone decides.
bool isPlanModeActive(const Request& request) {
  // The same announcement rule as the orchestration's, over the system
  // value and the whole text of every system and user message.
  engine::PlanModeScan scan;
  if (auto it = request.find("system"); it != request.end()) scan.System(it->second.text());
  if (auto messages = parseMessages(request)) {
    for (const Message& m : *messages) {
      if (m.role()) scan.Message(*m.role(), m.raw().text());
    }
  }
  return scan.On();
}

// Raises every limit by half, rounding down: {10, 18, 25, 30} becomes {15, 27, 37, 45}. State is
// used only to decide about the log line; without a fingerprint the limits are still relaxed, just
// not logged.
loopBreakerThresholds relaxThresholdsForPlanMode(const Request& request, loopBreakerThresholds t,
                                                 ConversationState& state) {
  const loopBreakerThresholds relaxed{t.Phase1 * 3 / 2, t.Phase2 * 3 / 2, t.Phase3 * 3 / 2,
                                      t.Absolute * 3 / 2};
  const std::string fp = conversationFingerprint(request);
  if (!fp.empty() && state.MarkPlanModeRelaxLogged(fp)) {
    logx::Debugf(
        "[mitigations] plan mode active — exploration budget relaxed (phase3 {}→{}, absolute {}→{})",
        t.Phase3, relaxed.Phase3, t.Absolute, relaxed.Absolute);
  }
  return relaxed;
}

namespace {

bool offersWriteOrEdit(const std::string& text) {
  // Only the names are read, in place: the schemas are most of the list.
  // This is parseBlocks' compact reading (the last "name" of each tool
  // counts); a list that does not read that way goes to parseBlocks whole.
  if (text.starts_with('[')) {
    // Views into text, one per tool. A tool without a name leaves an empty view, which the quote
    // check below rejects.
    std::vector<std::string_view> names;
    bool whole = true;
    const bool compact = json::VisitCompactItems(text, [&](std::string_view item) {
      // Once one item has failed to read compactly the names are not used, so the remaining items
      // are skipped.
      if (!whole) return;
      std::string_view& name = names.emplace_back();
      whole = json::VisitCompactMembers(item, [&](std::string_view key, std::string_view value) {
        if (key == "name") name = value;
      });
    });
    if (compact && whole) {
      return std::any_of(names.begin(), names.end(), [](std::string_view raw) {
        if (!raw.starts_with('"')) return false;
        const auto name = json::DecodeString(raw);
        // Exact spelling is required here, unlike in walkTurns, which also accepts "write".
        return name && (*name == "Write" || *name == "Edit");
      });
    }
  }
  auto tools = parseBlocks(text);
  if (!tools) return false;
  return std::any_of(tools->begin(), tools->end(), [](const Block& t) {
    const std::string name = stringOr(t, "name");
    return name == "Write" || name == "Edit";
  });
}

}  // namespace

bool hasWriteEditTools(const Request& request) {
  auto it = request.find("tools");
  if (it == request.end()) return false;
  const std::string& text = it->second.text();
  // Shared by all calls and looked up by the list's text, so the computed answer must depend on
  // that text and nothing else of the request.
  static base::LastResult<bool> last;
  return last.Get(text, [&] { return offersWriteOrEdit(text); });
}

// Feeds the length and the last 64 bytes into the hash, so the cost does not grow with the
// history. For messages of 5000 bytes the input is "5000" followed by the final 64 bytes; with no
// messages it is "0".
uint32_t payloadHash(const Request& request) {
  std::string_view raw;
  if (auto it = request.find("messages"); it != request.end()) raw = it->second.text();
  std::string fed = std::to_string(raw.size());
  fed.append(raw.size() > 64 ? raw.substr(raw.size() - 64) : raw);
  return fnv32(fed);
}

// Gives the turns to hold against the thresholds: the larger of the turns visible in the history
// and the budget charged so far, less the baseline set by a rescue. The charged budget keeps
// counting when the client shortens its history. Without a fingerprint there is no state to use
// and the visible count is returned.
int getEffectiveTurns(const Request& request, int turns, ConversationState& state) {
  const std::string fp = conversationFingerprint(request);
  if (fp.empty()) return turns;
  auto entry = state.LoadOrCreateTurns(fp);
  entry->lastSeen.store(state.Now());
  const uint32_t hash = payloadHash(request);
  // A payload with the same hash as the previous one is not charged again.
  if (hash != entry->lastPayloadHash.load()) {
    entry->lastPayloadHash.store(hash);
    const int32_t maxSeen = entry->maxSeenPayload.load();
    const int growth = turns - maxSeen;
    // A resent or shortened history still costs a turn; a normal step
    // forward costs the turns it added.
    const int charge = growth >= 1 && growth <= 5 ? growth : 1;
    if (growth > 0) entry->maxSeenPayload.store(turns);
    entry->budgetUsed.fetch_add(charge);
  }
  int effective = std::max(turns, static_cast<int>(entry->budgetUsed.load()));
  const int baseline = entry->budgetBaseline.load();
  // With 32 turns charged and a baseline of 30 the result is 2, so a rescued conversation starts
  // nearly afresh. The floor at 0 covers a history shorter than the baseline.
  if (baseline > 0) effective = std::max(0, effective - baseline);
  return effective;
}

// Acts once per plan: the plan id's hash is remembered, so later requests that still carry the
// same exit in their history leave the budget alone. A new plan id also makes another rescue
// possible.
void resetBudgetOnPlanExit(const Request& request, std::string_view plan_id, ConversationState& state) {
  if (plan_id.empty()) return;
  const std::string fp = conversationFingerprint(request);
  if (fp.empty()) return;
  auto entry = state.LoadOrCreateTurns(fp);
  const uint32_t id = fnv32(plan_id);
  if (id == entry->lastExitPlanID.load()) return;
  entry->lastExitPlanID.store(id);
  entry->budgetUsed.store(0);
  // Turns are counted from the plan exit, so they start low again; a high mark kept from before
  // would make each new step look like a shortened history.
  entry->maxSeenPayload.store(0);
  entry->budgetBaseline.store(0);
  entry->lastPayloadHash.store(0);
  entry->rescueAttempted.store(0);
  entry->lastSeen.store(state.Now());
  logx::Debugf("[mitigations] exploration budget reset at planning→execution boundary");
}

// Takes at most one entry per tool call, the first non-empty of the three keys. A search with both
// path and pattern yields the path; one with only "*.cpp" as pattern yields that pattern as if it
// were a file.
std::vector<std::string> extractFilePathsFromTurn(const Blocks& blocks) {
  std::vector<std::string> paths;
  for (const Block& b : blocks) {
    if (!hasType(b, "tool_use")) continue;
    auto input = inputObject(b);
    if (!input) continue;
    for (std::string_view key : {"file_path", "path", "pattern"}) {
      std::string v = stringOr(*input, key);
      if (!v.empty()) {
        paths.push_back(std::move(v));
        break;
      }
    }
  }
  return paths;
}

// Returns true when the request was changed by a nudge, a rescue or a termination. The checks run
// from the strongest measure to the weakest and the first match returns, so their order decides
// the outcome.
bool injectLoopBreaker(Request& request, ConversationState& state) {
  if (switchedOff("VORNAMI_LOOP_BREAKER")) return false;
  auto messages = parseMessages(request);
  if (!messages) return false;

  const bool planMode = isPlanModeActive(request);
  loopBreakerThresholds th = getLoopBreakerThresholds(request);
  if (planMode) th = relaxThresholdsForPlanMode(request, th, state);
  const bool writeEditOffered = hasWriteEditTools(request);

  const planExit exit = planExitBoundary(*messages);
  // Must run before getEffectiveTurns, or the first request after a plan exit would still be
  // measured against the planning budget.
  resetBudgetOnPlanExit(request, exit.id, state);
  const TurnWalk w = walkTurns(*messages, exit.index);
  // This charges the budget as a side effect, so it stays ahead of the early returns below.
  const int effective = getEffectiveTurns(request, w.turns, state);

  const int64_t context = optimize::LookupProfile(extractModel(request)).MaxContextTokens;
  if (context > 0) {
    // Counts four bytes as one token and caps system and tools at 8192 bytes each. With 90000,
    // 10000 and 20000 bytes the sum is 106384, or 26596 tokens, which is over 3 x 8192 = 24576.
    const int64_t estimate = static_cast<int64_t>(rawSize(request, "messages") +
                                                  std::min<size_t>(rawSize(request, "system"), 8192) +
                                                  std::min<size_t>(rawSize(request, "tools"), 8192)) /
                             4;
    if (estimate > 3 * context) {
      logx::Debugf("[mitigations] loop breaker token-overflow — estimated {} tokens exceeds 3x budget {}",
                   estimate, 3 * context);
      return terminate(request, effective, w, "loop_breaker_token_overflow", static_cast<int>(3 * context),
                       estimate, w.planWritten);
    }
  }

  // Without tool calls the limits are much wider: for {10, 18, 25, 30} the nudge starts at 36
  // turns and the stop comes at 90. No plan can have been written here, since that is recorded
  // only from a tool call.
  if (!w.usedTools) {
    if (effective >= 3 * th.Absolute) {
      return terminate(request, effective, w, "loop_breaker_text_only_cap", 3 * th.Absolute, 0, false);
    }
    if (effective >= 2 * th.Phase2) {
      return injectNudgeIntoLastUserMessage(request, kTextOnlyNudge, "text-only-nudge");
    }
    return false;
  }

  const bool reReading =
      std::any_of(w.reads.begin(), w.reads.end(), [](const auto& kv) { return kv.second >= 3; });
  // An empty set means no named tool call was seen in that window and is not taken as low variety.
  const bool lowVariety = w.variety.size() == 1 || w.variety.size() == 2;
  // The emptiness test is needed because all_of is true for an empty set, which would mark turns
  // without any paths as stuck.
  const bool noNewFiles = !w.recent.empty() && std::all_of(w.recent.begin(), w.recent.end(),
                                                           [&](const std::string& p) {
                                                             return w.older.contains(p);
                                                           });
  // In plan mode few tools and familiar files are not held against the model; only reading one
  // file three times is.
  const bool stuck = planMode ? reReading : (reReading || lowVariety || noNewFiles);

  bool analysis = false;
  // Once a plan or an edit exists the task is not treated as pure analysis, whatever the user's
  // message says.
  if (!w.planWritten && !conversationHasEditWrite(*messages)) {
    analysis = intent::IsAnalysisRequest(extractCanonicalUserMessage(request, 500));
  }
  const bool codeFocused = writeEditOffered && !analysis;

  // Tested before the absolute cap, which would match too, so that this far over budget there is
  // no further rescue and no extension.
  if (effective >= 2 * th.Absolute) {
    logx::Debugf("[mitigations] loop breaker hard-ceiling — {} turns >= 2x absolute {}", effective,
                 th.Absolute);
    return terminate(request, effective, w, "loop_breaker_hard_ceiling", 2 * th.Absolute, 0,
                     w.planWritten);
  }

  // A model that just edited and explained itself, or just wrote its plan,
  // gets ten more turns before the cap.
  const bool extended = (w.latestEdit >= 1 && w.latestEdit <= 3 && w.recentText) ||
                        (w.latestPlan >= 1 && w.latestPlan <= 5);
  // With Absolute 30, an edit in turn 2 plus a longer text in the last 3 turns moves the cap to
  // 40.
  const int cap = extended ? th.Absolute + 10 : th.Absolute;
  if (effective >= cap) {
    logx::Debugf("[mitigations] loop breaker absolute-cap — {} turns >= {} (extended={})", effective, cap,
                 extended);
    // A rescue is granted once until the state is reset; after that the call returns false and the
    // conversation is terminated.
    if (tryPlannerRescue(request, effective, "absolute_cap", state)) return true;
    return terminate(request, effective, w, "loop_breaker_absolute_cap", cap, 0, w.planWritten);
  }

  if (effective >= th.Phase3 && !w.recentEdit) {
    if (tryPlannerRescue(request, effective, "budget_exhausted", state)) return true;
    return terminate(request, effective, w, "loop_breaker_budget_exhausted", th.Absolute, 0,
                     w.planWritten);
  }

  // Phase 2 comes before phase 1 because any count that reaches Phase2 also reaches Phase1, and
  // the milder text would otherwise win.
  if (effective >= th.Phase2 && !w.recentEdit && stuck) {
    const std::string text = fmt::format(fmt::runtime(codeFocused ? kPhase2Code : kPhase2General),
                                         effective, th.Phase3);
    return injectNudgeIntoLastUserMessage(request, text, "phase2-budget-warning");
  }
  if (effective >= th.Phase1 && !w.recentEdit && stuck) {
    const std::string text =
        fmt::format(fmt::runtime(codeFocused ? kPhase1Code : kPhase1General), effective);
    return injectNudgeIntoLastUserMessage(request, text, "phase1-redirect");
  }
  return false;
}

// Leaves the messages as they are and stores the whole answer, already in SSE form, as a JSON
// string member. The file list is shortened for the text, while the metadata carries every path.
bool injectLoopBreakerPhase3WithTokens(Request& request, int turns_used,
                                       const std::set<std::string>& examined, std::string_view reason,
                                       int budget_limit, int64_t token_estimate, bool plan_written) {
  const std::string files = cutWithEllipsis(fmt::format("{}", fmt::join(examined, ", ")), 500);

  const std::string text =
      plan_written
          ? fmt::format(
                "[vornami] Exploration budget reached after {} turns, but a plan was written during "
                "this session.\n\nFiles examined: {}\n\nThe model wrote a plan but didn't present it for "
                "approval. Say \"present the plan\" or \"exit plan mode\" to see your options.",
                turns_used, files)
          : fmt::format(
                "[vornami] Exploration budget exhausted after {} turns. The model explored extensively "
                "but did not converge on a solution.\n\nFiles examined: {}\n\nConsider:\n"
                "- Breaking this task into smaller, more specific pieces\n"
                "- Providing more specific instructions about which files/sections to modify\n"
                "- Using a more capable model for complex multi-file exploration tasks",
                turns_used, files);

  // The mode is derived from the reason's exact spelling, so the overflow reason passed by
  // injectLoopBreaker must stay in step with it. With no files examined the list is null, not an
  // empty array.
  nlohmann::json metadata = {
      {"x_termination_reason", reason},
      {"x_termination_mode", reason == "loop_breaker_token_overflow" ? "token_overflow" : "turn_cap"},
      {"x_turns_used", turns_used},
      {"x_budget_limit", budget_limit},
      {"x_files_examined", examined.empty() ? nlohmann::json(nullptr) : nlohmann::json(examined)},
  };
  // The turn-based stops pass 0, so the member appears only for a token overflow.
  if (token_estimate > 0) metadata["x_token_estimate"] = token_estimate;

  request.insert_or_assign(std::string("x_loop_breaker_response"),
                           jsonString(buildSyntheticSSEStreamWithMetadata(text, metadata)));
  logx::Debugf("[mitigations] loop breaker {} — forced termination after {} turns", reason, turns_used);
  return true;
}

// Plays a complete one-block answer: the block opens empty, a single delta brings the whole text,
// and the turn ends with "end_turn". Output tokens are estimated at four bytes each, so 400 bytes
// give 100.
std::string buildSyntheticSSEStreamWithMetadata(std::string_view text, const nlohmann::json& metadata) {
  // Built from generic objects so that every object's keys come out in
  // alphabetical order, as readers of this fixed answer expect.
  using nlohmann::json;
  const std::string body(text);
  const json events[] = {
      {{"type", "message_start"},
       {"message",
        {{"id", "msg_loop_breaker"},
         {"type", "message"},
         {"role", "assistant"},
         {"content", json::array()},
         {"model", "loop-breaker"},
         {"stop_reason", nullptr},
         {"usage", {{"input_tokens", 0}, {"output_tokens", 0}}},
         {"metadata", metadata}}}},
      {{"type", "content_block_start"}, {"index", 0}, {"content_block", {{"type", "text"}, {"text", ""}}}},
      {{"type", "content_block_delta"}, {"index", 0}, {"delta", {{"type", "text_delta"}, {"text", body}}}},
      {{"type", "content_block_stop"}, {"index", 0}},
      {{"type", "message_delta"},
       {"delta", {{"stop_reason", "end_turn"}}},
       {"usage", {{"input_tokens", 0}, {"output_tokens", text.size() / 4}}}},
      {{"type", "message_stop"}},
  };
  std::string out;
  for (const json& e : events) {
    // The SSE event name is taken from the data's own type, so the two cannot differ.
    out += translate::SSEEvent{.event = e["type"].get<std::string>(), .data = base::json::Marshal(e)}
               .Format();
  }
  return out;
}

// Marks the request for a rescue and returns true, or returns false so that the caller can
// terminate. The switch and the fingerprint are checked first, so a refusal there does not use up
// the one attempt.
bool tryPlannerRescue(Request& request, int turns, std::string_view reason, ConversationState& state) {
  if (switchedOff("VORNAMI_PLANNER_RESCUE")) return false;
  const std::string fp = conversationFingerprint(request);
  if (fp.empty()) return false;
  auto entry = state.LoadOrCreateTurns(fp);
  uint32_t expected = 0;
  // Two requests of one conversation may race here; one rescue is granted.
  if (!entry->rescueAttempted.compare_exchange_strong(expected, 1)) return false;
  // Becomes the amount getEffectiveTurns subtracts from now on; rescued at 30, a following request
  // with 31 turns counts as 1.
  if (turns > 0) entry->budgetBaseline.store(turns);
  entry->lastSeen.store(state.Now());
  request.insert_or_assign(std::string("x_planner_rescue_requested"), jsonString(reason));
  logx::Debugf("[mitigations] planner rescue ({}) at {} turns — decomposing instead of terminating", reason,
               turns);
  return true;
}

// Only the newest assistant message decides. A termination further back, with a normal answer
// after it, no longer counts.
bool detectPriorTermination(const Messages& messages) {
  for (auto m = messages.rbegin(); m != messages.rend(); ++m) {
    if (m->Is("assistant")) return m->raw().text().find(kPriorTermination) != std::string::npos;
  }
  return false;
}

bool injectPlannerRescueOnContinue(Request& request, ConversationState& state) {
  auto messages = parseMessages(request);
  if (!messages || !detectPriorTermination(*messages)) return false;
  const std::string fp = conversationFingerprint(request);
  if (!fp.empty()) {
    // Clears the spent attempt so that the exchange in tryPlannerRescue can succeed again.
    // LoadTurns may find no entry, and then there is nothing to clear.
    if (auto entry = state.LoadTurns(fp)) entry->rescueAttempted.store(0);
  }
  // The baseline is taken from the assistant turns of the request, so the exploration that led to
  // the termination is not counted again.
  return tryPlannerRescue(request, countAssistantTurns(request), "post_termination_continue", state);
}

}  // namespace vornami::mitigations
