/*
 * Steers the model before inference by adding thinking messages to the request, then packs the
 * caller's input into the run configuration. PrepareOrchestration drives it: it reads plan mode
 * from the conversation, adds nudges for the prompt's signals, rolls back or flags repeated tool
 * calls, then adds nudges that depend on the turn count and tool history. OrchestrationHints is
 * the shared state: it brings in the counters and keeps the flags that stop a nudge from firing
 * twice. OrchestrationStats counts the turn-based nudges. The order matters, since plan mode must
 * be known before nudge texts are chosen and rollback must come before reads are counted.
 */
#include "engine/prepare.h"

#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstdlib>
#include <map>

#include <fmt/format.h>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base/json.h"
#include "base/text.h"
#include "engine/internal/messages.h"
#include "intent/intent.h"
#include "logx/logx.h"
#include "requesttool/failure.h"

namespace vornami::engine {
namespace {

namespace json = base::json;
using translate::AnthropicContentBlock;
using translate::AnthropicRequest;

constexpr std::string_view kPlanModeActive = "Plan mode is active";
constexpr std::string_view kPlanModeStill = "Plan mode still active";

// OneOf compares names exactly, so both spellings of a tool have to be listed here.
constexpr std::array<std::string_view, 6> kSearchToolNames = {"Glob", "Read", "Grep",
                                                              "glob", "read", "grep"};
// Read is left out on purpose of this list: the scoping nudge talks of directory searches, which a
// history of plain reads should not set off.
constexpr std::array<std::string_view, 4> kScopingToolNames = {"Glob", "Grep", "glob", "grep"};
constexpr std::array<std::string_view, 4> kWebToolNames = {"WebFetch", "WebSearch", "web_fetch",
                                                           "web_search"};

template <size_t N>
bool OneOf(std::string_view name, const std::array<std::string_view, N>& names) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

template <size_t N>
bool HistoryHas(const std::vector<std::string>& history,
                const std::array<std::string_view, N>& names) {
  return std::any_of(history.begin(), history.end(),
                     [&](const std::string& n) { return OneOf(n, names); });
}

void AppendThinking(AnthropicRequest& request, std::string_view text) {
  request.messages.push_back(requesttool::BuildThinkingMessage(text));
}

// --- Stall rollback ---

struct ToolSignature {
  // The input goes in as its JSON text, so calls are compared as text and not as parsed values. A
  // turn with two calls gives, for example, Read:{"file_path":"a"}|Grep:{"pattern":"x"}, and the
  // order of the calls counts too.
  std::string signature;  // "name:input|name:input"
  std::string tool_list;  // distinct names, first seen first
};

// The content's blocks as ParseBlocks reads them, from the memo when there is
// one (which decodes them the same way); null when they do not decode.
const std::vector<AnthropicContentBlock>* BlocksOf(const json::Raw& content, translate::ContentMemo* memo,
                                                   std::vector<AnthropicContentBlock>& scratch) {
  // The result is borrowed: with a memo it points into the memo's list, without one into the
  // caller's scratch. So scratch must outlive the use of the result, and a second call with the
  // same scratch overwrites the first result.
  if (memo != nullptr) {
    const translate::BlockList* list = memo->Blocks(content);
    return list != nullptr ? &list->blocks : nullptr;
  }
  return ParseBlocks(content, scratch) ? &scratch : nullptr;
}

// An empty signature means that the message calls no tool or that its content does not decode.
// RollbackIdenticalCalls skips such messages, so two turns of plain text never compare as equal.
ToolSignature SignatureOf(const translate::AnthropicMessage& m, translate::ContentMemo* memo) {
  ToolSignature sig;
  std::vector<AnthropicContentBlock> scratch;
  const auto* blocks = BlocksOf(m.content, memo, scratch);
  if (blocks == nullptr) return sig;
  std::vector<std::string> names;
  for (const auto& b : *blocks) {
    if (b.type != "tool_use") continue;
    if (!sig.signature.empty()) sig.signature += '|';
    sig.signature += b.name + ":" + b.input.text();
    if (std::find(names.begin(), names.end(), b.name) == names.end()) names.push_back(b.name);
  }
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) sig.tool_list += ", ";
    sig.tool_list += names[i];
  }
  return sig;
}

