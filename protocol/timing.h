// Timing profiles of a request, built by the proxy and the node. Same JSON
// rules as envelope.h.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace vornami::protocol {

namespace json = base::json;
using base::Result;

// Plain data records that nest by value: a request profile holds spans and node profiles, a node
// profile holds its own spans, token counts and recovery counters, and a span may hold token
// counts. The inner types are declared first because the outer ones need them complete. Each
// record can append itself to a caller's writer, return its own JSON text, or be read from text
// with a Result that reports failure. The numbers are stored as given; no record derives or checks
// one from another.
struct TokenStats {  // every member omit
  int64_t prompt_tokens = 0;
  int64_t completion_tokens = 0;
  int64_t retry_tokens = 0;
  double prompt_tok_per_sec = 0;
  double gen_tok_per_sec = 0;
  bool prompt_cache_hit = false;

  void ToJSON(json::Writer& w) const;
  std::string ToJSON() const;
  static Result<TokenStats> FromJSON(std::string_view text);
};

// Plain counters; with none set the record is {}, which is how it appears inside a RecoveryStats
// that saw no nudges.
struct NudgeCounts {  // every member omit
  int64_t bash_for_exploration = 0;
  int64_t progress_injection = 0;
  int64_t plan_stall = 0;
  int64_t explore_reorient = 0;
  int64_t delegation = 0;
  int64_t search_scoping = 0;
  int64_t post_edit_reexplore = 0;
  int64_t web_citation = 0;

  void ToJSON(json::Writer& w) const;
  std::string ToJSON() const;
  static Result<NudgeCounts> FromJSON(std::string_view text);
};

// A new counter needs a line in both ToJSON and FromJSON, or it is silently dropped on one side.
struct RecoveryStats {
  int64_t inference_retries = 0;                     // omit
  int64_t retry_tokens = 0;                          // omit
  std::map<std::string, int64_t> retries_by_type;    // omit; by failure type
  NudgeCounts nudges;                                // always written
  int64_t reorient_calls = 0;                        // omit
  int64_t subagents_dispatched = 0;                  // omit
  int64_t relay_retry_frames = 0;                    // omit
  int64_t relay_recoveries = 0;                      // omit

  void ToJSON(json::Writer& w) const;
  std::string ToJSON() const;
  static Result<RecoveryStats> FromJSON(std::string_view text);
};

struct TimingSpan {
  std::string phase;
  std::string node_id;     // omit
  std::string request_id;  // omit
  int64_t ms = 0;
  // Unset means no token counts were recorded for the span, which differs from counts that are all
  // zero.
  std::optional<TokenStats> tokens;  // omit

  void ToJSON(json::Writer& w) const;
  std::string ToJSON() const;
  static Result<TimingSpan> FromJSON(std::string_view text);
};

struct NodeTimingProfile {
  std::string node_id;
  std::string role;
  std::string model;
  std::string served_model;  // omit
  std::string request_id;
  int64_t total_ms = 0;
  // Held directly, so the JSON has a tokens object even when no count is set.
  TokenStats tokens;
  std::vector<TimingSpan> spans;          // omit
  std::optional<RecoveryStats> recovery;  // omit

  void ToJSON(json::Writer& w) const;
  std::string ToJSON() const;
  static Result<NodeTimingProfile> FromJSON(std::string_view text);
};

// Top of the nesting. Its spans and recovery are separate from those inside nodes, so a reader of
// the profile must not expect one to be the sum of the other.
struct RequestTimingProfile {
  int64_t protocol_version = 0;
  std::string request_id;
  int64_t total_ms = 0;
  std::vector<TimingSpan> spans;          // omit
  std::vector<NodeTimingProfile> nodes;   // omit
  std::optional<RecoveryStats> recovery;  // omit

  void ToJSON(json::Writer& w) const;
  std::string ToJSON() const;
  static Result<RequestTimingProfile> FromJSON(std::string_view text);
};

// Stands apart from the profiles: no other record here contains it. With nothing set it is written
// as {}.
struct TurnSummary {  // every member omit
  int64_t planning_ms = 0;
  int64_t retry_count = 0;
  std::string pressure_tier;
  int64_t ctx_pct = 0;
  std::string served_by_node_id;

  void ToJSON(json::Writer& w) const;
  std::string ToJSON() const;
  static Result<TurnSummary> FromJSON(std::string_view text);
};

// Tokens per second: tokens × 1000 ÷ milliseconds, or 0 when either is
// below 1.
double ComputeTokPerSec(int64_t tokens, int64_t milliseconds);

}  // namespace vornami::protocol
