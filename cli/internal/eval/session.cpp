// Session replay: every captured turn of a recorded agent session played as
// one scripted scenario, judged only by the shape of the answer.
#include <chrono>
#include <filesystem>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <fmt/ostream.h>

#include "base/json.h"
#include "base/json_record.h"
#include "base/text.h"
#include "capture/capture.h"
#include "eval/internal/eval.h"
#include "eval/results.h"
#include "logx/logx.h"

namespace vornami::eval {

namespace json = base::json;
using base::Result;
using base::Status;

namespace {

constexpr std::string_view kSessionCategory = "session_replay";

// One content block as the replay reads it; other keys are ignored.
struct ReplayTextBlock {
  // Both members default to empty, so a block without one of the keys, such as a tool_use block
  // with no text, still decodes and is dropped later for its empty text.
  std::string type{};
  std::string text{};

  static Result<ReplayTextBlock> FromJSON(std::string_view text) {
    static constexpr json::RecordErrors kErrors{.object = "eval: decode {}",
                                                .field = "eval: decode {} field \"{}\"",
                                                .wrap_nested = true};
    ReplayTextBlock v;
    json::RecordReader f("content block", text, kErrors);
    f.Str("type", v.type);
    f.Str("text", v.text);
    return f.Done(std::move(v));
  }
};

// All or nothing: one element that does not decode, such as a number in the array, fails the whole
// call, and both callers turn that failure into empty text. replayTools differs in that it keeps
// what came before the bad element.
Result<std::vector<ReplayTextBlock>> decodeTextBlocks(const json::Raw& raw) {
  auto items = json::ScanArray(raw);
  if (!items) return std::unexpected(items.error());
  std::vector<ReplayTextBlock> out;
  out.reserve(items->size());
  for (const auto& item : *items) {
    auto b = json::FromRaw<ReplayTextBlock>(item);
    if (!b) return std::unexpected(b.error());
    out.push_back(std::move(*b));
  }
  return out;
}

// Accepts a JSON string or an array of text blocks. Whatever fits neither form gives an empty
// prompt instead of an error, so an odd system value does not cost the scenario.
std::string replaySystemPrompt(const json::Raw& system) {
  if (system.empty()) return {};
  // An empty string falls through to the block decoding, which rejects it, so the prompt is empty
  // on that path too.
  if (auto s = json::DecodeString(system.text()); s && !s->empty()) return std::move(*s);
  auto blocks = decodeTextBlocks(system);
  if (!blocks) return {};
  std::vector<std::string> texts;
  for (auto& b : *blocks) {
    // The type is not looked at here, unlike in extractMessageText: a text block "a" followed by a
    // block of type "other" with text "b" gives "a\nb".
    if (!b.text.empty()) texts.push_back(std::move(b.text));
  }
  return fmt::format("{}", fmt::join(texts, "\n"));
}

// The tools up to the first one that does not decode.
std::vector<translate::AnthropicTool> replayTools(const json::Raw& tools) {
  std::vector<translate::AnthropicTool> out;
  if (tools.empty()) return out;
  auto items = json::ScanArray(tools);
  // Tools that are no array leave the scenario without any, and the grader then does not expect a
  // tool call.
  if (!items) return out;
  for (const auto& item : *items) {
    auto t = json::FromRaw<translate::AnthropicTool>(item);
    if (!t) break;
    out.push_back(std::move(*t));
  }
  return out;
}

}  // namespace

// Gives a string as it is and joins the text blocks of an array with newlines. Tool calls, tool
// results, other JSON kinds and undecodable content give an empty string, which
// convertReplayScenario takes as a message to leave out.
std::string extractMessageText(const json::Raw& content) {
  if (content.IsString()) {
    auto s = json::DecodeString(content.text());
    return s ? std::move(*s) : std::string();
  }
  if (!content.IsArray()) return {};
  auto blocks = decodeTextBlocks(content);
  if (!blocks) return {};
  std::vector<std::string> texts;
  for (auto& b : *blocks) {
    // The comparison is exact, so "Text" does not count, and a tool_result block is left out even
    // if it carries a text key.
    if (b.type == "text" && !b.text.empty()) texts.push_back(std::move(b.text));
  }
  return fmt::format("{}", fmt::join(texts, "\n"));
}

// Grades by content size and the presence of tool calls alone; what the answer says, or which tool
// it calls, has no influence. The rules run in order and the first match wins, so each later rule
// relies on the earlier ones having failed.
ScenarioResult replayGrader(const OllamaChatResponse& reply, const Scenario& s) {
  // The size is in bytes, so 20 characters of three bytes each measure 60 and clear the limit of
  // 50.
  const size_t c = reply.message.content.size();
  const bool t = !reply.message.tool_calls.empty();
  ScenarioResult r;
  r.scenario_id = s.ID;
  r.category = s.Category;
  // Fills the result that already holds the scenario's id and category, then returns a copy of it.
  auto rule = [&](bool passed, double score, std::string details) {
    r.passed = passed;
    r.score = score;
    r.details = std::move(details);
    return r;
  };
  if (c == 0 && !t) return rule(false, 0, "No content and no tool calls");
  if (c < 50 && !t) return rule(false, 0.3, fmt::format("Content too short ({} chars), no tool calls", c));
  // By now an answer without a call has at least 50 bytes. It passes, but at 0.5 instead of 0.8,
  // because the scenario offered tools and none was used.
  if (!t && !s.Tools.empty()) {
    return rule(true, 0.5, fmt::format("Content ({} chars) but no tool calls (tools available)", c));
  }
  if (t && c < 50) return rule(true, 0.7, fmt::format("Tool calls present but minimal content ({} chars)", c));
  if (t && c >= 100) return rule(true, 1.0, fmt::format("Meaningful content ({} chars) and tool calls", c));
  // What is left is 50 to 99 bytes with a tool call, or 50 and more without one in a scenario that
  // has no tools.
  return rule(true, 0.8, fmt::format("Content ({} chars), tool_calls={}", c, t));
}

// Builds one scenario from a captured record. Only unreadable messages or a lack of text are
// errors; bad tools or a bad system prompt just come out shorter or empty. The record's own
// category is ignored, so the whole replay is scored under kSessionCategory.
Result<Scenario> convertReplayScenario(const std::string& id, const std::string& /*category*/,
                                       const std::string& name, const json::Raw& messages,
                                       const json::Raw& system, const json::Raw& tools) {
  auto parsed = capture::ParseMessages(messages);
  if (!parsed) return base::WrapFail("failed to parse messages", parsed.error());
  std::vector<Turn> turns;
  for (const auto& m : *parsed) {
    std::string text = extractMessageText(m.content);
    // A message of only tool calls or tool results is dropped, so the kept turns need not
    // alternate: user, assistant, tool result, assistant becomes user, assistant, assistant.
    if (text.empty()) continue;
    turns.push_back(Turn{.Role = m.role, .Content = std::move(text)});
  }
  if (turns.empty()) return base::Fail("no turns extracted");
  return Scenario{.ID = id,
                  .Category = std::string(kSessionCategory),
                  .Name = name,
                  .Turns = std::move(turns),
                  .Tools = replayTools(tools),
                  .SystemPrompt = replaySystemPrompt(system),
                  .Grader = replayGrader};
}

// Keeps the order of the records but may return fewer, even none, since a record that fails to
// convert is logged and passed over. The caller has to check for an empty list.
std::vector<Scenario> convertReplayScenarios(const std::vector<capture::ReplayScenario>& records) {
  std::vector<Scenario> out;
  out.reserve(records.size());
  for (const auto& rec : records) {
    auto s = convertReplayScenario(rec.id, rec.category, rec.name, rec.messages, rec.system, rec.tools);
    if (!s) {
      logx::Printf("  skipping {}: {}", rec.id, s.error().message());
      continue;
    }
    out.push_back(std::move(*s));
  }
  return out;
}

void printEvalResult(const EvalResult& result, bool verbose, std::ostream& out) {
  fmt::print(out, "\n=== Eval Results ===\n");
  fmt::print(out, "  Model:           {}\n", result.model);
  fmt::print(out, "  Duration:        {:.1f}s\n", static_cast<double>(result.duration_ms) / 1000);
  fmt::print(out, "\n  Category Scores:\n");
  // Scores are fractions from 0 to 1 and are scaled only for display, so 0.667 prints as 67%.
  for (const auto& [category, score] : result.categories) {
    fmt::print(out, "    {:<16} {:.0f}%\n", category, score * 100);
  }
  const EvalSummary& s = result.summary;
  fmt::print(out, "\n  Summary Scores:\n");
  fmt::print(out, "    Tool Call Rate:   {:.0f}%\n", s.tool_call_rate * 100);
  fmt::print(out, "    Tool Accuracy:    {:.0f}%\n", s.tool_accuracy * 100);
  fmt::print(out, "    Format Validity:  {:.0f}%\n", s.format_validity * 100);
  fmt::print(out, "    Code Quality:     {:.0f}%\n", s.code_quality * 100);
  fmt::print(out, "    Restraint:        {:.0f}%\n", s.restraint * 100);
  fmt::print(out, "    ─────────────────────\n");
  fmt::print(out, "    Overall Score:    {:.0f}%\n", s.overall_score * 100);
  fmt::print(out, "\n  Progress Metrics:\n");
  fmt::print(out, "    Turns to First Write: {}\n", s.turns_to_first_write);
  fmt::print(out, "    Duplicate Tool Rate:  {:.0f}%\n", s.duplicate_tool_rate * 100);
  // Not a fraction like its neighbours but bytes per turn, hence no factor of 100.
  fmt::print(out, "    Payload Growth:       {:.0f} bytes/turn\n", s.payload_growth_slope);
  fmt::print(out, "    Completion Quality:   {:.0f}%\n", s.completion_quality * 100);
  if (!verbose) return;
  fmt::print(out, "\n  Per-Scenario Details:\n");
  for (const auto& r : result.scenarios) {
    fmt::print(out, "    [{}] {:<30} {:.0f}% — {}\n", r.passed ? "PASS" : "FAIL", r.scenario_id,
               r.score * 100, r.details);
    if (!r.tools_called.empty()) {
      fmt::print(out, "           tools: {}\n", base::FormatList(r.tools_called));
    }
    fmt::print(out, "           duration: {}ms\n", r.duration_ms);
  }
}

Status runSessionEval(const base::Context& ctx, Engine& engine, const std::filesystem::path& path,
                      bool verbose, std::ostream& out) {
  // Like a basics run: no call without a time-out.
  if (engine.Timeout.count() == 0) engine.Timeout = kDefaultCallTimeout;
  // The capture's own error already reads "failed to load session: ...".
  auto records = capture::LoadSessionScenarios(path);
  if (!records) return std::unexpected(records.error());
  logx::Printf("Loaded {} scenarios from session {}", records->size(), path.string());

  const std::vector<Scenario> scenarios = convertReplayScenarios(*records);
  // Checked before the first model call, so a session with nothing to replay neither saves a
  // result nor prints one.
  if (scenarios.empty()) return base::Fail("no valid scenarios found in session");

  // Started after loading and converting, so the duration covers the model runs and the scoring
  // only.
  const auto start = std::chrono::steady_clock::now();
  EvalResult result;
  result.model = engine.Model;
  result.scenarios.reserve(scenarios.size());
  const size_t n = scenarios.size();
  for (size_t i = 0; i < n; ++i) {
    const Scenario& s = scenarios[i];
    logx::Printf("[{}/{}] {}: {}", i + 1, n, s.Category, s.Name);
    // This returns a plain result and not a Result, so the loop has no early exit: a scenario that
    // goes badly still adds its entry, and the entries stay in scenario order.
    ScenarioResult r = engine.RunScenario(ctx, s);
    logx::Printf("  {} ({:.0f}%) — {}", r.passed ? "PASS" : "FAIL", r.score * 100, r.details);
    // The move has to follow the log line above, which still reads the result.
    result.scenarios.push_back(std::move(r));
  }
  // The category scores come first because the summary is computed from them as well as from the
  // scenarios.
  result.categories = ComputeCategoryScores(result.scenarios);
  result.summary = ComputeSummary(result.scenarios, result.categories);
  result.evaluated_at = now();
  result.duration_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::steady_clock::now() - start)
                           .count();

  // Saving precedes printing, so when it fails the caller gets the error and nothing has been
  // written to the output.
  if (auto st = SaveResult(result); !st) return base::WrapFail("failed to save results", st.error());
  printEvalResult(result, verbose, out);
  auto saved = ResultPath();
  fmt::print(out, "\nResults saved to {}\n", saved ? saved->string() : std::string());
  return {};
}

}  // namespace vornami::eval