// A user message whose blocks are all tool results: the agent answering the
// calls, not the user asking something new.
bool IsToolResultOnly(const translate::AnthropicMessage& m, translate::ContentMemo* memo) {
  std::vector<AnthropicContentBlock> scratch;
  const auto* blocks = BlocksOf(m.content, memo, scratch);
  // The empty check is needed because all_of is true for an empty list. Without it a user message
  // with no blocks would pass for tool results, and the rollback could cut it away.
  if (blocks == nullptr || blocks->empty()) return false;
  return std::all_of(blocks->begin(), blocks->end(),
                     [](const AnthropicContentBlock& b) { return b.type == "tool_result"; });
}

// Compares the two newest assistant messages that call tools. If their signatures match, it drops
// the later one with everything after it and puts a thinking message in its place. Assistant
// messages without calls are passed over, so the two need not be adjacent turns.
bool RollbackIdenticalCalls(AnthropicRequest& request, translate::ContentMemo* memo) {
  auto& msgs = request.messages;
  size_t found = 0;
  size_t idx[2] = {0, 0};
  ToolSignature sigs[2];
  // Counts down from the newest message. The test lowers i before the body runs, so the unsigned
  // index reaches 0 without wrapping. Slot 0 therefore holds the later call and slot 1 the earlier
  // one.
  for (size_t i = msgs.size(); i-- > 0 && found < 2;) {
    if (msgs[i].role != "assistant") continue;
    ToolSignature sig = SignatureOf(msgs[i], memo);
    if (sig.signature.empty()) continue;
    idx[found] = i;
    sigs[found] = std::move(sig);
    ++found;
  }
  if (found < 2 || sigs[0].signature != sigs[1].signature) return false;
  const size_t later = idx[0];
  const size_t earlier = idx[1];
  // Cutting at the later call must not take a newer user prompt with it.
  for (size_t i = later + 1; i < msgs.size(); ++i) {
    // A user message that mixes tool results with text, or does not decode, counts as a new prompt
    // and calls the rollback off.
    if (msgs[i].role == "user" && !IsToolResultOnly(msgs[i], memo)) return false;
  }
  // Logged before the cut, because the number of removed messages comes from the old size.
  logx::Printf(
      "[engine] stall rollback: identical tool calls ({}) in assistant messages at index {} and "
      "{} — removing {} messages",
      sigs[0].tool_list, earlier, later, msgs.size() - later);
  // Keeps the earlier call and its results. With user 0, call 1, result 2, the same call 3 and
  // result 4, later is 3: messages 3 and 4 go, 0 to 2 stay, and the thinking message becomes the
  // new index 3.
  msgs.resize(later);
  AppendThinking(request,
                 fmt::format("I just called {} with the exact same arguments as my previous turn "
                             "and got the same results. Repeating won't help. I need to try a "
                             "completely different approach: different search terms, different "
                             "files, or start implementing with what I already know.",
                             sigs[0].tool_list));
  return true;
}

