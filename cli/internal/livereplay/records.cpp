/*
 * Turns the records of a replay run into JSON and derives a few text and name views from a
 * finished run. Each record writes itself as one object into a writer the caller passes, so a turn
 * nests its result, and a timing its retries, in a single pass; the overloads that return a string
 * start a fresh writer for a top-level record. Keys come out in the order of the calls, which the
 * tests compare as whole strings. The views at the end walk turns and calls in stored order and
 * leave the run unchanged.
 */
#include "livereplay/records.h"

#include "base/json_record.h"
#include "base/text.h"
#include "websearch/tools.h"

namespace vornami::livereplay {

void CheckResult::ToJSON(json::Writer& w) const {
  w.BeginObject();
  w.Field("name", Name);
  w.Field("passed", Passed);
  w.Field("severity", Severity);
  json::OmitEmpty(w, "failure_tag", FailureTag);
  w.Field("detail", Detail);
  w.EndObject();
}

std::string CheckResult::ToJSON() const {
  json::Writer w;
  ToJSON(w);
  return w.Take();
}

void ToolCall::ToJSON(json::Writer& w) const {
  w.BeginObject();
  w.Field("ID", ID);
  w.Field("Name", Name);
  w.Key("Input");
  // Three outcomes: no input gives null, valid JSON such as {"file_path":"a.go"} is embedded as an
  // object, and a cut-off {"pattern": becomes an escaped string.
  if (Input.empty()) {
    w.Null();
  } else if (auto raw = json::Raw::Parse(Input)) {
    w.RawValue(*raw);
  } else {
    // A model's cut-off arguments must not break the whole transcript.
    w.String(Input);
  }
  w.EndObject();
}

void TurnResult::ToJSON(json::Writer& w) const {
  w.BeginObject();
  w.Field("ThinkingText", ThinkingText);
  w.Field("ResponseText", ResponseText);
  w.Key("ToolCalls");
  // An empty list is written as null here and the key stays, while TurnRecord drops its own empty
  // tool_calls.
  if (ToolCalls.empty()) {
    w.Null();
  } else {
    w.BeginArray();
    for (const auto& c : ToolCalls) c.ToJSON(w);
    w.EndArray();
  }
  w.Field("StopReason", StopReason);
  w.Field("InputTokens", InputTokens);
  w.Field("OutputTokens", OutputTokens);
  // The key is present even when no visible text arrived; the literal stands for an unset time.
  w.Field("FirstTokenTime", FirstTokenTime ? base::FormatRFC3339Nano(*FirstTokenTime)
                                           : std::string("0001-01-01T00:00:00Z"));
  w.EndObject();
}

void ToolCallRecord::ToJSON(json::Writer& w) const {
  w.BeginObject();
  w.Field("id", ID);
  w.Field("name", Name);
  // Written as a JSON string even when it holds an object, so {} appears as "{}"; ToolCall embeds
  // the same text as raw JSON.
  w.Field("input", Input);
  w.Field("output", Output);
  w.EndObject();
}

void TurnRecord::ToJSON(json::Writer& w) const {
  w.BeginObject();
  w.Field("turn", Turn);
  w.Key("result");
  // A missing result still gets its key, so a reader can tell null from a result with empty
  // fields.
  if (Result) {
    Result->ToJSON(w);
  } else {
    w.Null();
  }
  if (!ToolCalls.empty()) {
    w.Key("tool_calls").BeginArray();
    for (const auto& c : ToolCalls) c.ToJSON(w);
    w.EndArray();
  }
  json::OmitEmpty(w, "thinking_text", ThinkingText);
  json::OmitEmpty(w, "thinking_tokens", ThinkingTokens);
  w.EndObject();
}

std::string TurnRecord::ToJSON() const {
  json::Writer w;
  ToJSON(w);
  return w.Take();
}

// Counts bytes, not characters: seven bytes give 7 / 4 = 1, and four characters of three bytes
// each give 12 / 4 = 3.
int64_t ThinkingTokensOf(std::string_view thinking) { return static_cast<int64_t>(thinking.size() / 4); }

void RetrySummary::ToJSON(json::Writer& w) const {
  w.BeginObject();
  w.Field("type", Type);
  w.Field("attempt", Attempt);
  json::OmitEmpty(w, "duration_ms", DurationMs);
  json::OmitEmpty(w, "temp_applied", TempApplied);
  json::OmitEmpty(w, "pp_applied", PPApplied);
  json::OmitEmpty(w, "input_tokens", InputTokens);
  json::OmitEmpty(w, "thinking_tokens", ThinkingTokens);
  json::OmitEmpty(w, "text_tokens", TextTokens);
  w.Field("recovered", Recovered);
  w.EndObject();
}

void TurnPerf::ToJSON(json::Writer& w) const {
  w.BeginObject();
  w.Field("turn", Turn);
  w.Field("request_start_ms", RequestStartMs);
  // Written even at 0, unlike the retry fields below, so the basic timing keys are present for
  // every turn.
  w.Field("first_token_ms", FirstTokenMs);
  w.Field("final_token_ms", FinalTokenMs);
  w.Field("wall_time_ms", WallTimeMs);
  w.Field("ttft_ms", TTFTMs);
  w.Field("prompt_tokens", PromptTokens);
  w.Field("output_tokens", OutputTokens);
  w.Field("output_tok_per_sec", OutputTokPerSec);
  w.Field("cumulative_input_tok", CumulativeInputTok);
  json::OmitEmpty(w, "prefix_preserved_pct", PrefixPreservedPct);
  json::OmitEmpty(w, "retry_count", RetryCount);
  json::OmitEmpty(w, "retry_duration_ms", RetryDurationMs);
  if (!RetrySummaries.empty()) {
    w.Key("retry_summaries").BeginArray();
    for (const auto& r : RetrySummaries) r.ToJSON(w);
    w.EndArray();
  }
  w.EndObject();
}

std::string TurnPerf::ToJSON() const {
  json::Writer w;
  ToJSON(w);
  return w.Take();
}

void TurnRequestShape::ToJSON(json::Writer& w) const {
  w.BeginObject();
  w.Field("turn", Turn);
  w.Field("payload_bytes", PayloadBytes);
  w.Field("system_prompt_bytes", SystemPromptBytes);
  w.Field("tool_count", ToolCount);
  w.Field("message_count", MessageCount);
  w.Field("thinking_enabled", ThinkingEnabled);
  w.Field("thinking_budget", ThinkingBudget);
  w.Field("has_format", HasFormat);
  w.Field("est_input_tokens", EstInputTokens);
  w.EndObject();
}

std::string TurnRequestShape::ToJSON() const {
  json::Writer w;
  ToJSON(w);
  return w.Take();
}

std::set<std::string> RunResult::allToolNames() const {
  std::set<std::string> names;
  for (const auto& t : Turns) {
    // Both spellings of a web tool fall together here, so web_search and WebSearch give one entry
    // in the set.
    for (const auto& c : t.ToolCalls) names.insert(std::string(websearch::CanonicalToolName(c.Name)));
  }
  return names;
}

std::set<std::string> RunResult::allRecoveredToolNames() const {
  // Maps a retry's type to the tool name that allToolNames uses, so the two sets can be compared.
  // Types outside this table, such as empty_response, never count as a tool.
  static const std::map<std::string, std::string, std::less<>> kRetryTool = {
      {"web_search", "WebSearch"}, {"web_fetch", "WebFetch"}};
  std::set<std::string> names;
  for (const auto& p : TurnPerfs) {
    for (const auto& r : p.RetrySummaries) {
      auto it = kRetryTool.find(r.Type);
      if (it != kRetryTool.end() && r.Recovered) names.insert(it->second);
    }
  }
  return names;
}

std::string RunResult::allToolOutputs() const {
  std::string out;
  for (const auto& t : Turns) {
    // The line feed is added even after an empty output or one that already ends in a line feed,
    // so "a\n" becomes "a\n\n".
    for (const auto& c : t.ToolCalls) out.append(c.Output).push_back('\n');
  }
  return out;
}

std::string allTurnsText(const RunResult& r) {
  // The views point into r's strings, which outlive this function's use of them; the text is
  // copied once, while joining.
  std::vector<std::string_view> parts;
  for (const auto& t : r.Turns) {
    if (t.Result && !t.Result->ResponseText.empty()) parts.push_back(t.Result->ResponseText);
    for (const auto& c : t.ToolCalls) {
      // The name goes in as recorded, without the canonical spelling that allToolNames applies.
      parts.push_back(c.Name);
      if (!c.Input.empty()) parts.push_back(c.Input);
    }
  }
  if (!r.FinalText.empty()) parts.push_back(r.FinalText);
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    // The separator stands between parts only, so the result has no added line feed at its end.
    if (i > 0) out.push_back('\n');
    out.append(parts[i]);
  }
  return out;
}

}  // namespace vornami::livereplay
