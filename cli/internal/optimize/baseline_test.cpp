/*
 * Checks that equal tool arguments get one canonical text, and that the metrics built on it count
 * repeated calls. The normalizer is tested first against fixed results, then against a plain parse
 * and rewrite that has no shortcut for flat objects. The later tests parse whole requests, count
 * their calls and compare the formatted log line.
 */
#include "optimize/baseline.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/json.h"

namespace vornami::optimize {
namespace {

TEST(NormalizeToolArgs, Forms) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"", ""},
      {"null", "{}"},
      {R"({"b":1,"a":"x"})", R"({"a":"x","b":1})"},
      {"{\n  \"a\" : \"x\",\n  \"b\" : 1.0\n}", R"({"a":"x","b":1})"},
      {R"({"n":1e0,"m":1.50,"big":1e21,"small":0.0000001})",
       R"({"big":1e+21,"m":1.5,"n":1,"small":1e-7})"},
      {R"({"o":{"z":1,"y":[{"d":2,"c":1}]}})", R"({"o":{"y":[{"c":1,"d":2}],"z":1}})"},
      {R"({"s":"\u0041\/b"})", R"({"s":"A/b"})"},
      {R"({"t":true,"f":false,"n":null})", R"({"f":false,"n":null,"t":true})"},
      {R"([1, 2])", R"([1, 2])"},  // no object: unchanged
      {R"("text")", R"("text")"},
      {"42", "42"},
      {"not json", "not json"},
  };
  for (const auto& c : cases) EXPECT_EQ(normalizeToolArgs(c.in), c.want) << c.in;

  // Integers beyond 2^53 compare at float precision.
  EXPECT_EQ(normalizeToolArgs(R"({"id":9007199254740993})"),
            normalizeToolArgs(R"({"id":9007199254740992})"));
  // 9007199254740992 is 2^53, where neighbouring doubles lie 2 apart. Adding 1 rounds back to
  // 2^53, so those two ids agree above, while adding 2 gives the next double and a different text.
  EXPECT_NE(normalizeToolArgs(R"({"id":9007199254740994})"),
            normalizeToolArgs(R"({"id":9007199254740992})"));
}

// Flat objects skip the parse when already canonical; every other text must
// come out as the parse and rewrite gives it.
TEST(NormalizeToolArgs, ShortcutAgreesWithRewrite) {
  // Follows the same steps as normalizeToolArgs without the shortcut and must change along with
  // it. It has no branch for empty input, which the cases leave out.
  auto rewritten = [](std::string_view raw) {
    auto v = base::json::DecodeValue(raw);
    if (!v) return std::string(raw);
    if (v->is_null()) return std::string("{}");
    if (!v->is_object()) return std::string(raw);
    return marshalSortedKeys(*v);
  };
  // Several cases sit on the shortcut's limits. An integer of 15 digits is copied as it is, the
  // minus sign not counted, while one of 16 digits goes through the parse. "-0" and "01" are
  // refused by the shortcut too.
  const char* cases[] = {
      "{}",
      R"({"file_path":"/home/dev/src/a.go"})",
      R"({"command":"go test ./... -run TestRetry","timeout":120000})",
      R"({"a":"x","b":1,"c":true,"d":false,"e":null,"f":-7,"g":0})",
      R"({"b":1,"a":2})",           // keys out of order
      R"({"a":1,"a":2})",           // a duplicate key: the last wins
      R"({"a":"x","a":"y"})",
      R"({"":"empty key","a":1})",
      R"({"p":"a<b>&c"})",          // the writer escapes these
      R"({"p":"tab\there"})",
      R"({"p":"\u0041\/b"})",
      "{\"p\":\"caf\xc3\xa9\"}",   // non-ASCII
      "{\"p\":\"bad \xff byte\"}",  // invalid UTF-8
      "{\"p\":\"del \x7f\"}",
      R"({"n":1.0})",
      R"({"n":1e2})",
      R"({"n":-0})",
      R"({"n":0.5})",
      R"({"n":123456789012345})",
      R"({"n":1234567890123456})",
      R"({"n":9007199254740993})",
      R"({"n":-123456789012345})",
      R"({"n":01})",                // not JSON
      R"({"n":-})",
      R"({"o":{"z":1,"a":2}})",
      R"({"l":["b","a"]})",
      R"({ "a":1})",
      R"({"a":1 })",
      R"({"a":1,})",
      R"({"a":1}x)",
      R"({"a":tru})",
      R"({"a":nulll})",
      R"({"a"})",
      R"({"a":"x})",
      R"({,})",
      "null",
      "[]",
  };
  // Fails when the shortcut accepts a text that the rewrite would change. Refusing too much goes
  // unnoticed here, since the result is then the same.
  for (const char* in : cases) EXPECT_EQ(normalizeToolArgs(in), rewritten(in)) << in;
}