// Counts Read calls by file_path over the assistant messages still in the request; other arguments
// play no part. It keeps no flag, so it fires again on each request that still holds two reads of
// one path.
bool NudgeRepeatedReads(AnthropicRequest& request, translate::ContentMemo* memo) {
  std::map<std::string, int64_t> counts;
  std::vector<AnthropicContentBlock> scratch;
  for (const auto& m : request.messages) {
    if (m.role != "assistant") continue;
    const auto* blocks = BlocksOf(m.content, memo, scratch);
    if (blocks == nullptr) continue;
    for (const auto& b : *blocks) {
      if (b.type != "tool_use" || (b.name != "Read" && b.name != "read")) continue;
      // Read on every turn: found in the text, not built as a document.
      auto input = base::json::ObjectView::Scan(b.input.text());
      if (!input) continue;
      const size_t at = input->Find("file_path");
      if (at == base::json::ObjectView::npos) continue;
      const std::string_view value = input->Written(at);
      // Written gives the value as it stands in the JSON, so a string begins with a quote.
      // Numbers, null and objects are skipped here rather than handed to DecodeString.
      if (value.empty() || value.front() != '"') continue;
      // Decoding makes different spellings of one path share a count: "src\/a.cpp" and "src/a.cpp"
      // both become src/a.cpp.
      auto path = base::json::DecodeString(value);
      if (!path || path->empty()) continue;
      ++counts[*path];
    }
  }
  std::vector<std::string> entries;
  for (const auto& [path, n] : counts) {
    if (n >= 2) entries.push_back(fmt::format("{} ({}x)", path, n));
  }
  if (entries.empty()) return false;
  // The map is ordered by path, but the finished texts can sort differently: path "a" comes before
  // "a !", while "a ! (2x)" comes before "a (2x)".
  std::sort(entries.begin(), entries.end());
  std::string list = JoinStrings(entries, ", ");
  logx::Printf("[engine] repeated reads detected: {}", list);
  AppendThinking(request,
                 fmt::format("I've already read these files multiple times: {}. Re-reading them "
                             "won't give me new information — the content hasn't changed. I "
                             "should either act on what I've already learned or explore different "
                             "files I haven't read yet.",
                             list));
  return true;
}

// --- Turn-based nudges ---

const RE2& AgentPreamblePattern() {
  // A function-local static, so the pattern is compiled once, on first use, and shared by later
  // calls.
  static const RE2 re(
      R"((?i)^\s*(?:use\s+(?:the\s+)?agent(?:\s+tool)?\s*(?:\((?:Explore|Plan|Code|General)\))?\s*(?:to|:)?\s*))");
  return re;
}

// Strips the wording that tells the reader to use an agent, so the sub-agent gets only the task.
// "Use the Agent tool (Explore) to find the callers" becomes "find the callers"; a description
// without that opening is only trimmed.
std::string AgentStepInstruction(const DecompositionStep& step) {
  std::string prompt = step.Description;
  RE2::Replace(&prompt, AgentPreamblePattern(), "");
  prompt = base::TrimSpace(prompt);
  // A description that is nothing but the opening, such as "Use the agent tool", would leave an
  // empty prompt, so the full description is used instead.
  if (prompt.empty()) prompt = step.Description;
  return fmt::format(
      "I must delegate this — call Agent(subagent_type={}, prompt={}) now. The sub-agent runs in "
      "its own context and returns a focused summary; I must NOT do this investigation myself "
      "with Read/Grep, or I'll bloat my context.",
      base::Quote(step.AgentSubType()), base::Quote(prompt));
}

// Names of the history with their counts, sorted as texts; `always_count`
// writes "(1x)" for names used once.
std::string ToolUsage(const std::vector<std::string>& history, bool always_count) {
  std::map<std::string, int64_t> counts;
  for (const auto& n : history) ++counts[n];
  std::vector<std::string> entries;
  for (const auto& [name, n] : counts) {
    // For the history Read, Grep, Read this gives "Grep, Read (2x)", or "Grep (1x), Read (2x)"
    // with always_count.
    entries.push_back(n > 1 || always_count ? fmt::format("{} ({}x)", name, n) : name);
  }
  std::sort(entries.begin(), entries.end());
  return JoinStrings(entries, ", ");
}

std::string GenericProgress(const OrchestrationHints& h, bool analysis) {
  std::string text = fmt::format("Progress check — turn {}, tools used so far: {}.", h.TurnCount,
                                 ToolUsage(h.ToolHistory, false));
  // A single explore-only turn gets the plain tally; advice is added from the second on. Plan mode
  // is tested first because the last branch asks for Edit, Write or Bash, which the plan-mode text
  // forbids.
  if (h.ConsecutiveExploreOnly >= 2) {
    if (h.PlanMode) {
      text += " I have enough context — I should present the plan with ExitPlanMode, or clarify "
              "scope with AskUserQuestion. I must NOT call Edit, Write, or Bash in plan mode.";
    } else if (analysis) {
      text += " I've gathered enough — I should synthesize my findings into a complete answer now "
              "rather than reading more.";
    } else {
      text += " I've been exploring without acting — time to call Edit, Write, or Bash.";
    }
  }
  return text;
}

