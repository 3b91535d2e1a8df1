/*
 * Turns the timings and token counts of a request into a profile, and profiles into log text.
 * BuildLocalProfile assembles the record from measured milliseconds and Ollama's counters;
 * FormatHuman lays it out in padded columns with the small formatters above it. The LogProfile
 * overloads write that text and then the JSON record, and LogLocalProfile does so only while
 * Enabled says yes. The switch is the one piece of shared state, and its mutex guards it.
 */
#include "timingprofile/timingprofile.h"

#include <cstdlib>
#include <mutex>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "base/json.h"
#include "base/text.h"
#include "engine/subagent.h"
#include "logx/logx.h"

namespace vornami::timingprofile {
namespace {

std::mutex mu;
bool enabled = false;

// Widths count characters, not bytes (a short id ends in "…").
size_t CharCount(std::string_view s) {
  size_t n = 0;
  // In UTF-8 the bytes after the first of a character have the form 10xxxxxx, so skipping them
  // counts characters. The three bytes of "…" count as one.
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

// Text already at or over the width comes back whole, so a long value shifts its line instead of
// losing characters.
std::string PadRight(std::string_view s, size_t width) {
  std::string out(s);
  for (size_t n = CharCount(s); n < width; ++n) out += ' ';
  return out;
}

// FormatHuman writes "req_" itself; dropping an existing one keeps "req_abc" from printing as
// "req_req_abc".
std::string_view TrimReqPrefix(std::string_view id) {
  if (id.starts_with("req_")) id.remove_prefix(4);
  return id;
}

// Up to 12 bytes stay whole; a longer id keeps its first 8 and gains "…". The result is then 9
// characters wide for an ASCII id, which fits the 12-wide node column.
std::string ShortID(std::string_view id) {
  if (id.size() <= 12) return std::string(id);
  return std::string(id.substr(0, 8)) + "…";
}

std::string FormatNodeModel(const protocol::NodeTimingProfile& n) {
  // The served name is shown only when it is known and differs from the assigned one.
  if (!n.served_model.empty() && n.served_model != n.model) {
    return fmt::format("assigned={} served={}", n.model, n.served_model);
  }
  return "model=" + n.model;
}

// Without prompt or completion tokens the text is empty, even when retry tokens were counted.
std::string FormatNodeTokens(const protocol::TokenStats& t) {
  if (t.prompt_tokens == 0 && t.completion_tokens == 0) return "";
  std::string out = fmt::format("tok={}+{}", t.prompt_tokens, t.completion_tokens);
  // A cache hit replaces the prompt rate with a marker; the generation rate follows only if there
  // is one. Otherwise one rate above zero is enough to print both.
  if (t.prompt_cache_hit) {
    out += t.gen_tok_per_sec > 0 ? fmt::format(" @ (cache-hit)+{:.0f}tok/s", t.gen_tok_per_sec)
                                 : std::string(" @ (cache-hit)");
  } else if (t.prompt_tok_per_sec > 0 || t.gen_tok_per_sec > 0) {
    out += fmt::format(" @ {:.0f}+{:.0f}tok/s", t.prompt_tok_per_sec, t.gen_tok_per_sec);
  }
  if (t.retry_tokens > 0) out += fmt::format(" retry_tok={}", t.retry_tokens);
  return out;
}

// The text carries its own leading space because FormatHuman appends it straight after "ms". A
// cache hit again takes the place of the prompt rate, and having nothing to tell gives an empty
// string.
std::string FormatSpanTokens(const protocol::TokenStats& t) {
  std::vector<std::string> parts;
  if (t.prompt_cache_hit) {
    parts.push_back(t.prompt_tokens > 0 ? fmt::format("{} tok (cache-hit)", t.prompt_tokens)
                                        : std::string("cache-hit"));
  } else if (t.prompt_tok_per_sec > 0) {
    parts.push_back(fmt::format("{:.0f} prompt tok/s", t.prompt_tok_per_sec));
  }
  if (t.gen_tok_per_sec > 0) parts.push_back(fmt::format("{:.0f} gen tok/s", t.gen_tok_per_sec));
  if (parts.empty()) return "";
  return fmt::format(" {}", fmt::join(parts, ", "));
}

// The retry count is printed even at zero, while the other counters appear only above zero.
std::string FormatRecovery(const protocol::RecoveryStats& r) {
  std::string out = fmt::format("  recovery: retries={}", r.inference_retries);
  if (r.retry_tokens > 0) out += fmt::format(" retry_tok={}", r.retry_tokens);
  if (r.reorient_calls > 0) out += fmt::format(" reorient={}", r.reorient_calls);
  if (r.subagents_dispatched > 0) out += fmt::format(" subagents={}", r.subagents_dispatched);
  if (r.relay_retry_frames > 0) out += fmt::format(" relay_retry_frames={}", r.relay_retry_frames);
  if (r.relay_recoveries > 0) out += fmt::format(" relay_recoveries={}", r.relay_recoveries);
  const protocol::NudgeCounts& n = r.nudges;
  // One nonzero counter among these seven prints the whole group, zeros included. The doubled
  // braces in the format string come out as single ones.
  if (n.bash_for_exploration > 0 || n.progress_injection > 0 || n.plan_stall > 0 ||
      n.explore_reorient > 0 || n.delegation > 0 || n.search_scoping > 0 ||
      n.post_edit_reexplore > 0) {
    out += fmt::format(
        " nudges={{bash:{},progress:{},plan_stall:{},reorient:{},delegation:{},search:{},"
        "post_edit:{}}}",
        n.bash_for_exploration, n.progress_injection, n.plan_stall, n.explore_reorient,
        n.delegation, n.search_scoping, n.post_edit_reexplore);
  }
  if (!r.retries_by_type.empty()) {
    // The map is ordered by key already, as %v prints a map.
    std::vector<std::string> pairs;
    for (const auto& [type, count] : r.retries_by_type) {
      pairs.push_back(fmt::format("{}:{}", type, count));
    }
    out += fmt::format(" by_type=map[{}]", fmt::join(pairs, " "));
  }
  out += '\n';
  return out;
}

protocol::TimingSpan Span(std::string phase, int64_t ms) {
  protocol::TimingSpan s;
  s.phase = std::move(phase);
  s.ms = ms;
  return s;
}

}  // namespace

bool Enabled() {
  {
    // The lock covers only the flag and is released before the environment is read.
    std::lock_guard lock(mu);
    if (enabled) return true;
  }
  const char* env = std::getenv("VORNAMI_TIMING_PROFILE");
  if (env == nullptr) return false;
  std::string_view v(env);
  return v == "1" || v == "true" || v == "yes";
}

void Enable() {
  std::lock_guard lock(mu);
  enabled = true;
}

void ResetForTest() {
  std::lock_guard lock(mu);
  enabled = false;
}

// Fills one node and the request around it with the same id, total and three measured spans. The
// Ollama spans go on the node only, and the unattributed span on the request only.
protocol::RequestTimingProfile BuildLocalProfile(
    std::string_view request_id, std::string_view model, int64_t prep_ms, int64_t pipeline_ms,
    int64_t inference_ms, int64_t total_ms, const engine::OllamaTimingAccum& ollama,
    const engine::InferenceResult* /*result*/, const optimize::RequestTrace* trace,
    const engine::OrchestrationStats* stats, int64_t inference_retries) {
  std::string id = request_id.empty() ? std::string("local") : std::string(request_id);
  // Whole milliseconds, fraction dropped: 1,500,000,000 ns gives 1500, and 999,999 ns gives 0,
  // which also leaves out the matching span below.
  const int64_t prompt_ms = ollama.PromptEvalDurationNs / 1'000'000;
  const int64_t eval_ms = ollama.EvalDurationNs / 1'000'000;
  const double prompt_rate = protocol::ComputeTokPerSec(ollama.PromptTokens, prompt_ms);
  const double gen_rate = protocol::ComputeTokPerSec(ollama.CompletionTokens, eval_ms);
  const int64_t retry_tokens = trace != nullptr ? optimize::SumRetryTokens(*trace) : 0;
  protocol::RecoveryStats recovery = engine::BuildRecoveryStats(trace, stats, inference_retries);

  protocol::NodeTimingProfile node;
  node.node_id = "local";
  node.role = "local";
  node.model = std::string(model);
  node.request_id = id;
  node.total_ms = total_ms;
  node.tokens = {.prompt_tokens = ollama.PromptTokens,
                 .completion_tokens = ollama.CompletionTokens,
                 .retry_tokens = retry_tokens,
                 .prompt_tok_per_sec = prompt_rate,
                 .gen_tok_per_sec = gen_rate,
                 .prompt_cache_hit = false};
  // Copied here because the same record is moved into the request's profile at the end.
  node.recovery = recovery;
  node.spans = {Span("local_prep", prep_ms), Span("local_pipeline", pipeline_ms),
                Span("local_inference", inference_ms)};
  if (prompt_ms > 0) {
    protocol::TimingSpan s = Span("ollama_prompt_eval", prompt_ms);
    s.tokens = protocol::TokenStats{.prompt_tokens = ollama.PromptTokens,
                                    .prompt_tok_per_sec = prompt_rate};
    node.spans.push_back(std::move(s));
  }
  if (eval_ms > 0) {
    protocol::TimingSpan s = Span("ollama_eval", eval_ms);
    s.tokens = protocol::TokenStats{.completion_tokens = ollama.CompletionTokens,
                                    .gen_tok_per_sec = gen_rate};
    node.spans.push_back(std::move(s));
  }

  protocol::RequestTimingProfile p;
  p.protocol_version = 1;
  p.request_id = id;
  p.total_ms = total_ms;
  p.spans = {Span("local_prep", prep_ms), Span("local_pipeline", pipeline_ms),
             Span("local_inference", inference_ms)};
  // Spans of 120, 30 and 2000 ms in a total of 2400 leave 250 unattributed. When they reach or
  // exceed the total no span is added, so it is never zero or negative.
  if (int64_t attributed = prep_ms + pipeline_ms + inference_ms; attributed < total_ms) {
    p.spans.push_back(Span("unattributed", total_ms - attributed));
  }
  p.nodes.push_back(std::move(node));
  p.recovery = std::move(recovery);
  return p;
}

std::string FormatHuman(const protocol::RequestTimingProfile& profile) {
  std::string out = fmt::format("req_{} total={}ms nodes={}\n", TrimReqPrefix(profile.request_id),
                                profile.total_ms, profile.nodes.size());
  for (const auto& s : profile.spans) {
    out += fmt::format("  {} {:>5}ms\n", PadRight(s.phase, 22), s.ms);
  }
  for (const auto& n : profile.nodes) {
    out += fmt::format("  node {} role={} {} {} total={}ms\n", PadRight(ShortID(n.node_id), 12),
                       PadRight(n.role, 8), FormatNodeModel(n), FormatNodeTokens(n.tokens),
                       n.total_ms);
    for (const auto& s : n.spans) {
      out += fmt::format("    {} {:>5}ms", PadRight(s.phase, 20), s.ms);
      // Token counts alone add nothing to a span's line; it takes a rate or a cache hit.
      if (s.tokens && (s.tokens->prompt_tok_per_sec > 0 || s.tokens->gen_tok_per_sec > 0 ||
                       s.tokens->prompt_cache_hit)) {
        out += FormatSpanTokens(*s.tokens);
      }
      out += '\n';
    }
  }
  if (profile.recovery) out += FormatRecovery(*profile.recovery);
  return out;
}

// Returning undecodable text unchanged lets LogProfile still show what was received.
std::string FormatHuman(std::string_view profile_json) {
  auto profile = protocol::RequestTimingProfile::FromJSON(profile_json);
  if (!profile) return std::string(profile_json);
  return FormatHuman(*profile);
}

void LogProfile(std::string_view profile_json) {
  // Without this check, blank text would log a bare "[timing]" line.
  if (base::TrimSpaceView(profile_json).empty()) return;
  logx::Printf("[timing]\n{}", FormatHuman(profile_json));
  // This asks only for valid JSON, not for a profile: "[1, 2]" is logged as plain text above and
  // still gets its JSON line.
  if (auto raw = base::json::Raw::Parse(profile_json)) {
    logx::Printf("[timing-json] {}", raw->text());
  }
}

void LogProfile(const protocol::RequestTimingProfile& profile) {
  logx::Printf("[timing]\n{}", FormatHuman(profile));
  logx::Printf("[timing-json] {}", profile.ToJSON());
}

void LogLocalProfile(const protocol::RequestTimingProfile* profile) {
  // The null check comes first, so a missing profile costs neither the lock nor the environment
  // lookup.
  if (profile != nullptr && Enabled()) LogProfile(*profile);
}

}  // namespace vornami::timingprofile