// The parse result is dereferenced unchecked, so `messages` must be valid JSON.
RequestContext Context(std::string_view messages) {
  base::json::RawObject obj;
  obj["messages"] = *base::json::Raw::Parse(messages);
  obj["model"] = base::json::Raw::Trusted(R"("qwen3:8b")");
  return ParseRequestContext(std::move(obj));
}

TEST(ComputeBaselineMetrics, CountsCallsAndDuplicates) {
  // The first two Read calls differ only in key order and in 10 against 10.0, and the third writes
  // 1e1, so two of them repeat the first. The fourth has another path and the Grep call another
  // name, so neither is a duplicate. Calls count under either role.
  RequestContext ctx = Context(R"([
    {"role":"user","content":"read it"},
    {"role":"assistant","content":[
      {"type":"tool_use","id":"1","name":"Read","input":{"file_path":"a.go","limit":10}},
      {"type":"tool_use","id":"2","name":"Read","input":{"limit":10.0, "file_path":"a.go"}}]},
    {"role":"user","content":[
      {"type":"tool_use","name":"Read","input":{"file_path":"a.go","limit":1e1}},
      {"type":"tool_use","id":"4","name":"Read","input":{"file_path":"b.go"}},
      {"type":"tool_use","id":"5","name":"Grep","input":{"file_path":"a.go","limit":10}}]},
    {"role":"assistant","content":"tool_use in plain text"}
  ])");
  BaselineMetrics m = ComputeBaselineMetrics(ctx);
  EXPECT_EQ(m.ToolCalls, 5);
  EXPECT_EQ(m.DuplicateToolCalls, 2);
  EXPECT_EQ(m.PromptBytes, snapshotSize(ctx));
  EXPECT_EQ(m.EstimatedTokens, ctx.EstimatedTokens);
  // Two duplicates in five calls give 100 * 2 / 5 = 40.0.
  EXPECT_EQ(FormatBaselineLine(m),
            "[baseline] prompt_bytes=" + std::to_string(m.PromptBytes) +
                " estimated_tokens=" + std::to_string(m.EstimatedTokens) +
                " tool_calls=5 duplicate_tool_calls=2 duplicate_rate_pct=40.0");
}

TEST(ComputeBaselineMetrics, RatesAndEmptyRequests) {
  BaselineMetrics three{.PromptBytes = 10, .EstimatedTokens = 3, .ToolCalls = 3,
                        .DuplicateToolCalls = 2};
  // 100 * 2 / 3 is 66.66..., rounded to one decimal.
  EXPECT_EQ(FormatBaselineLine(three),
            "[baseline] prompt_bytes=10 estimated_tokens=3 tool_calls=3 duplicate_tool_calls=2 "
            "duplicate_rate_pct=66.7");

  BaselineMetrics none = ComputeBaselineMetrics(Context(R"([{"role":"user","content":"hi"}])"));
  EXPECT_EQ(none.ToolCalls, 0);
  EXPECT_EQ(none.DuplicateToolCalls, 0);
  // With no calls the rate is set to 0 instead of dividing by zero.
  EXPECT_TRUE(FormatBaselineLine(none).ends_with("duplicate_rate_pct=0.0"));

  // Messages that do not decode: no calls, but the size is still measured.
  base::json::RawObject obj;
  obj["messages"] = base::json::Raw::Trusted(R"("oops")");
  obj["system"] = base::json::Raw::Trusted(R"("sys")");
  BaselineMetrics bad = ComputeBaselineMetrics(ParseRequestContext(obj));
  EXPECT_EQ(bad.ToolCalls, 0);
  // The system value counts with its quotes, 3 + 2 = 5 bytes, and the undecodable messages add
  // nothing.
  EXPECT_EQ(bad.PromptBytes, 5);
}

}  // namespace
}  // namespace vornami::optimize