std::string ExploreStallText(const base::Context& ctx, OrchestrationHints& h,
                             ReorientRunner* reorient, bool analysis, std::string_view user_text,
                             const std::vector<std::string>& tool_names,
                             OrchestrationStats& stats) {
  // The runner is asked only when the model is expected to make changes. Plan mode and analysis
  // requests go straight to their fixed texts, as does a null runner.
  if (reorient != nullptr && !h.PlanMode && !analysis) {
    auto answer = reorient->RunReorient(ctx, user_text, ToolUsage(h.ToolHistory, true), tool_names);
    // An answer that arrives but is empty is treated like a failure, and only usable answers are
    // counted in ReorientCalls.
    if (answer && !answer->empty()) {
      logx::Printf("[engine] reorient guidance: {} chars", answer->size());
      ++stats.ReorientCalls;
      return *answer;
    }
    // An empty answer carries no error to read, so a placeholder is logged for it.
    logx::Printf("[engine] reorient call failed: {} (using static nudge)",
                 answer ? std::string("<nil>") : answer.error().message());
  }
  if (h.PlanMode) {
    return "I've explored for several turns in plan mode. I have enough context now — I should "
           "present my plan with ExitPlanMode, or if scope is ambiguous call AskUserQuestion to "
           "clarify. I must NOT call Edit, Write, or Bash while in plan mode.";
  }
  if (analysis) {
    return "I've explored for several turns on a read-only request. I have enough context now — I "
           "should write my complete answer from what I've already gathered rather than reading "
           "more files.";
  }
  return "I've been exploring for several turns without making changes. I have enough context "
         "now — I need to call Edit, Write, or Bash to make progress instead of reading more "
         "files.";
}

// Whether text holds "lan mode" in any mix of ASCII cases. Every phrase the
// plan-mode reading looks for holds it, and no character beyond ASCII
// lowers to one of its letters, so a text without it decides nothing. One
// pass over the text, where the phrases took five: every user message,
// tool results and all, is read on every request.
bool MayMentionPlanMode(std::string_view text) {
  constexpr std::string_view kNeedle = "lan mode";
  // Guards the subtraction below: for a shorter text, last would point before the start of the
  // data.
  if (text.size() < kNeedle.size()) return false;
  auto matchesAt = [&](const char* p) {
    for (size_t k = 0; k < kNeedle.size(); ++k) {
      // Only A to Z are folded. Setting the bit on every byte would let other characters match; a
      // zero byte, for instance, would turn into the space of the needle.
      if ((p[k] | (p[k] >= 'A' && p[k] <= 'Z' ? 0x20 : 0)) != kNeedle[k]) return false;
    }
    return true;
  };
  const char* p = text.data();
  const char* const last = text.data() + text.size() - kNeedle.size();  // the last place it can start
#if defined(__SSE2__)
  // Candidates: an l and an m (either case) four bytes apart.
  const __m128i fold = _mm_set1_epi8(0x20);
  // With last - p at 15 or more, all 16 starts from p to p + 15 are valid. The second load reaches
  // p + 19, at most last + 4, and the text runs to last + 7, so neither load goes past the end.
  while (last - p >= 15) {
    // Folding without a range check is enough here: only L and l become l under this bit, and
    // likewise for m. The other letters are left to matchesAt.
    __m128i l = _mm_or_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), fold);
    __m128i m = _mm_or_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 4)), fold);
    unsigned both = static_cast<unsigned>(_mm_movemask_epi8(
        _mm_and_si128(_mm_cmpeq_epi8(l, _mm_set1_epi8('l')), _mm_cmpeq_epi8(m, _mm_set1_epi8('m')))));
    // Bit k of the mask stands for a candidate at p + k, and each round clears the lowest set bit.
    // A mask of binary 100100 tries p + 2, then p + 5.
    for (; both != 0; both &= both - 1) {
      if (matchesAt(p + std::countr_zero(both))) return true;
    }
    p += 16;
  }
