/*
 * Checks how a request body becomes a RequestContext and how the size measure stays in step with
 * the encoded tool list. JSON is scanned into a raw object and parsed into a context, whose
 * decoded fields are then compared with the input. Two further tests hold encodedToolsSize and
 * snapshotSize to the length of the text that EncodeTools really writes, the second across a chain
 * of edits to one context. The last test sends a stored content layer from JSON to its struct and
 * back.
 */
#include "optimize/request_context.h"

#include <algorithm>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "optimize/content_layer.h"
#include "testutil/matchers.h"

namespace vornami::optimize {
namespace {

namespace json = base::json;
using ::testing::UnorderedElementsAre;

// In the size sum at the end, 4 is the length of "go" with its quotes and 10 that of "be brief"
// with its quotes; the block lists count with their raw text. The "extra" key adds to
// EstimatedTokens but not to this size.
TEST(ParseRequestContext, DecodesTheKeysTheStagesUse) {
  auto obj = json::ScanObject(R"({
    "model": "qwen3:8b",
    "system": "be brief",
    "tools": [{"name": "Read", "input_schema": {}}],
    "messages": [
      {"role": "user", "content": "go"},
      {"role": "assistant", "content": [
        {"type": "tool_use", "id": "1", "name": "Read", "input": {}},
        {"type": "tool_use", "id": "2", "name": "Grep", "input": {}},
        {"type": "tool_use", "id": "3", "name": "", "input": {}}]},
      {"role": "user", "content": [{"type": "tool_use", "id": "4", "name": "Read"}]}
    ],
    "extra": [1, 2, 3]
  })");
  ASSERT_TRUE(obj);
  // EstimatedTokens is checked against a sum made here over the raw values alone: keys do not
  // count, and the division by 4 rounds down once, after summing.
  int64_t total = 0;
  for (const auto& [k, v] : *obj) total += static_cast<int64_t>(v.text().size());
  RequestContext ctx = ParseRequestContext(*obj);
  EXPECT_EQ(ctx.Model, "qwen3:8b");
  ASSERT_TRUE(ctx.Messages);
  EXPECT_EQ(ctx.Messages->size(), 3u);
  ASSERT_TRUE(ctx.Tools);
  EXPECT_EQ((*ctx.Tools)[0].name, "Read");
  EXPECT_EQ(ctx.System.text(), R"("be brief")");
  EXPECT_EQ(ctx.EstimatedTokens, total / 4);
  // Four tool_use blocks give two names: the empty name is skipped, and the second "Read" is not
  // repeated although it stands in a user message.
  EXPECT_THAT(ctx.ToolsUsedInHistory, UnorderedElementsAre("Read", "Grep"));
  EXPECT_EQ(ctx.Obj, *obj);
  EXPECT_EQ(ctx.PressureTier, PressureTier::Low);
  EXPECT_EQ(ctx.ContextBudget, 0);
  // Size: contents, the tool list as JSON, the system value.
  EXPECT_EQ(snapshotSize(ctx),
            static_cast<int64_t>(4 + (*ctx.Messages)[1].content.text().size() +
                                 (*ctx.Messages)[2].content.text().size() +
                                 std::string(R"([{"name":"Read","input_schema":{}}])").size() +
                                 10));
}

// The size measure counts the tool list without writing it; it must match
// the text EncodeTools writes, escapes and kept originals included.
TEST(EncodedToolsSize, MatchesTheWrittenList) {
  // Dereferences the parse result at once, so each literal passed in must be valid JSON.
  auto raw = [](const char* text) { return *json::Raw::Parse(text); };
  // Each tool takes another path: a full one, a bare name, text that needs escapes, one whose kept
  // original differs from its present description, and one whose kept original is an empty value.
  const std::vector<translate::AnthropicTool> tools = {
      {.name = "Read", .description = "Read a file", .input_schema = raw(R"({"type":"object"})")},
      {.name = "Bare"},
      {.name = "q\"uote\n", .description = "tab\there \u00e9 \x01"},
      {.name = "Kept", .description = "changed since", .input_schema = raw("{}")},
      {.name = "NullKept"},
  };
  // The original of "Kept" has a space inside its array, so measuring a re-encoded form instead of
  // the text as it came would give another length. "Absent" matches no tool and must add nothing.
  const std::map<std::string, json::Raw, std::less<>> untouched = {
      {"Kept", raw(R"({"name":"Kept","description":"as it came","input_schema":{"a":[1, 2]}})")},
      {"NullKept", json::Raw{}},
      {"Absent", raw(R"({"name":"Absent"})")},
  };
  const std::map<std::string, json::Raw, std::less<>> none;
  // Runs over every prefix, from no tools to all five, so that the brackets and separators are
  // checked at each list length.
  for (size_t n = 0; n <= tools.size(); ++n) {
    std::vector<translate::AnthropicTool> some(tools.begin(), tools.begin() + n);
    EXPECT_EQ(encodedToolsSize(some, untouched), EncodeTools(some, &untouched).text().size()) << n;
    EXPECT_EQ(encodedToolsSize(some, none), EncodeTools(some, &none).text().size()) << n;
  }
}

// snapshotSize keeps each tool's escaped sizes between calls: a stage that
// renames a tool, rewrites a description or reorders, adds or drops tools
// must still be measured as the list would be written.
TEST(SnapshotSize, FollowsToolChangesBetweenCalls) {
  // "Web" has a type other than "custom", so it lands in UntouchedTools and is measured by its
  // original text.
  auto obj = json::ScanObject(R"({
    "tools": [{"name": "Read", "description": "Read a file", "input_schema": {}},
              {"name": "Grep", "description": "Search <files>"},
              {"name": "Web", "type": "web_search_20250305"}],
    "messages": [{"role": "user", "content": "go"}]
  })");
  ASSERT_TRUE(obj);
  RequestContext ctx = ParseRequestContext(*obj);
  ASSERT_TRUE(ctx.Tools);
  // A reference into the context, so each step edits the same list that snapshotSize measures and
  // whose sizes it remembers by position.
  auto& tools = *ctx.Tools;
  using Tools = std::vector<translate::AnthropicTool>;
  // The steps build on each other, so their order matters. After the two swaps the list is Web,
  // Rea<d>, Grep; the drop then removes Grep, and "New" becomes the third tool.
  const std::vector<std::pair<const char*, void (*)(Tools&)>> steps = {
      {"as parsed", [](Tools&) {}},
      {"description shortened", [](Tools& t) { t[0].description = "Read"; }},
      {"description escaped", [](Tools& t) { t[1].description = "a & b \"quoted\"\n"; }},
      {"description same length", [](Tools& t) { t[1].description = "a & b \"quoted\"\t"; }},
      {"description dropped", [](Tools& t) { t[0].description.clear(); }},
      {"renamed", [](Tools& t) { t[0].name = "Rea<d>"; }},
      {"swapped", [](Tools& t) { std::swap(t[0], t[1]); }},
      {"kept tool first", [](Tools& t) { std::swap(t[0], t[2]); }},
      {"tool dropped", [](Tools& t) { t.pop_back(); }},
      {"tool added", [](Tools& t) { t.push_back({.name = "New", .description = "\u00e9<>"}); }},
      {"all dropped", [](Tools& t) { t.clear(); }},
      {"one back", [](Tools& t) { t.push_back({.name = "Read", .description = "Read"}); }},
  };
  // The share of messages and system, here 4 bytes for "go" in quotes, which no step changes. This
  // call also fills the remembered sizes, so the first step already measures with them in place.
  const int64_t rest = snapshotSize(ctx) - static_cast<int64_t>(EncodeTools(tools, &ctx.UntouchedTools).text().size());
  for (const auto& [name, change] : steps) {
    change(tools);
    // An emptied tool list must count as 0 bytes in the measure, so EncodeTools is not asked for
    // its text then.
    const int64_t want =
        rest + (tools.empty() ? 0 : static_cast<int64_t>(EncodeTools(tools, &ctx.UntouchedTools).text().size()));
    EXPECT_EQ(snapshotSize(ctx), want) << name;
  }
}

