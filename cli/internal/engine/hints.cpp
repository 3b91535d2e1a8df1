/*
 * Keeps the orchestration state that travels with a conversation and filters planner guidance
 * before it enters a request. ParseDecomposition turns a numbered list into a plan.
 * HintsFromProtocol rebuilds the state from its wire form, PostInferenceHintUpdate advances it by
 * one turn from the tool calls of a result, and HintsToProtocol writes it back, with the plan as
 * JSON text. Plan steps are ticked off by tool name and file path. InjectPlanningGuidance is
 * separate from that state: it checks the guidance against the user's request, then inserts it or
 * records why it was rejected.
 */
#include "engine/hints.h"

#include <re2/re2.h>

#include <algorithm>
#include <charconv>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/json_record.h"
#include "base/text.h"
#include "engine/internal/messages.h"
#include "engine/orchestration.h"
#include "logx/logx.h"
#include "requesttool/failure.h"

namespace vornami::engine {
namespace {

namespace json = base::json;

constexpr json::RecordErrors kDecodeErrors{.object = "engine: decode {}",
                                           .field = "engine: decode {} field \"{}\"",
                                           .wrap_nested = true};

bool EqualFold(std::string_view a, std::string_view b) {
  return base::ToLower(a) == base::ToLower(b);
}

// One member of a tool call's arguments as text; empty when absent, not a
// string, or when the arguments do not parse.
std::string ArgString(const nlohmann::json& args, const char* key) {
  if (!args.is_object()) return "";
  auto it = args.find(key);
  if (it == args.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

// Parsing without exceptions gives a discarded value on bad input; it becomes null here, so the
// is_object checks in ArgString and IsBashExploration turn it away.
nlohmann::json ParseArgs(const json::Raw& raw) {
  auto v = nlohmann::json::parse(raw.text(), nullptr, false);
  return v.is_discarded() ? nlohmann::json() : v;
}

// Bash used to find files: find, ls or tree (after a leading "cd … &&").
bool IsBashExploration(const nlohmann::json& args) {
  if (!args.is_object()) return false;
  auto it = args.find("command");
  if (it == args.end() || !it->is_string()) return false;
  std::string cmd = base::TrimSpace(it->get_ref<const std::string&>());
  // Only the part after the first "&&" is judged: "cd src && ls -la" counts as exploration, while
  // "find . && make" is judged by "make" and does not.
  if (size_t amp = cmd.find("&&"); amp != std::string::npos) {
    cmd = base::TrimSpace(std::string_view(cmd).substr(amp + 2));
  }
  return cmd.starts_with("find ") || cmd.starts_with("ls ") || cmd.starts_with("tree ") ||
         cmd == "ls";
}

// Multi-line mode lets ^ and $ match at each line. Whitespace is required after the dot, so a line
// that starts with "3.5" is not a step.
const RE2& StepPattern() {
  static const RE2 re(R"((?m)^\s*(\d+)\.\s+(.+)$)");
  return re;
}
// Matches whole words only, so "Reader" names no tool. The captured text keeps the case it was
// written in, which is why tool names are compared with EqualFold.
const RE2& StepToolPattern() {
  static const RE2 re(R"((?i)\b(Read|Glob|Grep|Edit|Write|Bash|WebSearch|WebFetch|Agent)\b)");
  return re;
}
// The path needs a blank, quote, backtick or opening parenthesis before it, must start with a
// letter, digit or underscore, and must end in an extension. "Read src/a.cpp" gives src/a.cpp. A
// step without a match keeps an empty FilePath and is then matched by tool alone.
const RE2& StepFilePattern() {
  static const RE2 re(R"re([\s"'(`]([A-Za-z0-9_][A-Za-z0-9_./-]*\.\w{1,10})(?:[\s"')`]|$))re");
  return re;
}
const RE2& AgentTypePattern() {
  static const RE2 re(R"((?i)\b(Explore|Plan|Code|General)\b)");
  return re;
}

// A field added to the hints must be tested here too, or hints that carry only that field are
// dropped by HintsFromProtocol.
bool HintsCarryNothing(const protocol::Hints& h) {
  return h.spot_score == 0 && h.turn_count == 0 && h.consecutive_explore_only == 0 &&
         h.turns_since_last_step == 0 && h.tool_history.empty() &&
         h.decomposition_plan.empty() && h.completed_steps.empty() && !h.bash_for_exploration &&
         !h.explore_nudge_injected && !h.post_edit_nudge_injected &&
         !h.delegation_nudge_injected && !h.search_scoping_nudged && !h.web_citation_nudged;
}

// Stores the rejected guidance along with the reason, so the trace shows what was turned down. It
// leaves PlanningFired alone, and a null trace is allowed.
void RecordPlanningRejection(optimize::RequestTrace* trace, int64_t elapsed_ms,
                             std::string reason, std::string_view guidance) {
  if (trace == nullptr) return;
  trace->PlanningGuidanceMs = elapsed_ms;
  trace->PlanningError = std::move(reason);
  trace->PlanningGuidance = std::string(guidance);
}

}  // namespace

// --- DecompositionStep / DecompositionPlan -----------------------------------

bool DecompositionStep::IsAgentStep() const { return EqualFold(ToolName, "Agent"); }

// The first type word in the description decides, in any case, and is returned in its fixed
// spelling: "use an agent to plan the move" gives "Plan". Without such a word the answer is
// "Explore".
std::string DecompositionStep::AgentSubType() const {
  std::string word;
  if (!RE2::PartialMatch(Description, AgentTypePattern(), &word)) return "Explore";
  std::string lower = base::ToLower(word);
  if (lower == "code") return "Code";
  if (lower == "plan") return "Plan";
  if (lower == "general") return "General";
  return "Explore";
}

// These keys must match those read by FromJSON, because a plan is stored as this text and read
// back on a later turn.
void DecompositionStep::ToJSON(json::Writer& w) const {
  w.BeginObject()
      .Field("number", Number)
      .Field("tool_name", ToolName)
      .Field("description", Description)
      .Field("file_path", FilePath)
      .Field("completed", Completed)
      .EndObject();
}

base::Result<DecompositionStep> DecompositionStep::FromJSON(std::string_view text) {
  DecompositionStep v;
  json::RecordReader r("DecompositionStep", text, kDecodeErrors);
  r.Int("number", v.Number);
  r.Str("tool_name", v.ToolName);
  r.Str("description", v.Description);
  r.Str("file_path", v.FilePath);
  r.Bool("completed", v.Completed);
  return r.Done(std::move(v));
}

// Steps keep their plan order, and the arrow marks only the first open one, the same step NextStep
// returns. With step 1 of 3 done, the heading says 1/3, step 1 has the tick, step 2 the arrow and
// step 3 only spaces.
std::string DecompositionPlan::FormatProgress() const {
  if (Steps.empty()) return "";
  int64_t done = 0;
  std::string lines;
  bool next_marked = false;
  for (const DecompositionStep& s : Steps) {
    std::string desc = s.Description;
    // Lengths are in bytes: 60 bytes stay as they are, while 61 are cut near byte 57 to leave room
    // for the three dots.
    if (desc.size() > 60) desc = desc.substr(0, base::Utf8CutPoint(desc, 57)) + "...";
    if (!lines.empty()) lines += '\n';
    if (s.Completed) {
      ++done;
      lines += fmt::format("✓ Step {}: {}", s.Number, desc);
    } else if (!next_marked) {
      next_marked = true;
      lines += fmt::format("→ Step {}: {}", s.Number, desc);
    } else {
      lines += fmt::format("  Step {}: {}", s.Number, desc);
    }
  }
  return fmt::format("Plan progress ({}/{} steps done):\n{}", done, Steps.size(), lines);
}

// Ticks off at most one step per call, the first open one that fits, so two Read steps need two
// Read calls. Steps may be completed out of order. Returns false when nothing fits.
bool DecompositionPlan::MarkCompleted(std::string_view tool_name, std::string_view file_path) {
  for (DecompositionStep& s : Steps) {
    if (s.Completed || !EqualFold(s.ToolName, tool_name)) continue;
    // Paths are compared only when both are known. The step's path need only occur within the
    // call's path, so a step for src/a.cpp accepts /work/src/a.cpp.
    if (!s.FilePath.empty() && !file_path.empty() &&
        file_path.find(s.FilePath) == std::string_view::npos) {
      continue;
    }
    s.Completed = true;
    return true;
  }
  return false;
}

// The pointer refers into Steps and is valid only until that vector changes; null means that no
// step is open.
const DecompositionStep* DecompositionPlan::NextStep() const {
  for (const DecompositionStep& s : Steps) {
    if (!s.Completed) return &s;
  }
  return nullptr;
}

// Also true for a plan without steps.
bool DecompositionPlan::AllCompleted() const { return NextStep() == nullptr; }

void DecompositionPlan::ToJSON(json::Writer& w) const {
  w.BeginObject().Field("raw_text", RawText);
  json::List(w, "steps", Steps);
  w.EndObject();
}

std::string DecompositionPlan::ToJSON() const { return json::Encode(*this); }

base::Result<DecompositionPlan> DecompositionPlan::FromJSON(std::string_view text) {
  DecompositionPlan v;
  json::RecordReader r("DecompositionPlan", text, kDecodeErrors);
  r.Str("raw_text", v.RawText);
  r.List("steps", v.Steps);
  return r.Done(std::move(v));
}

// Returns null when the text has no numbered line, so a non-null plan from here has at least one
// step. Other lines are skipped but stay in RawText. Numbers are taken as written, with no check
// for gaps or duplicates.
std::shared_ptr<DecompositionPlan> ParseDecomposition(std::string_view text) {
  auto plan = std::make_shared<DecompositionPlan>();
  const RE2& re = StepPattern();
  const re2::StringPiece input(text.data(), text.size());
  re2::StringPiece groups[3];
  size_t pos = 0;
  while (pos <= text.size() && re.Match(input, pos, text.size(), RE2::UNANCHORED, groups, 3)) {
    DecompositionStep step;
    // A number too large for the field leaves it at its initial value; the step is still added.
    std::from_chars(groups[1].data(), groups[1].data() + groups[1].size(), step.Number);
    step.Description = base::TrimSpace(std::string_view(groups[2].data(), groups[2].size()));
    std::string tool;
    if (RE2::PartialMatch(step.Description, StepToolPattern(), &tool)) step.ToolName = tool;
    std::string file;
    if (RE2::PartialMatch(step.Description, StepFilePattern(), &file)) step.FilePath = file;
    plan->Steps.push_back(std::move(step));
    // The groups point into text, so subtracting its start gives the offset where the match ends.
    // In "1. Read a.cpp\n2. Edit a.cpp" the first match ends at 13, and the search for step 2
    // starts there.
    size_t end = static_cast<size_t>(groups[0].data() + groups[0].size() - text.data());
    pos = end > pos ? end : pos + 1;
  }
  if (plan->Steps.empty()) return nullptr;
  plan->RawText = std::string(text);
  return plan;
}

// --- OrchestrationHints ------------------------------------------------------

void OrchestrationHints::ToJSON(json::Writer& w) const {
  w.BeginObject();
  // The plan is a nested object here, unlike in protocol::Hints, where it is held as JSON text.
  if (Plan) {
    w.Key("decomposition_plan");
    Plan->ToJSON(w);
  }
  if (!CompletedSteps.empty()) json::IntList(w, "completed_steps", CompletedSteps);
  json::OmitEmpty(w, "consecutive_explore_only", ConsecutiveExploreOnly);
  json::OmitEmpty(w, "turn_count", TurnCount);
  json::OmitEmpty(w, "spot_score", SpotScore);
  json::OmitEmpty(w, "tool_history", ToolHistory);
  json::OmitEmpty(w, "bash_for_exploration", BashForExploration);
  json::OmitEmpty(w, "turns_since_last_step", TurnsSinceLastStep);
  json::OmitEmpty(w, "explore_nudge_injected", ExploreNudgeInjected);
  json::OmitEmpty(w, "post_edit_nudge_injected", PostEditNudgeInjected);
  json::OmitEmpty(w, "delegation_nudge_injected", DelegationNudgeInjected);
  json::OmitEmpty(w, "search_scoping_nudged", SearchScopingNudged);
  json::OmitEmpty(w, "web_citation_nudged", WebCitationNudged);
  w.EndObject();
}

std::string OrchestrationHints::ToJSON() const { return json::Encode(*this); }

base::Result<OrchestrationHints> OrchestrationHints::FromJSON(std::string_view text) {
  OrchestrationHints v;
  json::RecordReader r("OrchestrationHints", text, kDecodeErrors);
  // Read into an optional first, so that a missing plan leaves Plan null; other code tests that
  // pointer to see whether there is a plan.
  std::optional<DecompositionPlan> plan;
  r.Opt("decomposition_plan", plan);
  if (plan) v.Plan = std::make_shared<DecompositionPlan>(std::move(*plan));
  r.IntList("completed_steps", v.CompletedSteps);
  r.Int("consecutive_explore_only", v.ConsecutiveExploreOnly);
  r.Int("turn_count", v.TurnCount);
  r.Int("spot_score", v.SpotScore);
  r.StrList("tool_history", v.ToolHistory);
  r.Bool("bash_for_exploration", v.BashForExploration);
  r.Int("turns_since_last_step", v.TurnsSinceLastStep);
  r.Bool("explore_nudge_injected", v.ExploreNudgeInjected);
  r.Bool("post_edit_nudge_injected", v.PostEditNudgeInjected);
  r.Bool("delegation_nudge_injected", v.DelegationNudgeInjected);
  r.Bool("search_scoping_nudged", v.SearchScopingNudged);
  r.Bool("web_citation_nudged", v.WebCitationNudged);
  return r.Done(std::move(v));
}

// Null input and hints with nothing set both give null, so callers must handle a missing state.
std::shared_ptr<OrchestrationHints> HintsFromProtocol(const protocol::Hints* in) {
  if (in == nullptr || HintsCarryNothing(*in)) return nullptr;
  auto h = std::make_shared<OrchestrationHints>();
  h->SpotScore = in->spot_score;
  h->TurnCount = in->turn_count;
  h->ConsecutiveExploreOnly = in->consecutive_explore_only;
  h->ToolHistory = in->tool_history;
  h->CompletedSteps = in->completed_steps;
  h->BashForExploration = in->bash_for_exploration;
  h->TurnsSinceLastStep = in->turns_since_last_step;
  h->ExploreNudgeInjected = in->explore_nudge_injected;
  h->PostEditNudgeInjected = in->post_edit_nudge_injected;
  h->DelegationNudgeInjected = in->delegation_nudge_injected;
  h->SearchScopingNudged = in->search_scoping_nudged;
  h->WebCitationNudged = in->web_citation_nudged;
  if (in->decomposition_plan.empty()) return h;
  auto plan = DecompositionPlan::FromJSON(in->decomposition_plan);
  // A plan that cannot be decoded costs only the plan: the counters, flags and completed step
  // numbers already copied are still returned.
  if (!plan) {
    logx::Debugf("[engine] failed to deserialize decomposition plan from hints: {}",
                 plan.error().message());
    return h;
  }
  for (DecompositionStep& s : plan->Steps) {
    // The list only adds ticks; a step already completed in the plan's own JSON stays completed.
    // Matching is by number, so steps that share a number are all ticked.
    if (std::find(h->CompletedSteps.begin(), h->CompletedSteps.end(), s.Number) !=
        h->CompletedSteps.end()) {
      s.Completed = true;
    }
  }
  h->Plan = std::make_shared<DecompositionPlan>(std::move(*plan));
  return h;
}

void HintsToProtocol(const OrchestrationHints& h, protocol::Hints& out) {
  out.spot_score = h.SpotScore;
  out.turn_count = h.TurnCount;
  out.consecutive_explore_only = h.ConsecutiveExploreOnly;
  out.tool_history = h.ToolHistory;
  out.completed_steps = h.CompletedSteps;
  out.bash_for_exploration = h.BashForExploration;
  out.turns_since_last_step = h.TurnsSinceLastStep;
  out.explore_nudge_injected = h.ExploreNudgeInjected;
  out.post_edit_nudge_injected = h.PostEditNudgeInjected;
  out.delegation_nudge_injected = h.DelegationNudgeInjected;
  out.search_scoping_nudged = h.SearchScopingNudged;
  out.web_citation_nudged = h.WebCitationNudged;
  // Without a plan, the field in out keeps whatever it held before.
  if (h.Plan) out.decomposition_plan = h.Plan->ToJSON();
}

// A plan already in the hints wins over the carried one. Hints are created only when there is a
// plan to store, so the result is null if both arguments are null.
std::shared_ptr<OrchestrationHints> CarryDecompositionPlan(
    std::shared_ptr<OrchestrationHints> hints, std::shared_ptr<DecompositionPlan> plan) {
  if (!plan) return hints;
  if (!hints) hints = std::make_shared<OrchestrationHints>();
  if (!hints->Plan) hints->Plan = std::move(plan);
  return hints;
}

std::shared_ptr<OrchestrationHints> PostInferenceHintUpdate(
    const InferenceResult& result, std::shared_ptr<OrchestrationHints> hints) {
  // A reply without tool calls is not counted as a turn, and the hints come back unchanged,
  // possibly null.
  if (result.ToolCalls.empty()) return hints;
  auto out = hints ? std::make_shared<OrchestrationHints>(*hints)
                   : std::make_shared<OrchestrationHints>();
  ++out->TurnCount;
  bool acted = false;
  bool bash_exploring = false;
  bool step_done = false;
  for (const translate::OllamaToolCall& call : result.ToolCalls) {
    const std::string& name = call.function.name;
    out->ToolHistory.push_back(name);
    nlohmann::json args = ParseArgs(call.function.arguments);
    if (name == "Bash") {
      // A Bash call whose arguments do not parse is not seen as exploration, so it counts as
      // acting.
      if (IsBashExploration(args)) {
        bash_exploring = true;
      } else {
        acted = true;
      }
    } else if (name == "Edit" || name == "Write") {
      acted = true;
    }
    if (out->Plan) {
      std::string path = ArgString(args, "file_path");
      // Some calls name their file under "path". If neither key is present the path stays empty,
      // and the step is matched by tool name alone.
      if (path.empty()) path = ArgString(args, "path");
      if (out->Plan->MarkCompleted(name, path)) step_done = true;
    }
  }
  out->BashForExploration = bash_exploring;
  // One acting call is enough to reset the count: a turn with Read and Edit gives 0, while a turn
  // with only Read after two such turns gives 3.
  out->ConsecutiveExploreOnly = acted ? 0 : out->ConsecutiveExploreOnly + 1;
  // Without a plan no step can be done, so this count then grows by one every turn that has tool
  // calls.
  out->TurnsSinceLastStep = step_done ? 0 : out->TurnsSinceLastStep + 1;
  if (out->Plan) {
    // Rebuilt from the plan so that the list and the ticks agree. Without a plan the earlier list
    // is kept.
    out->CompletedSteps.clear();
    for (const DecompositionStep& s : out->Plan->Steps) {
      if (s.Completed) out->CompletedSteps.push_back(s.Number);
    }
  }
  return out;
}

// --- Planner guidance --------------------------------------------------------

std::string CheckGuidanceRelevance(std::string_view guidance, std::string_view user_text) {
  // Each pair holds a word to look for in the guidance and the word that must then occur in the
  // user's text. Entries must be lower case, as both texts are lowered. The two differ where the
  // user would put it more simply: guidance with "taskoutput" passes if the user wrote "task".
  static constexpr std::pair<std::string_view, std::string_view> kPairs[] = {
      {"kanban", "kanban"},   {"kestrow", "kestrow"},   {"todoist", "todoist"},
      {"linear", "linear"},   {"posthog", "posthog"},   {"agent tool", "agent"},
      {"taskoutput", "task"},
  };
  std::string g = base::ToLower(guidance);
  std::string u = base::ToLower(user_text);
  for (const auto& [in_guidance, in_user] : kPairs) {
    if (g.find(in_guidance) != std::string::npos && u.find(in_user) == std::string::npos) {
      // The first pair that fails, in table order, gives the reason; an empty string means the
      // guidance is acceptable.
      return fmt::format("mentions {} not in user request", base::Quote(in_guidance));
    }
  }
  return "";
}

// Returns whether the guidance was inserted and, if not, the reason. Empty guidance gives false
// with no reason and leaves the trace untouched. The request is changed only after both filters
// have passed.
std::pair<bool, std::string> InjectPlanningGuidance(
    translate::AnthropicRequest& request, std::string_view guidance,
    const std::vector<std::string>& spot_signals, std::string_view user_text,
    std::string_view planning_mode, std::string_view planning_model, int64_t elapsed_ms,
    optimize::RequestTrace* trace) {
  if (guidance.empty()) return {false, ""};
  auto has_signal = [&](std::string_view s) {
    return std::find(spot_signals.begin(), spot_signals.end(), s) != spot_signals.end();
  };
  // When the signals point to a web lookup, guidance that names no web tool is rejected, as it
  // would steer the model away from the search.
  if (has_signal("version_comparison") || has_signal("web_tool_requested")) {
    std::string g = base::ToLower(guidance);
    if (g.find("websearch") == std::string::npos && g.find("webfetch") == std::string::npos &&
        g.find("web search") == std::string::npos) {
      RecordPlanningRejection(trace, elapsed_ms, "web_conflict_filter", guidance);
      return {false, "web_conflict_filter"};
    }
  }
  if (std::string reason = CheckGuidanceRelevance(guidance, user_text); !reason.empty()) {
    std::string why = "relevance_filter: " + reason;
    RecordPlanningRejection(trace, elapsed_ms, why, guidance);
    return {false, why};
  }
  translate::AnthropicMessage msg{.role = "assistant", .content = TextContent(guidance)};
  request.messages = requesttool::InsertBeforeLastUser(request.messages, msg);
  // The trace is optional; PlanningFired is set only here, after the insertion. The recorded
  // length is in bytes.
  if (trace != nullptr) {
    trace->PlanningFired = true;
    trace->PlanningMode = std::string(planning_mode);
    trace->PlanningModel = std::string(planning_model);
    trace->PlanningGuidanceMs = elapsed_ms;
    trace->PlanningGuidanceLen = static_cast<int64_t>(guidance.size());
    trace->PlanningGuidance = std::string(guidance);
  }
  return {true, ""};
}

}  // namespace vornami::engine