#endif
  // Takes the starts the vector loop left over, at most 15, or the whole text where SSE2 is not
  // available.
  for (; p <= last; ++p) {
    if (matchesAt(p)) return true;
  }
  return false;
}

}  // namespace

// Acts as a switch that later texts can flip; a text with none of the phrases leaves it as it was.
// Leaving is checked first, so it wins when one text holds both phrases, and it needs no
// system-reminder even in a user message.
void PlanModeScan::Update(std::string_view text, bool needs_reminder) {
  if (!MayMentionPlanMode(text)) return;
  if (base::LowerContains(text, "exited plan mode")) {
    on_ = false;
    return;
  }
  // A user who merely quotes the phrase must not turn plan mode on, so user text also has to
  // contain a system-reminder. System text is exempt.
  if (needs_reminder && !base::Contains(text, "system-reminder")) return;
  if (base::Contains(text, kPlanModeActive) || base::Contains(text, kPlanModeStill)) on_ = true;
}

// Other roles are ignored, so what the assistant itself says about plan mode changes nothing.
void PlanModeScan::Message(std::string_view role, std::string_view text) {
  if (role == "system") Update(text, false);
  if (role == "user") Update(text, true);
}

bool IsPlanMode(const AnthropicRequest& request) {
  PlanModeScan scan;
  scan.System(request.system.text());
  // Messages are read in order after the system prompt, so the last deciding phrase wins: active
  // in message 2 and exited in message 6 gives off.
  for (const auto& m : request.messages) scan.Message(m.role, m.content.text());
  return scan.On();
}

// The signal nudges and the plan are independent: several may apply to one request. The result is
// null when there is no guidance or it does not parse, but nudges already added stay in the
// request.
std::shared_ptr<DecompositionPlan> ApplyPreInferenceSignalNudges(
    AnthropicRequest& request, const std::vector<std::string>& signals,
    std::string_view user_text, std::string_view plan_guidance) {
  auto has = [&](std::string_view s) {
    return std::find(signals.begin(), signals.end(), s) != signals.end();
  };
  if (has("version_comparison")) {
    AppendThinking(request,
                   "This question is about version currency — whether the project's dependency "
                   "is up to date. I need to check the local files first (go.mod etc.) AND then "
                   "call WebSearch to verify what the current latest version actually is. I "
                   "cannot trust my training data for version currency. My plan: 1) Read the "
                   "local version, 2) WebSearch for the latest release.");
    logx::Printf("[nudge] freshness nudge injected (version_comparison signal)");
  }
  if (has("web_tool_requested")) {
    std::string lower = base::ToLower(user_text);
    // Tells a request to fetch a page from one to search the web. The text is lowered first, so
    // "Fetch" and "HTTP" count as well.
    if (lower.find("fetch") != std::string::npos || lower.find("http") != std::string::npos) {
      AppendThinking(request,
                     "The user is asking me to fetch a URL. I must call WebFetch with the URL — I "
                     "cannot answer this from memory. I'll call WebFetch now.");
    } else {
      AppendThinking(request,
                     "The user is asking me to search the web. I must call WebSearch with a "
                     "query — I cannot answer this from training data. I'll call WebSearch now.");
    }
    logx::Printf("[nudge] web tool nudge injected (web_tool_requested signal)");
  }
  if (plan_guidance.empty()) return nullptr;
  auto plan = ParseDecomposition(plan_guidance);
  if (!plan) return nullptr;
  const DecompositionStep* first = plan->NextStep();
  // A first step without a tool name gets no directive, yet the plan is still returned to the
  // caller.
  if (first != nullptr && !first->ToolName.empty()) {
    auto nudge = requesttool::BuildThinkingMessage(
        fmt::format("My first step is: {}. I'll do this now.", first->Description));
    // Unlike the other nudges this one goes before the last user message, so the user's own words
    // still follow it.
    request.messages = requesttool::InsertBeforeLastUser(request.messages, nudge);
    logx::Printf("[nudge] first-step directive: {}", first->ToolName);
  }
  return plan;
}

