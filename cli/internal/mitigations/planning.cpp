/*
 * Steers a model through planning by adding guidance to the request at two moments. Before the
 * first assistant message, injectPlanningPrompt adds instructions for plan mode or for a complex
 * task. Once a plan has been written, injectPlanWriteNudge either sends the model back to answer
 * its own questions or tells it to call ExitPlanMode. What happened earlier is read from the
 * message history each time, including how many quality gates have already been used.
 */
#include <algorithm>
#include <array>
#include <string>

#include "base/text.h"
#include "logx/logx.h"
#include "mitigations/internal/request.h"
#include "mitigations/internal/steps.h"
#include "optimize/helpers.h"
#include "optimize/profiles.h"

namespace vornami::mitigations {

namespace {

constexpr std::string_view kPlanModeGuidance =
    "\n\n[GUIDANCE: You are in PLAN MODE — read-only tools only (no Edit, Write, Bash).\n"
    "STEP 1: Use Glob to find relevant files in the project.\n"
    "STEP 2: Read key files (CLAUDE.md, config, existing implementations) to understand the "
    "architecture.\n"
    "STEP 3: Check if the requested feature or similar functionality already exists.\n"
    "STEP 4: After 3-5 tool calls, present a structured plan listing specific files to change.\n"
    "Do NOT generate code. Do NOT use MCP tools (mcp__*) for exploration — use Glob, Read, Grep.\n"
    "Focus on understanding what exists before proposing what to build.]";

constexpr std::string_view kAuditGuidance =
    "\n\n[GUIDANCE: You are auditing an existing implementation.\n"
    "First determine what already exists before searching broadly.\n"
    "After 3 tool calls you must state:\n"
    "- existing behavior\n"
    "- missing behavior\n"
    "- smallest files to change\n"
    "- next action\n"
    "Do not repeat identical tool calls.\n"
    "If a tool result says only \"found files,\" switch to reading content.\n"
    "If confidence drops, summarize and stop exploring.]";

// The first sentence must keep the words of kQualityGateMark. countRecentQualityGates finds past
// gates by them, and without a match its limit of two would never be reached.
constexpr std::string_view kQualityGate =
    "I wrote a plan but it has open questions I can answer. I should:\n"
    "1. Use Glob and Grep to find the files and patterns my questions are about\n"
    "2. Read those files to get concrete answers\n"
    "3. For questions that genuinely need user input (preferences, approach choices), call "
    "AskUserQuestion with labeled options — don't list them in text\n"
    "4. Rewrite the plan file replacing questions with concrete findings\n"
    "I must NOT call ExitPlanMode until the plan has actionable steps, not questions.";

constexpr std::string_view kExitNudge =
    "[GUIDANCE: You wrote a plan. You MUST now call ExitPlanMode to present it to the user. Do not "
    "continue exploring or reading more files. Call ExitPlanMode immediately.]";

// What a quality gate leaves in the model's history.
constexpr std::string_view kQualityGateMark = "open questions I can answer";

// Matched as substrings of the lower-cased plan, so "### Questions" is accepted as well, since it
// contains "## questions".
constexpr std::array<std::string_view, 5> kQuestionHeadings = {
    "## questions", "## open questions", "## clarifications", "## things to clarify", "## unknowns"};
// These outrank kSelfAnswerable: a line containing one of them is left for the user, even if it
// also contains a phrase from the other list.
constexpr std::array<std::string_view, 8> kUserPreference = {
    "do you want", "would you prefer", "should i",   "which approach do you",
    "what is your", "do you need",     "would you like", "shall i"};
constexpr std::array<std::string_view, 14> kSelfAnswerable = {
    "where is",   "how does", "what file", "is there",   "what is the", "how is",      "what does",
    "which file", "does it",  "can we reuse", "does the", "are there",  "what format", "how are"};

// Only these labels make injectNudgeIntoLastUserMessage set x_loop_signal. "plan_write_nudge" is
// not among them, so the exit nudge leaves that field untouched.
constexpr std::array<std::string_view, 3> kLoopSignalLabels = {"phase1-redirect", "text-only-nudge",
                                                               "phase2-budget-warning"};

// The folder may stand anywhere in the path, so both absolute and relative paths are accepted.
// Input that does not decode counts as no plan file.
bool isPlanFile(const Block& toolUse) {
  auto input = inputObject(toolUse);
  return input && stringOr(*input, "file_path").find(".claude/plans/") != std::string::npos;
}

bool isPlanExit(std::string_view name) { return base::ToLower(name) == "exitplanmode"; }

// Calls fn on every tool_use block (with its decoded name) of the last three
// assistant messages, newest message first.
template <class Fn>
void forRecentToolCalls(const Messages& messages, Fn fn) {
  // The limit of three counts assistant messages, not calls, so one message with many calls uses
  // up one place. Blocks without a name are skipped.
  visitBlocks(messages, {.role = "assistant", .type = "tool_use", .newestFirst = true, .messages = 3},
              [&](const Block& b, int) {
                if (auto name = stringMember(b, "name")) fn(b, *name);
              });
}

}  // namespace

// Acts only on known models with a context of at most 24000 tokens, that limit included, and only
// while the conversation has no assistant message. Later turns get nothing from here, so the
// guidance is not added over and over.
bool injectPlanningPrompt(Request& request) {
  const std::string model = extractModel(request);
  if (model.empty()) return false;
  // Models with room for the whole conversation find their way unaided.
  if (optimize::LookupProfile(model).MaxContextTokens > 24000) return false;
  auto messages = parseMessages(request);
  if (!messages) return false;
  for (const Message& m : *messages) {
    if (m.Is("assistant")) return false;
  }
  const std::string text = ExtractLastUserText(*messages);
  // Both parts are required: the reminder marker and one of the two plan-mode phrases. A user who
  // merely writes "Plan mode is active" does not trigger it.
  const bool planMode = text.find("system-reminder") != std::string::npos &&
                        (text.find("Plan mode is active") != std::string::npos ||
                         text.find("Plan mode still active") != std::string::npos);
  if (!planMode && !isComplexTask(text)) return false;
  // Plan mode takes precedence: a complex task in plan mode gets the read-only guidance, not the
  // audit text.
  return injectSystemMessage(request, planMode ? kPlanModeGuidance : kAuditGuidance);
}

// Chooses between two answers to a fresh plan. The quality gate needs a model not known to be
// small, a plan with answerable questions and fewer than two recent gates; otherwise the exit
// nudge is used.
bool injectPlanWriteNudge(Request& request) {
  auto messages = parseMessages(request);
  if (!messages) return false;
  if (auto plan = extractRecentPlanContent(*messages)) {
    const std::string model = extractModel(request);
    // Zero stands for "no model name". It falls outside the range 1 to 28000 below, so such a
    // request is not treated as small and may still get the quality gate.
    int64_t context = 0;
    if (!model.empty()) context = optimize::LookupProfile(model).MaxContextTokens;
    const bool smallContext = context >= 1 && context <= 28000;
    // A small model cannot afford another round of exploration: it presents
    // the plan as it is.
    if (!smallContext && planContainsAnswerableQuestions(*plan) && countRecentQualityGates(*messages) < 2) {
      return injectPlanQualityGate(request);
    }
    return injectNudgeIntoLastUserMessage(request, kExitNudge, "plan_write_nudge");
  }
  // Reached when there is no plan text to judge, for instance after an "UpdatedPlan" call, which
  // extractRecentPlanContent does not look at. The exit nudge needs no text, only the fact that a
  // plan was written.
  if (detectRecentPlanWrite(*messages)) {
    return injectNudgeIntoLastUserMessage(request, kExitNudge, "plan_write_nudge");
  }
  return false;
}

// Returns nothing if ExitPlanMode was called within the last three assistant messages, or if the
// plan write found there has no content.
std::optional<std::string> extractRecentPlanContent(const Messages& messages) {
  bool exited = false;
  std::string plan;
  forRecentToolCalls(messages, [&](const Block& b, const std::string& name) {
    if (isPlanExit(name)) exited = true;
    if ((name == "Write" || name == "write") && isPlanFile(b)) {
      // Walking backwards, the last write met is the earliest message's.
      auto input = inputObject(b);
      plan = input ? stringOr(*input, "content") : "";
    }
  });
  if (exited || plan.empty()) return std::nullopt;
  return plan;
}

// Wider than extractRecentPlanContent: "UpdatedPlan" in any letter case counts without a path, and
// a Write to a plan file counts even when its content is empty.
bool detectRecentPlanWrite(const Messages& messages) {
  bool written = false;
  bool exited = false;
  forRecentToolCalls(messages, [&](const Block& b, const std::string& name) {
    if (base::ToLower(name) == "updatedplan" || ((name == "Write" || name == "write") && isPlanFile(b))) {
      written = true;
    }
    if (isPlanExit(name)) exited = true;
  });
  return written && !exited;
}

bool planContainsAnswerableQuestions(std::string_view plan) {
  const bool heading = optimize::containsAnySubstring(base::ToLower(plan), kQuestionHeadings);
  int answerable = 0;
  for (std::string_view raw : base::Split(plan, "\n")) {
    const std::string_view line = base::TrimSpaceView(raw);
    const bool bullet = line.starts_with("- ") || line.starts_with("* ");
    // A single digit from 1 to 9 followed directly by a dot or bracket, as in "2) How is it
    // cached?". The size check comes first and keeps line[0] and line[1] in bounds.
    const bool numbered =
        line.size() >= 3 && line[0] >= '1' && line[0] <= '9' && (line[1] == '.' || line[1] == ')');
    if (!(bullet || numbered) || !line.ends_with('?')) continue;
    const std::string lower = base::ToLower(line);
    if (!optimize::containsAnySubstring(lower, kUserPreference) &&
        optimize::containsAnySubstring(lower, kSelfAnswerable)) {
      ++answerable;
    }
  }
  return (heading && answerable >= 1) || answerable >= 2;
}

// Counts messages rather than occurrences, over the last five assistant messages. The raw JSON is
// searched, so a gate stored in a thinking block is seen.
int countRecentQualityGates(const Messages& messages) {
  int gates = 0;
  int seen = 0;
  for (auto m = messages.rbegin(); m != messages.rend() && seen < 5; ++m) {
    if (!m->Is("assistant")) continue;
    ++seen;
    if (m->raw().text().find(kQualityGateMark) != std::string::npos) ++gates;
  }
  return gates;
}

bool injectPlanQualityGate(Request& request) {
  if (!injectThinkingBlock(request, kQualityGate)) return false;
  logx::Debugf("[mitigations] plan quality gate triggered — redirecting to self-serve questions");
  return true;
}

// Finds the newest ExitPlanMode call in the whole conversation, without the three-message limit
// used above. Returning false from the visitor stops at that call; if there is none, the default
// planExit comes back.
planExit planExitBoundary(const Messages& messages) {
  planExit found;
  visitBlocks(messages, {.role = "assistant", .type = "tool_use", .newestFirst = true},
              [&](const Block& b, int index) {
                auto name = stringMember(b, "name");
                if (!name || !isPlanExit(*name)) return true;
                found = {.index = index, .id = stringOr(b, "id")};
                return false;
              });
  return found;
}

// The log line and the signal come only after a successful injection, so a request that could not
// be changed is not marked.
bool injectNudgeIntoLastUserMessage(Request& request, std::string_view text, std::string_view label) {
  if (!injectSystemMessage(request, text)) return false;
  logx::Debugf("[mitigations] loop breaker {} triggered", label);
  if (std::find(kLoopSignalLabels.begin(), kLoopSignalLabels.end(), label) != kLoopSignalLabels.end()) {
    // Replaces any x_loop_signal already in the request, so the latest label wins.
    request.insert_or_assign(std::string("x_loop_signal"), jsonString(label));
  }
  return true;
}

}  // namespace vornami::mitigations