// One bad item empties its whole list, and null counts as absent. An empty array does decode, so
// its field is present with no items, yet it too measures 0 because only decoded fields are
// counted.
TEST(ParseRequestContext, KeysThatDoNotDecodeStayEmpty) {
  struct Case {
    const char* body;
    bool messages, tools;
    const char* model;
  } cases[] = {
      {R"({"model": 12, "messages": "x", "tools": {}})", false, false, ""},
      {R"({"messages": null, "tools": null})", false, false, ""},
      {R"({"messages": [{"role": 1}], "tools": [{"name": ["x"]}]})", false, false, ""},
      {R"({"messages": [], "tools": [], "model": "m"})", true, true, "m"},
      {R"({})", false, false, ""},
  };
  for (const auto& c : cases) {
    auto obj = json::ScanObject(c.body);
    ASSERT_TRUE(obj) << c.body;
    RequestContext ctx = ParseRequestContext(*obj);
    EXPECT_EQ(ctx.Messages.has_value(), c.messages) << c.body;
    EXPECT_EQ(ctx.Tools.has_value(), c.tools) << c.body;
    EXPECT_EQ(ctx.Model, c.model) << c.body;
    EXPECT_TRUE(ctx.System.empty()) << c.body;
    EXPECT_EQ(snapshotSize(ctx), 0) << c.body;
  }
}

TEST(StoredContentLayer, RoundTrip) {
  const char* text =
      R"({"content_ref":"cr_1","tiers":{"summary":{"name":"summary","body":"\"short\"",)"
      R"("confidence":{"entity_preservation":0.9},"revoked":true}}})";
  auto layer = StoredContentLayer::FromJSON(text);
  ASSERT_THAT(layer, testutil::IsOk());
  EXPECT_EQ(layer->ContentRef, "cr_1");
  ASSERT_EQ(layer->Tiers.count("summary"), 1u);
  const auto& tier = layer->Tiers.at("summary");
  EXPECT_EQ(tier.Body.text(), R"("\"short\"")");
  EXPECT_DOUBLE_EQ(tier.Confidence.entity_preservation, 0.9);
  EXPECT_TRUE(tier.Revoked);
  // Equal byte for byte, so ToJSON must keep the key order and add no field that the text did not
  // have.
  EXPECT_EQ(layer->ToJSON(), text);
  // A "revoked" that is not a boolean makes the whole layer fail instead of falling back to a
  // default.
  EXPECT_FALSE(StoredContentLayer::FromJSON(R"({"tiers":{"x":{"revoked":"yes"}}})"));
}

}  // namespace
}  // namespace vornami::optimize