bool ApplyStallMitigations(AnthropicRequest& request, translate::ContentMemo* contents) {
  // Rollback goes first so that calls it removes are not counted as reads. If the last two turns
  // both read only a.cpp, and nothing read it before, one read remains and the second check stays
  // quiet. The results are kept apart because joining the calls with || would skip the second
  // after a rollback.
  bool rolled_back = RollbackIdenticalCalls(request, contents);
  bool nudged = NudgeRepeatedReads(request, contents);
  return rolled_back || nudged;
}

// Returns true only when the exploration stall nudge fired; the others show up only in stats and
// in the flags on hints. Several nudges can be added in one call, in the order of the blocks
// below.
bool ApplyPreInferenceNudges(const base::Context& ctx, AnthropicRequest& request,
                             OrchestrationHints* hints, ReorientRunner* reorient,
                             std::string_view user_text,
                             const std::vector<std::string>& tool_names,
                             OrchestrationStats& stats) {
  // Turn 0 has to leave here, since 0 passes both remainder tests below and would trigger a
  // progress note before any work was done.
  if (hints == nullptr || hints->TurnCount == 0) return false;
  OrchestrationHints& h = *hints;
  const std::vector<std::string>& history = h.ToolHistory;
  const DecompositionPlan* plan = h.Plan.get();
  bool fired = false;

  bool analysis = false;
  // Once the history shows an edit, or a plan exists, the request is not treated as read-only,
  // whatever the user's text says.
  if (plan == nullptr &&
      !HistoryHas(history, std::array<std::string_view, 4>{"Edit", "edit", "Write", "write"})) {
    analysis = intent::IsAnalysisRequest(user_text);
  }

  if (h.BashForExploration && h.TurnCount <= 3) {
    AppendThinking(request,
                   "I used Bash for file discovery, but Glob is faster and returns structured "
                   "results. I should use Glob(pattern=\"**/*.ext\") instead of Bash(find/ls) for "
                   "finding files.");
    logx::Printf("[engine] nudge: Bash for exploration at turn {}, suggesting Glob", h.TurnCount);
    ++stats.Nudges.bash_for_exploration;
  }

  // Progress is repeated every second turn with a plan and every third without: turn 4 gets a note
  // only with a plan, turn 9 only without one.
  if (plan != nullptr && h.TurnCount % 2 == 0) {
    std::string text = plan->FormatProgress();
    if (!text.empty()) {
      const DecompositionStep* next = plan->NextStep();
      if (next != nullptr && next->IsAgentStep()) text += "\n\n" + AgentStepInstruction(*next);
      AppendThinking(request, text);
      int64_t done = std::count_if(plan->Steps.begin(), plan->Steps.end(),
                                   [](const DecompositionStep& s) { return s.Completed; });
      logx::Printf("[engine] plan progress at turn {}: {}/{} steps done", h.TurnCount, done,
                   plan->Steps.size());
      ++stats.Nudges.progress_injection;
    }
  } else if (plan == nullptr && h.TurnCount % 3 == 0) {
    std::string text = GenericProgress(h, analysis);
    AppendThinking(request, text);
    logx::Printf("[engine] progress injection at turn {}: {}", h.TurnCount, text);
    ++stats.Nudges.progress_injection;
  }

  // Shares ExploreNudgeInjected with the exploration stall below, so while the flag is set neither
  // can fire again.
  if (plan != nullptr && h.TurnsSinceLastStep >= 3 && !h.ExploreNudgeInjected) {
    // The flag is set only when a next step exists, so a plan with nothing left to do does not use
    // up the nudge.
    if (const DecompositionStep* next = plan->NextStep()) {
      h.ExploreNudgeInjected = true;
      bool agent = next->IsAgentStep();
      AppendThinking(request,
                     agent ? fmt::format("I've spent {} turns without making progress on my plan. "
                                         "My next step delegates to a sub-agent. {}",
                                         h.TurnsSinceLastStep, AgentStepInstruction(*next))
                           : fmt::format("I've spent {} turns without making progress on my plan. "
                                         "My next step is: {}. I should do this now.",
                                         h.TurnsSinceLastStep, next->Description));
      logx::Printf(
          "[engine] plan stall nudge: {} turns without step completion, pointing to step {} "
          "(agent={})",
          h.TurnsSinceLastStep, next->Number, agent);
      ++stats.Nudges.plan_stall;
    }
  }

  // At four explore-only turns the delegation nudge below can fire in the same call, as it has its
  // own flag and a lower threshold.
  if (plan == nullptr && h.ConsecutiveExploreOnly >= 4 && !h.ExploreNudgeInjected) {
    h.ExploreNudgeInjected = true;
    logx::Printf(
        "[engine] exploration stall: {} consecutive explore-only turns. Firing reorient "
        "guidance.",
        h.ConsecutiveExploreOnly);
    AppendThinking(request,
                   ExploreStallText(ctx, h, reorient, analysis, user_text, tool_names, stats));
    ++stats.Nudges.explore_reorient;
    fired = true;
  }

  // The three searches are counted over the whole history, not just the current run: Glob, Read,
  // Read is enough.
  if (h.ConsecutiveExploreOnly >= 3 && !h.DelegationNudgeInjected && plan == nullptr &&
      std::count_if(history.begin(), history.end(),
                    [](const std::string& n) { return OneOf(n, kSearchToolNames); }) >= 3) {
    h.DelegationNudgeInjected = true;
    AppendThinking(request,
                   "I've been searching across multiple directories. For broad codebase "
                   "exploration, I can use Agent(subagent_type=\"Explore\", prompt=\"search "
                   "query\") to delegate search tasks to a faster sub-agent. This runs on a "
                   "smaller model and returns focused findings. I should delegate the remaining "
                   "searches and synthesize the results.");
    logx::Printf("[engine] delegation nudge: {} explore-only turns across multiple dirs",
                 h.ConsecutiveExploreOnly);
    ++stats.Nudges.delegation;
  }

  if (!h.SearchScopingNudged && h.ConsecutiveExploreOnly >= 2 &&
      HistoryHas(history, kScopingToolNames)) {
    h.SearchScopingNudged = true;
    AppendThinking(request,
                   "I should scope my Grep and Glob calls to the most relevant directory (e.g. "
                   "path=\"relay/\" or path=\"cli/\"). Unscoped searches return hundreds of "
                   "irrelevant matches from data/test/docs directories and waste my context "
                   "budget. If a scoped search returns nothing, then I can widen to the full "
                   "repo.");
    logx::Printf(
        "[engine] search scoping nudge: reinforcing directory scoping after {} explore turns",
        h.ConsecutiveExploreOnly);
    ++stats.Nudges.search_scoping;
  }

  // Three entries are the least that can match: one edit followed by two explorations.
  if (h.ConsecutiveExploreOnly >= 2 && !h.PostEditNudgeInjected && history.size() >= 3) {
    size_t explored = 0;
    size_t i = history.size();
    // Walks back over the exploration calls at the end of the history. If Read and Grep count as
    // exploration, Edit, Read, Grep stops with i at 1 and explored at 2, and history[0] is the
    // edit that preceded them.
    while (i > 0 && IsExplorationTool(history[i - 1])) {
      --i;
      ++explored;
    }
    // When the whole history is exploration, i ends at 0 and history[i - 1] would be out of range,
    // so i is tested first.
    if (i > 0 && explored >= 2 && (history[i - 1] == "Edit" || history[i - 1] == "Write")) {
      h.PostEditNudgeInjected = true;
      logx::Printf(
          "[engine] post-edit re-exploration: model edited then went back to reading. Injecting "
          "planning nudge.");
      AppendThinking(request,
                     "I made a change but then started reading files again. I should stop "
                     "re-reading and instead plan all remaining changes. I already have the file "
                     "contents from earlier in this conversation — if any were truncated, I can "
                     "recover them with Request_Context instead of calling Read again. Let me "
                     "list the specific files and edits I need to make, then execute them one by "
                     "one without re-reading.");
      ++stats.Nudges.post_edit_reexplore;
    }
  }

  // Depends on no turn threshold: one web call anywhere in the history is enough, with or without
  // a plan.
  if (!h.WebCitationNudged && HistoryHas(history, kWebToolNames)) {
    h.WebCitationNudged = true;
    AppendThinking(request,
                   "I'm researching on the web. Before I answer: I must only state facts I "
                   "actually read in a fetched page, quoting the exact sentence behind any figure "
                   "or date rather than recalling numbers from memory. I should trust official "
                   "and primary sources and discount unfamiliar content-farm domains, and I must "
                   "not cite a URL I did not fetch. If a page returned little usable content, "
                   "I'll get the figure from a different source.");
    logx::Printf("[engine] web citation nudge: reinforcing excerpt-only citation after web tool use");
    ++stats.Nudges.web_citation;
  }
  return fired;
}

