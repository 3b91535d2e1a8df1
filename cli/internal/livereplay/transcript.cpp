// Transcript records, their files and the text document a person reads.
#include "livereplay/transcript.h"

#include <algorithm>
#include <filesystem>
#include <set>
#include <system_error>

#include "base/files.h"
#include "base/json_record.h"
#include "base/text.h"
#include "livereplay/env.h"
#include "optimize/profiles.h"

namespace vornami::livereplay {

namespace {

// Turns a graded run into a lasting record. BuildEvalTranscript copies the run, its checks and the
// model's profile into a Transcript, WriteEvalTranscript stores that as JSON with a readable text
// copy beside it, and formatDocTranscript lays out the text. Producer runs skip the record and are
// written straight to a text file. The ToJSON methods fix the key names and their order, and
// PruneEvalTranscriptRuns limits how many run folders are kept.
template <class T>
void optionalRecord(json::Writer& w, std::string_view key, const std::optional<T>& v) {
  if (!v) return;
  w.Key(key);
  v->ToJSON(w);
}

}  // namespace

void TranscriptIdentity::ToJSON(json::Writer& w) const {
  w.BeginObject();
  w.Field("vornami_git_sha", VornamiGitSHA);
  w.Field("ollama_model_tag", OllamaModelTag);
  // The version is left out while empty, and BuildEvalTranscript does not fill it. The commit hash
  // is written even when empty.
  json::OmitEmpty(w, "ollama_version", OllamaVersion);
  w.EndObject();
}

void TranscriptCfg::ToJSON(json::Writer& w) const {
  w.BeginObject();
  w.Field("model", Model);
  w.Field("profile_name", ProfileName);
  w.Field("max_context_tokens", MaxContextTokens);
  w.Field("ollama_context_window", OllamaContextWindow);
  w.Field("aggressive_mode", AggressiveMode);
  w.Field("omit_tools_field", OmitToolsField);
  w.Field("supports_thinking", SupportsThinking);
  w.Field("scenario_class", ScenarioClass);
  json::OmitAbsent(w, "temperature", Temperature);
  json::OmitAbsent(w, "top_p", TopP);
  json::OmitAbsent(w, "top_k", TopK);
  json::OmitAbsent(w, "repeat_penalty", RepeatPenalty);
  json::OmitEmpty(w, "num_predict", NumPredict);
  // The key differs from the field's name, and Transcript::ToJSON writes its own flag under
  // preprocess_v2_enabled. Programs that read the files depend on the keys, so renaming a field
  // must leave them alone.
  json::OmitEmpty(w, "preprocess_v2", PlanningEnabled);
  w.EndObject();
}

void TranscriptInput::ToJSON(json::Writer& w) const {
  w.BeginObject();
  w.Field("system_prompt_hash", SystemPromptHash);
  w.Field("system_prompt_size", SystemPromptSize);
  w.Field("tool_count", ToolCount);
  w.Field("frozen_dir", FrozenDir);
  w.Field("prompt_text", PromptText);
  w.EndObject();
}

void SuitePosition::ToJSON(json::Writer& w) const {
  w.BeginObject();
  w.Field("suite_run_id", SuiteRunID);
  w.Field("scenario_index", ScenarioIndex);
  json::OmitEmpty(w, "previous_scenario", PreviousScenario);
  w.EndObject();
}

void Transcript::ToJSON(json::Writer& w) const {
  w.BeginObject();
  w.Field("schema_version", SchemaVersion);
  w.Field("scenario", Scenario);
  w.Field("timestamp", Timestamp);
  // A key must be followed directly by its value, so a nested record is written right after its
  // Key call.
  w.Key("identity");
  Identity.ToJSON(w);
  w.Key("config");
  Config.ToJSON(w);
  w.Key("input");
  Input.ToJSON(w);
  json::StrList(w, "available_tools", AvailableTools);
  json::List(w, "turns", Turns);
  w.Field("final_text", FinalText);
  w.Field("total_turns", TotalTurns);
  w.Field("input_tokens", InputTokens);
  w.Field("output_tokens", OutputTokens);
  w.Field("elapsed_ms", ElapsedMs);
  json::List(w, "checks", Checks);
  w.Field("mechanical_pass", MechanicalPass);
  w.Field("overall_pass", OverallPass);
  json::OmitEmpty(w, "failure_tags", FailureTags);
  // A missing trace leaves out the key altogether instead of writing null.
  optionalRecord(w, "optimization_trace", OptimizationTrace);
  optionalRecord(w, "first_turn_trace", FirstTurnTrace);
  json::OmitEmptyList(w, "turn_traces", TurnTraces);
  w.Field("preprocess_v2_enabled", PlanningEnabled);
  json::OmitEmpty(w, "claude_md_reminder_survived", ClaudeMdReminderSurvived);
  optionalRecord(w, "environment", Environment);
  json::OmitEmptyList(w, "turn_env_snapshots", TurnEnvSnapshots);
  json::OmitEmptyList(w, "turn_perfs", TurnPerfs);
  json::OmitEmptyList(w, "turn_request_shapes", TurnShapes);
  optionalRecord(w, "suite_position", SuitePosition);
  json::OmitEmpty(w, "failure_category", FailureCategory);
  w.EndObject();
}

std::string Transcript::ToJSON() const { return json::Encode(*this); }

Transcript BuildEvalTranscript(const RunResult& result, const std::vector<CheckResult>& checks,
                               std::string_view model, bool passed, const Scenario& scenario,
                               base::ProcessRunner& runner) {
  Transcript t;
  // A failed or slow git call, say outside a repository, leaves the hash empty and does not stop
  // the transcript.
  if (auto sha = base::RunOutput(runner, base::Context::Background(), {"git", "rev-parse", "HEAD"},
                                 std::chrono::seconds(5))) {
    // git ends its output with a newline, which would otherwise end up in the hash.
    t.Identity.VornamiGitSHA = base::TrimSpace(*sha);
  }
  t.Identity.OllamaModelTag = std::string(model);

  t.Config.Model = std::string(model);
  t.Config.ScenarioClass = scenario.Class;
  // The catch-all row stands for a model the table does not know.
  const optimize::ModelProfile p = optimize::LookupProfile(model);
  // For the catch-all row the profile fields keep their defaults, so the record does not present
  // general settings as belonging to this model.
  if (p.NamePattern != "*") {
    t.Config.ProfileName = p.NamePattern;
    t.Config.MaxContextTokens = p.MaxContextTokens;
    t.Config.OllamaContextWindow = p.OllamaContextWindow;
    t.Config.OmitToolsField = p.OmitToolsField;
    t.Config.SupportsThinking = p.SupportsThinking;
    t.Config.Temperature = p.Temperature;
    t.Config.TopP = p.TopP;
    t.Config.TopK = p.TopK;
    t.Config.RepeatPenalty = p.RepeatPenalty;
    t.Config.NumPredict = p.NumPredict;
  }
  // The moment the transcript is built, which is after the run has ended.
  t.Timestamp = base::FormatRFC3339(std::chrono::system_clock::now(), true);

  // The set filters repeats while the vector keeps the order of first failure: tags x, y, x give
  // x, y. Tags on passed checks are ignored.
  std::set<std::string> seen;
  for (const auto& c : checks) {
    if (!c.Passed && !c.FailureTag.empty() && seen.insert(c.FailureTag).second) t.FailureTags.push_back(c.FailureTag);
  }
  // Judged on the first trace; without one the answer is false.
  t.ClaudeMdReminderSurvived = result.FirstTrace && result.FirstTrace->SystemRemindersKept > 0;

  t.Scenario = result.Scenario;
  t.FinalText = result.FinalText;
  t.TotalTurns = result.TotalTurns;
  t.InputTokens = result.InputTokens;
  t.OutputTokens = result.OutputTokens;
  t.AvailableTools = result.AvailableTools;
  t.Turns = result.Turns;
  t.OptimizationTrace = result.LastTrace;
  t.FirstTurnTrace = result.FirstTrace;
  t.TurnTraces = result.AllTraces;
  t.PlanningEnabled = result.PlanningEnabled;
  t.Environment = result.EnvSnapshot;
  t.TurnEnvSnapshots = result.TurnEnvSnapshots;
  t.TurnPerfs = result.TurnPerfs;
  t.TurnShapes = result.TurnShapes;
  // count() drops the unit, so Elapsed has to be in milliseconds for elapsed_ms to be right.
  t.ElapsedMs = result.Elapsed.count();
  t.Input.ToolCount = static_cast<int64_t>(result.AvailableTools.size());
  t.Input.FrozenDir = scenario.FrozenDir;
  // Takes the inline prompt, so a scenario with a prompt file must have its text filled in before
  // this call.
  t.Input.PromptText = scenario.Prompt;
  t.Checks = checks;
  // Both flags get the same verdict. The file name uses OverallPass and the text's closing line
  // uses MechanicalPass, so a caller that changes one must change the other or the two will
  // disagree.
  t.MechanicalPass = passed;
  t.OverallPass = passed;
  return t;
}

// ---- files --------------------------------------------------------------------

char sanitizeTranscriptName(char c) {
  // Covers both path separators, the colon found in model tags and producer names, and the space.
  switch (c) {
    case ' ':
    case '/':
    case ':':
    case '\\':
    case '\0':  // would end the path at the system call
      return '-';
    default:
      return c;
  }
}

// Replaces character by character, so the length stays the same, but different names can meet: "a
// b" and "a/b" both become "a-b".
std::string sanitizeTranscriptLabel(std::string_view name) {
  std::string out(name);
  for (auto& c : out) c = sanitizeTranscriptName(c);
  return out;
}

namespace {

std::string_view verdictWord(bool passed) { return passed ? "PASS" : "FAIL"; }

}  // namespace

// Returns the path of the JSON file, for example worker__from_file__r2__production__PASS.json. The
// verdict is part of the name, so a passing and a failing run of the same repeat do not share a
// file.
base::Result<std::string> WriteEvalTranscript(const std::string& runDir, std::string_view role,
                                              std::string_view profile, int repeat, const Transcript& t) {
  if (auto st = base::EnsureDir(runDir, 0700); !st) return base::Fail(st.error());
  // Role and profile are sanitized too: every part must stay inside one
  // file name in the run folder.
  const std::string baseName = fmt::format("{}__{}__r{}__{}__{}", sanitizeTranscriptLabel(role),
                                           sanitizeTranscriptLabel(t.Scenario), repeat,
                                           sanitizeTranscriptLabel(profile), verdictWord(t.OverallPass));
  const std::filesystem::path dir(runDir);
  const std::filesystem::path jsonPath = dir / (baseName + ".json");
  // The JSON file is the one that counts: failing to write it is an error, while a failed text
  // copy is ignored. That is why it is written first.
  if (auto st = base::WriteFileAtomic(jsonPath, json::Indent(t.ToJSON()) + "\n", 0600); !st) {
    return base::Fail(st.error());
  }
  (void)base::WriteFileAtomic(dir / (baseName + ".txt"), formatDocTranscript(t), 0600);
  return jsonPath.string();
}

base::Result<std::string> WriteEvalProducerTranscript(const std::string& runDir, std::string_view role, int repeat,
                                                      std::string_view model, std::string_view output,
                                                      std::chrono::milliseconds elapsed,
                                                      const std::vector<CheckResult>& checks, bool passed,
                                                      const ProducerScenario& producer) {
  if (auto st = base::EnsureDir(runDir, 0700); !st) return base::Fail(st.error());
  // The text shows the label as it is, and just the file name gets the cleaned form:
  // produce:planner_prefill:demo becomes produce-planner_prefill-demo.
  const std::string label = producer.EvalName();
  const std::string name = fmt::format("{}__{}__r{}__producer__{}.txt", sanitizeTranscriptLabel(role),
                                       sanitizeTranscriptLabel(label), repeat, verdictWord(passed));
  std::string text = "# Producer Transcript\n";
  text += fmt::format("scenario:  {}\n", label);
  text += fmt::format("role:      {}\n", role);
  text += fmt::format("model:     {}\n", model);
  // Converted before dividing, since integer division would lose the fraction: 1550 ms is written
  // as 1.55s.
  text += fmt::format("elapsed:   {:.2f}s\n", static_cast<double>(elapsed.count()) / 1000.0);
  text += fmt::format("result:    {}\n\n", verdictWord(passed));
  text += "## Prompt\n";
  text += producer.Prompt;
  text += "\n\n## Output\n";
  text += output;
  text += "\n\n## Checks\n";
  for (const auto& c : checks) text += fmt::format("[{}] {} — {}\n", verdictWord(c.Passed), c.Name, c.Detail);
  const auto path = std::filesystem::path(runDir) / name;
  // No JSON file stands beside this one, so a failed write is reported.
  if (auto st = base::WriteFileAtomic(path, text, 0600); !st) return base::Fail(st.error());
  return path.string();
}

// Deletes the run folders whose names sort first until keep are left. A keep of zero or less turns
// pruning off; it does not empty the folder.
void PruneEvalTranscriptRuns(const std::string& root, int keep) {
  if (keep <= 0) return;
  std::error_code ec;
  std::filesystem::directory_iterator it(root, ec);
  if (ec) return;
  std::vector<std::string> names;
  for (const auto& e : it) {
    std::error_code tec;
    // is_directory follows links, so links are excluded by a test of their own. Plain files in the
    // root are neither counted nor removed.
    if (e.is_directory(tec) && !e.is_symlink(tec)) names.push_back(e.path().filename().string());
  }
  if (names.size() <= static_cast<size_t>(keep)) return;
  // Sorting by name puts the oldest first as long as folder names begin with a sortable time; the
  // real file times are not looked at.
  std::sort(names.begin(), names.end());
  // Five folders with keep 2 remove indexes 0, 1 and 2. Adding keep to i also avoids an unsigned
  // subtraction.
  for (size_t i = 0; i + static_cast<size_t>(keep) < names.size(); ++i) {
    // An error on one folder is dropped, so the remaining ones are still tried.
    std::error_code rec;
    std::filesystem::remove_all(std::filesystem::path(root) / names[i], rec);
  }
}

// ---- the text document --------------------------------------------------------

std::string_view cutUTF8(std::string_view s, size_t n) {
  if (s.size() <= n) return s;
  // s[end] is the first byte to be dropped, and it exists because shorter texts returned above.
  // Cutting "aé" at 2 bytes lands inside the é, steps back to its first byte and leaves "a". The
  // limit counts bytes, so the result can be a little shorter than n.
  size_t end = n;
  // Step back over continuation bytes to the start of the cut character.
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
  return s.substr(0, end);
}

namespace {

// The parentheses matter: with braces the string would hold two characters, the one with code 60
// and '='.
const std::string kRule(60, '=');

// Empty text still yields one line with the bare prefix, and text ending in a newline yields such
// a line at the end.
void appendPrefixedLines(std::string& out, std::string_view prefix, std::string_view text) {
  size_t pos = 0;
  while (true) {
    const size_t nl = text.find('\n', pos);
    out += prefix;
    out += text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    out += '\n';
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
}

void appendOptimization(std::string& out, const optimize::RequestTrace& tr) {
  out += "── Optimization ──\n";
  out += fmt::format("  Profile:    {}\n", tr.ProfileName);
  out += fmt::format("  Path:       {}\n", tr.Path);
  out += fmt::format("  Pressure:   {}\n", tr.PressureTier);
  out += fmt::format("  Tools:      {} → {} (stripped {})\n", tr.ToolCountBefore, tr.ToolCountAfter, tr.ToolsStripped);
  out += fmt::format("  System:     {} → {} bytes\n", tr.SystemBytesBefore, tr.SystemBytesFinal);
  // Multiplied before dividing, because whole numbers would give 0 otherwise: 250 saved of 1000 is
  // 25%. An empty request has no size to divide by.
  const int64_t pct = tr.TotalBytesBefore == 0 ? 0 : tr.TotalBytesSaved * 100 / tr.TotalBytesBefore;
  out += fmt::format("  Total:      {} → {} bytes (saved {}, {}%)\n", tr.TotalBytesBefore, tr.TotalBytesAfter,
                     tr.TotalBytesSaved, pct);
  // Shown just when a reminder was seen at all. One kept reminder is enough for "kept", even if
  // others were stripped.
  if (tr.SystemRemindersKept >= 1 || tr.SystemRemindersStripped > 0) {
    out += fmt::format("  claude_md_reminder: {}\n", tr.SystemRemindersKept >= 1 ? "kept" : "stripped");
  }
  out += "\n";
}

// Totals come from the turns' counters and the lines per type from the summaries. The map prints
// the types sorted by name.
void appendRetries(std::string& out, const Transcript& t) {
  int64_t retries = 0, turns = 0, ms = 0;
  std::map<std::string, std::pair<int64_t, int64_t>> byType;  // attempts, recovered
  int64_t thinking = 0, thinkingRecovered = 0;
  for (const auto& p : t.TurnPerfs) {
    retries += p.RetryCount;
    if (p.RetryCount > 0) ++turns;
    ms += p.RetryDurationMs;
    for (const auto& s : p.RetrySummaries) {
      auto& e = byType[s.Type];
      ++e.first;
      if (s.Recovered) ++e.second;
      if (s.ThinkingTokens > 0) {
        ++thinking;
        if (s.Recovered) ++thinkingRecovered;
      }
    }
  }
  // Runs without retries get no section at all, heading included.
  if (retries <= 0) return;
  out += "── Retries ──\n";
  out += fmt::format("  Total:      {} retries across {} turns ({}ms wall time)\n", retries, turns, ms);
  // Whole percent, cut off: 200 ms of 5000 ms gives 4%. The guard prevents a division by zero for
  // a run without elapsed time.
  if (t.ElapsedMs > 0) out += fmt::format("  Overhead:   {}% of scenario wall time\n", ms * 100 / t.ElapsedMs);
  for (const auto& [type, e] : byType) {
    out += fmt::format("  {:<30} {} attempts, {} recovered\n", type + ":", e.first, e.second);
  }
  if (thinking > 0) {
    out += fmt::format("  Thinking predictor: {}/{} retries with thinking>0 recovered ({:.0f}%)\n", thinkingRecovered,
                       thinking, static_cast<double>(thinkingRecovered) * 100.0 / static_cast<double>(thinking));
  }
  out += "\n";
}

// Lists kept per turn may be shorter than the list of turns, so a missing entry is a null pointer.
// The pointer leads into the vector and holds as long as that is not changed.
template <class T>
const T* elementAt(const std::vector<T>& v, size_t j) {
  return j < v.size() ? &v[j] : nullptr;
}

// j must be a valid index into Turns. The metric lists are matched by position, not by turn
// number.
void appendTurn(std::string& out, const Transcript& t, size_t j) {
  const TurnRecord& rec = t.Turns[j];
  out += fmt::format("── Turn {} ──\n", rec.Turn);
  const auto* env = elementAt(t.TurnEnvSnapshots, j);
  const auto* perf = elementAt(t.TurnPerfs, j);
  const auto* shape = elementAt(t.TurnShapes, j);
  if (env != nullptr || perf != nullptr || shape != nullptr) out += FormatTurnMetricsForTranscript(env, perf, shape);
  // A turn can lack a result; its tool calls are still listed below.
  if (rec.Result) {
    const TurnResult& r = *rec.Result;
    if (!r.ThinkingText.empty()) {
      out += "\n<thinking>\n";
      // Thinking and tool output are cut at 2000 bytes, while the response and the tool input are
      // printed in full. The marker goes by the uncut size, so text of exactly 2000 bytes gets
      // none.
      out += cutUTF8(r.ThinkingText, 2000);
      if (r.ThinkingText.size() > 2000) out += "\n... (truncated)";
      out += "\n</thinking>\n";
    }
    if (!r.ResponseText.empty()) {
      out += "\n";
      out += r.ResponseText;
      out += "\n";
    }
    out += fmt::format("\nStop reason: {}\n", r.StopReason);
    out += fmt::format("Tokens: {} in / {} out\n", r.InputTokens, r.OutputTokens);
  }
  for (const auto& tc : rec.ToolCalls) {
    out += fmt::format("\n  [tool_use] {}\n", tc.Name);
    appendPrefixedLines(out, "    > ", tc.Input);
    appendPrefixedLines(out, "    < ", cutUTF8(tc.Output, 2000));
    if (tc.Output.size() > 2000) out += "    ... (truncated)\n";
  }
  out += "\n";
}

}  // namespace

std::string formatDocTranscript(const Transcript& t) {
  std::string out;
  out += kRule + "\n";
  out += fmt::format("  {}\n", t.Scenario);
  out += kRule + "\n";
  out += fmt::format("Description: {}\n", t.Config.ScenarioClass);
  out += fmt::format("Model:       {}\n", t.Config.Model);
  out += fmt::format("Timestamp:   {}\n", t.Timestamp);
  out += "\n";

  // The suite position and failure category are printed as part of this block, so without an
  // environment snapshot they appear in the JSON but not here.
  if (t.Environment) {
    out += FormatEnvForTranscript(&*t.Environment);
    if (t.SuitePosition) {
      out += fmt::format("  Suite:     run={} position={} prev={}\n", t.SuitePosition->SuiteRunID,
                         t.SuitePosition->ScenarioIndex, t.SuitePosition->PreviousScenario);
    }
    if (!t.FailureCategory.empty()) out += fmt::format("  Failure:   {}\n", t.FailureCategory);
    out += "\n";
  }

  if (t.OptimizationTrace) appendOptimization(out, *t.OptimizationTrace);

  // The first turn's trace is preferred and the last one stands in for it. With neither, the
  // formatter is given a null pointer.
  const optimize::RequestTrace* planningTrace =
      t.FirstTurnTrace ? &*t.FirstTurnTrace : (t.OptimizationTrace ? &*t.OptimizationTrace : nullptr);
  out += FormatPlanningForTranscript(t.PlanningEnabled, planningTrace);
  out += "\n";

  appendRetries(out, t);

  out += "── Prompt ──\n";
  out += cutUTF8(t.Input.PromptText, 500);
  if (t.Input.PromptText.size() > 500) out += "\n... (truncated)";
  out += "\n\n";

  for (size_t j = 0; j < t.Turns.size(); ++j) appendTurn(out, t, j);

  out += "=== Summary ===\n";
  out += fmt::format("Scenario:      {}\n", t.Scenario);
  out += fmt::format("Total turns:   {}\n", t.TotalTurns);
  out += fmt::format("Input tokens:  {}\n", t.InputTokens);
  out += fmt::format("Output tokens: {}\n", t.OutputTokens);
  // Integer division cuts off the fraction, so 1999 ms reads 1s; the exact value is in the JSON
  // file.
  out += fmt::format("Elapsed:       {}s\n", t.ElapsedMs / 1000);
  out += fmt::format("Git SHA:       {}\n", t.Identity.VornamiGitSHA);
  out += fmt::format("Ollama:        {} {}\n", t.Identity.OllamaModelTag, t.Identity.OllamaVersion);
  out += "\n";

  out += "--- Check Results ---\n";
  for (const auto& c : t.Checks) {
    const std::string tag = c.FailureTag.empty() ? "" : fmt::format(" [{}]", c.FailureTag);
    out += fmt::format("{} {} ({}){}: {}\n", verdictWord(c.Passed), c.Name, c.Severity, tag, c.Detail);
  }
  out += "\n";

  if (t.MechanicalPass) {
    out += "--- RESULT: PASS ---\n";
  } else {
    out += "--- RESULT: FAIL ---\n";
    if (!t.FailureTags.empty()) {
      std::string joined;
      // The separator goes in front of each tag but the first, which is recognised by the still
      // empty string.
      for (const auto& tag : t.FailureTags) joined += (joined.empty() ? "" : ", ") + tag;
      out += fmt::format("Failure tags: {}\n", joined);
    }
  }
  return out;
}

}  // namespace vornami::livereplay
