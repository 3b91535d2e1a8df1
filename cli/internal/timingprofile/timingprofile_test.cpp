/*
 * Checks the profile switch, the numbers BuildLocalProfile derives, and the exact text and log
 * lines made from them. Expected texts are compared whole, so a change in column width, rounding
 * or field order shows up here. The switch and the environment variable are shared by the whole
 * process, so tests that touch them put them back to off before they end.
 */
#include "timingprofile/timingprofile.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "testutil/log_capture.h"

namespace vornami::timingprofile {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// One process: the environment cases run before Enable, which only the
// tests' reset undoes.
TEST(TimingProfileTest, EnvironmentThenEnable) {
  struct Case {
    const char* value;
    bool want;
  };
  // The match is exact: other capitals, a trailing space or an empty value leave profiles off. A
  // null value stands for an unset variable.
  for (const Case& c : {Case{nullptr, false}, Case{"1", true}, Case{"true", true}, Case{"yes", true},
                        Case{"TRUE", false}, Case{"1 ", false}, Case{"0", false}, Case{"", false}}) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    if (c.value) {
      setenv("VORNAMI_TIMING_PROFILE", c.value, 1);
    } else {
      unsetenv("VORNAMI_TIMING_PROFILE");
    }
    EXPECT_EQ(Enabled(), c.want);
  }
  // With the variable gone, only Enable can account for the true that follows, and only the reset
  // for the false after it.
  unsetenv("VORNAMI_TIMING_PROFILE");
  Enable();
  EXPECT_TRUE(Enabled());
  ResetForTest();
  EXPECT_FALSE(Enabled());
}

// Durations are in nanoseconds, as BuildLocalProfile expects before it divides them down to
// milliseconds.
engine::OllamaTimingAccum Accum(int64_t prompt_ns, int64_t eval_ns, int64_t prompt_tok,
                                int64_t completion_tok) {
  engine::OllamaTimingAccum a;
  a.PromptEvalDurationNs = prompt_ns;
  a.EvalDurationNs = eval_ns;
  a.PromptTokens = prompt_tok;
  a.CompletionTokens = completion_tok;
  return a;
}