PreparedOrchestration PrepareOrchestration(const base::Context& ctx, AnthropicRequest& request,
                                           const OrchestrationInput& input) {
  PreparedOrchestration out;
  out.Hints = input.Hints;
  // Read before anything changes the request, because the rollback can cut a tool-result message
  // that holds the plan-mode phrase.
  bool plan_mode = IsPlanMode(request);
  // Without hints there would be nowhere to record plan mode, so they are created for that case
  // only.
  if (plan_mode && !out.Hints) out.Hints = std::make_shared<OrchestrationHints>();
  // Written on every call, so hints carried over from an earlier turn lose the flag once plan mode
  // has ended.
  if (out.Hints) out.Hints->PlanMode = plan_mode;

  // Runs even with SkipNudges, which holds back only the stall and turn-based nudges. The parsed
  // plan goes out in out.Plan; the turn-based nudges read the one in Hints instead.
  out.Plan = ApplyPreInferenceSignalNudges(request, input.SpotResult.Signals,
                                           input.SpotResult.UserText, input.PlanGuidance);
  if (!input.SkipNudges) ApplyStallMitigations(request, input.Contents.get());
  out.Stats = std::make_shared<OrchestrationStats>();
  // Repeats the turn check of ApplyPreInferenceNudges so that the list of tool names is not built
  // for nothing.
  if (!input.SkipNudges && out.Hints && out.Hints->TurnCount > 0) {
    std::vector<std::string> names;
    names.reserve(input.AllTools.size());
    for (const auto& t : input.AllTools) names.push_back(t.name);
    ApplyPreInferenceNudges(ctx, request, out.Hints.get(), input.ReorientRunner.get(),
                            input.SpotResult.UserText, names, *out.Stats);
  }
  const char* legacy = std::getenv("VORNAMI_LEGACY_TOOL_RECOVERY");

  OrchestrationConfig& c = out.Config;
  c.MaxRetries = input.MaxRetries;
  c.MaxInferenceRetries = input.MaxInferenceRetries;
  c.DisableRecovery = input.DisableRecovery;
  c.Model = input.Model;
  c.Profile = input.Profile;
  c.NumCtx = input.NumCtx;
  c.NumGPU = input.NumGPU;
  c.NumKeep = input.NumKeep;
  c.KeepAlive = input.KeepAlive;
  c.AllowThinkingWithTools = input.AllowThinkingWithTools;
  c.OmitToolsField = input.OmitToolsField;
  c.AllTools = input.AllTools;
  c.ValidToolNames = input.ValidToolNames;
  c.Pipeline = input.Pipeline;
  c.ShadowStore = input.ShadowStore;
  c.Trace = input.Trace;
  c.Interceptor = input.Interceptor;
  c.ReorientRunner = input.ReorientRunner;
  c.RequestID = input.RequestID;
  c.Contents = input.Contents;
  // Hints and Stats are shared with out, not copied, so the run sees the flags and counts set
  // above.
  c.Hints = out.Hints;
  c.Stats = out.Stats;
  c.SpotScore = input.SpotResult.Score;
  c.SpotSignals = input.SpotResult.Signals;
  c.UserText = input.SpotResult.UserText;
  // Only the exact value "1" turns this on; "true" or an unset variable leaves it off. The null
  // test must come first, as a string_view cannot be built from a null pointer.
  c.LegacyToolRecovery = legacy != nullptr && std::string_view(legacy) == "1";
  c.RequireToolUse = false;
  return out;
}

}  // namespace vornami::engine
