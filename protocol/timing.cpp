/*
 * Writes and reads the timing records as JSON and computes token rates. Each writer emits one
 * object into the caller's json::Writer, and a record that contains others hands that same writer
 * down after writing the key, so a whole profile is produced in one pass. Each reader fills a
 * default-constructed record through codec::Fields, and Done turns it into the Result. Key names
 * are spelled out separately in the writer and the reader, so the two must be changed together.
 */
#include "protocol/timing.h"

#include <utility>

#include "protocol/internal/codec.h"

namespace vornami::protocol {

using codec::Fields;
using json::OmitEmpty;

// Defines the string form through the writer overload, so both forms of a record give the same
// JSON. It is used once for each record, at namespace scope.
#define VN_PROTOCOL_TO_STRING(T) \
  std::string T::ToJSON() const { return json::Encode(*this); }

void TokenStats::ToJSON(json::Writer& w) const {
  w.BeginObject();
  // A count of 0 or a false flag leaves no key, so a record with nothing set becomes {}. The
  // reader starts from the same defaults, so nothing is lost on the way back.
  OmitEmpty(w, "prompt_tokens", prompt_tokens);
  OmitEmpty(w, "completion_tokens", completion_tokens);
  OmitEmpty(w, "retry_tokens", retry_tokens);
  OmitEmpty(w, "prompt_tok_per_sec", prompt_tok_per_sec);
  OmitEmpty(w, "gen_tok_per_sec", gen_tok_per_sec);
  OmitEmpty(w, "prompt_cache_hit", prompt_cache_hit);
  w.EndObject();
}
VN_PROTOCOL_TO_STRING(TokenStats)
Result<TokenStats> TokenStats::FromJSON(std::string_view text) {
  TokenStats v;
  // The name passed here labels the record in decode errors.
  Fields f("TokenStats", text);
  f.Int("prompt_tokens", v.prompt_tokens);
  f.Int("completion_tokens", v.completion_tokens);
  f.Int("retry_tokens", v.retry_tokens);
  f.Real("prompt_tok_per_sec", v.prompt_tok_per_sec);
  f.Real("gen_tok_per_sec", v.gen_tok_per_sec);
  f.Bool("prompt_cache_hit", v.prompt_cache_hit);
  // The field calls above return nothing that is checked; a failure in one of them, such as a
  // fraction where an integer is expected, reaches the caller only through Done.
  return f.Done(std::move(v));
}

void NudgeCounts::ToJSON(json::Writer& w) const {
  w.BeginObject();
  OmitEmpty(w, "bash_for_exploration", bash_for_exploration);
  OmitEmpty(w, "progress_injection", progress_injection);
  OmitEmpty(w, "plan_stall", plan_stall);
  OmitEmpty(w, "explore_reorient", explore_reorient);
  OmitEmpty(w, "delegation", delegation);
  OmitEmpty(w, "search_scoping", search_scoping);
  OmitEmpty(w, "post_edit_reexplore", post_edit_reexplore);
  OmitEmpty(w, "web_citation", web_citation);
  w.EndObject();
}
VN_PROTOCOL_TO_STRING(NudgeCounts)
Result<NudgeCounts> NudgeCounts::FromJSON(std::string_view text) {
  NudgeCounts v;
  Fields f("NudgeCounts", text);
  f.Int("bash_for_exploration", v.bash_for_exploration);
  f.Int("progress_injection", v.progress_injection);
  f.Int("plan_stall", v.plan_stall);
  f.Int("explore_reorient", v.explore_reorient);
  f.Int("delegation", v.delegation);
  f.Int("search_scoping", v.search_scoping);
  f.Int("post_edit_reexplore", v.post_edit_reexplore);
  f.Int("web_citation", v.web_citation);
  return f.Done(std::move(v));
}

void RecoveryStats::ToJSON(json::Writer& w) const {
  w.BeginObject();
  OmitEmpty(w, "inference_retries", inference_retries);
  OmitEmpty(w, "retry_tokens", retry_tokens);
  // The map is written by hand, so the emptiness test is needed to leave out the key as well;
  // without it an empty map would appear as {}.
  if (!retries_by_type.empty()) {
    w.Key("retries_by_type").BeginObject();
    // std::map iterates in key order, which makes the output independent of insertion order:
    // empty_response comes before timeout.
    for (const auto& [k, n] : retries_by_type) w.Key(k).Int(n);
    w.EndObject();
  }
  // Written without a condition, so a default RecoveryStats is {"nudges":{}} and not {}.
  nudges.ToJSON(w.Key("nudges"));
  OmitEmpty(w, "reorient_calls", reorient_calls);
  OmitEmpty(w, "subagents_dispatched", subagents_dispatched);
  OmitEmpty(w, "relay_retry_frames", relay_retry_frames);
  OmitEmpty(w, "relay_recoveries", relay_recoveries);
  w.EndObject();
}
VN_PROTOCOL_TO_STRING(RecoveryStats)
Result<RecoveryStats> RecoveryStats::FromJSON(std::string_view text) {
  RecoveryStats v;
  Fields f("RecoveryStats", text);
  f.Int("inference_retries", v.inference_retries);
  f.Int("retry_tokens", v.retry_tokens);
  f.IntMap("retries_by_type", v.retries_by_type);
  // Record fills a member that exists in every RecoveryStats, whereas Opt, used in the records
  // below, fills an optional one.
  f.Record("nudges", v.nudges);
  f.Int("reorient_calls", v.reorient_calls);
  f.Int("subagents_dispatched", v.subagents_dispatched);
  f.Int("relay_retry_frames", v.relay_retry_frames);
  f.Int("relay_recoveries", v.relay_recoveries);
  return f.Done(std::move(v));
}

void TimingSpan::ToJSON(json::Writer& w) const {
  w.BeginObject().Field("phase", phase);
  OmitEmpty(w, "node_id", node_id);
  OmitEmpty(w, "request_id", request_id);
  // Uses Key and Int instead of OmitEmpty so that a span of 0 ms still shows its duration.
  w.Key("ms").Int(ms);
  // Presence decides, not content: a TokenStats that is present but all zero writes "tokens":{},
  // and an unset one writes no key.
  if (tokens) tokens->ToJSON(w.Key("tokens"));
  w.EndObject();
}
VN_PROTOCOL_TO_STRING(TimingSpan)
Result<TimingSpan> TimingSpan::FromJSON(std::string_view text) {
  TimingSpan v;
  Fields f("TimingSpan", text);
  f.Str("phase", v.phase);
  f.Str("node_id", v.node_id);
  f.Str("request_id", v.request_id);
  f.Int("ms", v.ms);
  f.Opt("tokens", v.tokens);
  return f.Done(std::move(v));
}

void NodeTimingProfile::ToJSON(json::Writer& w) const {
  // Identity fields go through Field and appear even when empty; served_model is the exception,
  // left out when empty.
  w.BeginObject().Field("node_id", node_id).Field("role", role).Field("model", model);
  OmitEmpty(w, "served_model", served_model);
  w.Field("request_id", request_id).Key("total_ms").Int(total_ms);
  // Unlike the tokens of a span, these are not optional, so the key is there even when it holds
  // {}.
  tokens.ToJSON(w.Key("tokens"));
  json::OmitEmptyList(w, "spans", spans);
  if (recovery) recovery->ToJSON(w.Key("recovery"));
  w.EndObject();
}
VN_PROTOCOL_TO_STRING(NodeTimingProfile)
Result<NodeTimingProfile> NodeTimingProfile::FromJSON(std::string_view text) {
  NodeTimingProfile v;
  Fields f("NodeTimingProfile", text);
  f.Str("node_id", v.node_id);
  f.Str("role", v.role);
  f.Str("model", v.model);
  f.Str("served_model", v.served_model);
  f.Str("request_id", v.request_id);
  f.Int("total_ms", v.total_ms);
  f.Record("tokens", v.tokens);
  f.List("spans", v.spans);
  f.Opt("recovery", v.recovery);
  return f.Done(std::move(v));
}

void RequestTimingProfile::ToJSON(json::Writer& w) const {
  w.BeginObject()
      .Key("protocol_version").Int(protocol_version)
      .Field("request_id", request_id)
      .Key("total_ms").Int(total_ms);
  json::OmitEmptyList(w, "spans", spans);
  json::OmitEmptyList(w, "nodes", nodes);
  // This is the request's own recovery record. Nothing here adds up the recovery records inside
  // nodes; whoever fills the profile sets each one.
  if (recovery) recovery->ToJSON(w.Key("recovery"));
  w.EndObject();
}
VN_PROTOCOL_TO_STRING(RequestTimingProfile)
Result<RequestTimingProfile> RequestTimingProfile::FromJSON(std::string_view text) {
  RequestTimingProfile v;
  Fields f("RequestTimingProfile", text);
  f.Int("protocol_version", v.protocol_version);
  f.Str("request_id", v.request_id);
  f.Int("total_ms", v.total_ms);
  f.List("spans", v.spans);
  f.List("nodes", v.nodes);
  f.Opt("recovery", v.recovery);
  return f.Done(std::move(v));
}

void TurnSummary::ToJSON(json::Writer& w) const {
  w.BeginObject();
  OmitEmpty(w, "planning_ms", planning_ms);
  OmitEmpty(w, "retry_count", retry_count);
  OmitEmpty(w, "pressure_tier", pressure_tier);
  OmitEmpty(w, "ctx_pct", ctx_pct);
  OmitEmpty(w, "served_by_node_id", served_by_node_id);
  w.EndObject();
}
VN_PROTOCOL_TO_STRING(TurnSummary)
Result<TurnSummary> TurnSummary::FromJSON(std::string_view text) {
  TurnSummary v;
  Fields f("TurnSummary", text);
  f.Int("planning_ms", v.planning_ms);
  f.Int("retry_count", v.retry_count);
  f.Str("pressure_tier", v.pressure_tier);
  f.Int("ctx_pct", v.ctx_pct);
  f.Str("served_by_node_id", v.served_by_node_id);
  return f.Done(std::move(v));
}

double ComputeTokPerSec(int64_t tokens, int64_t milliseconds) {
  // Rules out division by zero and negative rates.
  if (tokens < 1 || milliseconds < 1) return 0;
  // Converting to double before multiplying avoids integer overflow for large counts. For example,
  // 50 tokens in 2000 ms give 50000 / 2000 = 25.
  return static_cast<double>(tokens) * 1000.0 / static_cast<double>(milliseconds);
}

}  // namespace vornami::protocol