// 120 ms preparation, 30 ms pipeline, 2 s inference in 2.4 s; 1,200 prompt
// tokens in 400 ms, 300 completion tokens in 1.5 s; two retries.
TEST(BuildLocalProfileTest, WholeProfileAsTextAndJSON) {
  // The retried tokens of both events add up to 100 + 20 + 5 + 50 = 175, the retry_tok expected on
  // the node line and the recovery line.
  optimize::RequestTrace trace;
  trace.RetryEvents.push_back({.Type = "silent stop", .InputTokens = 100, .ThinkingTokens = 20,
                               .TextTokens = 5});
  trace.RetryEvents.push_back({.Type = "json-parse", .InputTokens = 50});
  // The empty id must come out as "local". The three spans cover 2150 of 2400 ms, which leaves 250
  // unattributed; the rates are 1200 / 0.4 s = 3000 and 300 / 1.5 s = 200 tokens per second.
  auto p = BuildLocalProfile("", "qwen3:8b", 120, 30, 2000, 2400,
                             Accum(400'000'000, 1'500'000'000, 1200, 300), nullptr, &trace,
                             nullptr, 2);
  EXPECT_EQ(FormatHuman(p),
            "req_local total=2400ms nodes=1\n"
            "  local_prep               120ms\n"
            "  local_pipeline            30ms\n"
            "  local_inference         2000ms\n"
            "  unattributed             250ms\n"
            "  node local        role=local    model=qwen3:8b tok=1200+300 @ 3000+200tok/s "
            "retry_tok=175 total=2400ms\n"
            "    local_prep             120ms\n"
            "    local_pipeline          30ms\n"
            "    local_inference       2000ms\n"
            "    ollama_prompt_eval     400ms 3000 prompt tok/s\n"
            "    ollama_eval           1500ms 200 gen tok/s\n"
            "  recovery: retries=2 retry_tok=175 by_type=map[json-parse:1 silent stop:1]\n");

  // The capture has to exist before LogProfile runs, or the lines would not reach it.
  testutil::LogCapture log;
  LogProfile(p);
  auto lines = log.Lines();
  ASSERT_EQ(lines.size(), 2u);
  // The text form's last line feed ends the log line.
  std::string text = FormatHuman(p);
  text.pop_back();
  EXPECT_EQ(lines[0], "[timing]\n" + text);
  EXPECT_EQ(lines[1], "[timing-json] " + p.ToJSON());
  EXPECT_THAT(lines[1], HasSubstr(R"("request_id":"local")"));
  // Checks that the derived span is in the JSON record too, not only in the text.
  EXPECT_THAT(lines[1], HasSubstr(R"({"phase":"unattributed","ms":250})"));
}

// Covers the two limits where a span disappears: nothing left to attribute, and an Ollama duration
// that rounds down to zero milliseconds.
TEST(BuildLocalProfileTest, SpansAndRatesAtTheirEdges) {
  // The attributed spans add up to the total: no fourth span.
  auto p = BuildLocalProfile("r1", "m", 120, 30, 2000, 2150, {}, nullptr, nullptr, nullptr, 0);
  ASSERT_EQ(p.spans.size(), 3u);
  EXPECT_EQ(p.request_id, "r1");
  EXPECT_EQ(p.protocol_version, 1);
  ASSERT_EQ(p.nodes.size(), 1u);
  EXPECT_EQ(p.nodes[0].spans.size(), 3u);  // no Ollama times: no Ollama spans
  // With no prompt or completion tokens the node line carries no token text.
  EXPECT_EQ(FormatHuman(p).find("tok="), std::string::npos);

  // 999,999 ns is 0 ms: no rate and no prompt-evaluation span.
  p = BuildLocalProfile("r1", "m", 1, 1, 1, 3, Accum(999'999, 0, 1500, 0), nullptr, nullptr,
                        nullptr, 0);
  EXPECT_EQ(p.nodes[0].tokens.prompt_tok_per_sec, 0);
  EXPECT_EQ(p.nodes[0].spans.size(), 3u);
  // The counts still print when no rate could be computed; only the "@" part is missing.
  EXPECT_THAT(FormatHuman(p), HasSubstr(" tok=1500+0 total=3ms\n"));
}

// Builds the profile by hand to reach cases BuildLocalProfile does not produce, such as several
// nodes, cache hits and a served model that differs from the assigned one.
TEST(FormatHumanTest, NodesTokensAndRecovery) {
  protocol::RequestTimingProfile p;
  p.request_id = "req_abc";
  p.total_ms = 900;
  protocol::NodeTimingProfile a;
  // Longer than 12 bytes, so it is cut to its first 8 and printed as "node-012…".
  a.node_id = "node-0123456789abcdefg";  // 22 bytes
  a.role = "worker";
  a.model = "qwen3.5:9b";
  a.served_model = "qwen3.5:9b-q4_K_M";
  a.total_ms = 800;
  // The rate of 42.4 prints as 42, and the cache hit stands where the prompt rate would be.
  a.tokens = {.prompt_tokens = 10, .completion_tokens = 5, .gen_tok_per_sec = 42.4,
              .prompt_cache_hit = true};
  protocol::TimingSpan s;
  s.phase = "prefill";
  s.ms = 7;
  s.tokens = protocol::TokenStats{.prompt_tokens = 10, .prompt_cache_hit = true};
  a.spans.push_back(s);
  // Tokens without a rate or cache hit print no token text.
  protocol::TimingSpan quiet;
  quiet.phase = "decode";
  quiet.ms = 12;
  quiet.tokens = protocol::TokenStats{.completion_tokens = 5};
  a.spans.push_back(quiet);
  protocol::NodeTimingProfile b;
  b.node_id = "n2";
  b.role = "helper";
  b.model = "qwen3.5:4b";
  b.served_model = "qwen3.5:4b";  // same as assigned
  // A cache hit without a generation rate ends the token text at "(cache-hit)".
  b.tokens = {.prompt_tokens = 3, .prompt_cache_hit = true};
  p.nodes = {a, b};
  p.recovery.emplace();
  p.recovery->reorient_calls = 1;
  p.recovery->subagents_dispatched = 2;
  p.recovery->relay_retry_frames = 3;
  p.recovery->relay_recoveries = 4;
  // This one nonzero count makes the whole nudges group print, with zeros for the other six.
  p.recovery->nudges.plan_stall = 1;
  p.recovery->nudges.web_citation = 9;  // not one of the seven printed
  EXPECT_EQ(FormatHuman(p),
            "req_abc total=900ms nodes=2\n"
            "  node node-012…    role=worker   assigned=qwen3.5:9b served=qwen3.5:9b-q4_K_M "
            "tok=10+5 @ (cache-hit)+42tok/s total=800ms\n"
            "    prefill                  7ms 10 tok (cache-hit)\n"
            "    decode                  12ms\n"
            "  node n2           role=helper   model=qwen3.5:4b tok=3+0 @ (cache-hit) total=0ms\n"
            "  recovery: retries=0 reorient=1 subagents=2 relay_retry_frames=3 "
            "relay_recoveries=4 nudges={bash:0,progress:0,plan_stall:1,reorient:0,delegation:0,"
            "search:0,post_edit:0}\n");

  // An id without the prefix gets it; two retries alone make a bare line.
  p.request_id = "xyz";
  p.nodes.clear();
  // A fresh record drops the counters set above, so only the retry count is left to print.
  p.recovery.emplace();
  p.recovery->inference_retries = 2;
  EXPECT_EQ(FormatHuman(p), "req_xyz total=900ms nodes=0\n  recovery: retries=2\n");
}

TEST(FormatHumanTest, JSONThatIsNotAProfileComesBackAsItIs) {
  EXPECT_EQ(FormatHuman(std::string_view("[1, 2]")), "[1, 2]");
  EXPECT_EQ(FormatHuman(std::string_view("not json")), "not json");
  // Missing spans, nodes and recovery are accepted: the profile decodes with zero nodes and prints
  // only its first line.
  EXPECT_EQ(FormatHuman(std::string_view(R"({"request_id":"req_q","total_ms":5})")),
            "req_q total=5ms nodes=0\n");

  testutil::LogCapture log;
  // The spaces in this input must be gone from the logged JSON record.
  LogProfile(std::string_view(R"({ "request_id": "req_q", "total_ms": 5 })"));
  // Text that is not JSON gives one line instead of two, and the empty text after it gives none,
  // so three lines are expected in all.
  LogProfile(std::string_view("not json"));
  LogProfile(std::string_view(""));
  EXPECT_THAT(log.Lines(), ElementsAre("[timing]\nreq_q total=5ms nodes=0",
                                       R"([timing-json] {"request_id":"req_q","total_ms":5})",
                                       "[timing]\nnot json"));
}

TEST(LogLocalProfileTest, OnlyWhileProfilesAreOn) {
  // Both sources of the switch are cleared, so the result does not depend on the caller's
  // environment or on earlier tests.
  unsetenv("VORNAMI_TIMING_PROFILE");
  ResetForTest();
  auto p = BuildLocalProfile("", "m", 1, 1, 1, 3, {}, nullptr, nullptr, nullptr, 0);
  testutil::LogCapture log;
  LogLocalProfile(&p);
  EXPECT_TRUE(log.Lines().empty());
  Enable();
  // Profiles are on by now, so it is the null pointer alone that keeps the log empty.
  LogLocalProfile(nullptr);
  EXPECT_TRUE(log.Lines().empty());
  LogLocalProfile(&p);
  // The prefix has no closing bracket, so it matches both the "[timing]" and the "[timing-json]"
  // line.
  EXPECT_EQ(log.LinesWith("[timing").size(), 2u);
  ResetForTest();
}

}  // namespace
}  // namespace vornami::timingprofile
