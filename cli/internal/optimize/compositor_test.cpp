/*
 * Checks the compositor from its smallest decision outward: first the choice of a tier for one
 * layer, then the composition of a whole envelope, then the middleware run on a parsed request.
 * The first two parts use small builders whose text lengths make the token arithmetic exact, so a
 * budget one token apart flips the result. The middleware part compares request text before and
 * after, and tells a skipped run from a run that wrote nothing by the log line and the trace. The
 * last test covers the step from messages to envelope alone.
 */
#include "optimize/compositor.h"

#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "optimize/config.h"
#include "optimize/internal/test_helpers.h"
#include "optimize/trace.h"
#include "testutil/log_capture.h"
#include "testutil/request_check.h"

namespace vornami::optimize {
namespace {

namespace json = base::json;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The body is parsed as JSON and the result dereferenced unchecked, so callers must pass valid
// JSON: a plain string needs its own quotes, as in R"("b")", or must go through json::Quote.
StoredContentTier Tier(std::string_view name, std::string_view body_json, double preservation,
                       bool revoked = false) {
  return {.Name = std::string(name),
          .Body = *json::Raw::Parse(body_json),
          .Confidence = {.entity_preservation = preservation},
          .Revoked = revoked};
}

// Each tier is keyed by the name it already carries, so the name given to Tier decides which rule
// of selectTier applies to it.
StoredContentLayer Layer(std::string ref, std::vector<StoredContentTier> tiers) {
  StoredContentLayer l{.ContentRef = std::move(ref)};
  for (auto& t : tiers) l.Tiers.emplace(t.Name, std::move(t));
  return l;
}

// The budget must be strictly greater than the multiple of the tier's size. The summary is 400 / 4
// = 100 tokens and needs 2 x 100 = 200 below the budget, so 201 admits it and 200 does not.
TEST(SelectTier, ByConfidenceAndBudget) {
  const std::string summary(400, 's');  // 100 tokens
  const StoredContentLayer layer = Layer(
      "cr_1", {Tier("extracted", json::Quote(std::string(40, 'e')), 0.59),  // never: below 0.6
               Tier("summary", json::Quote(summary), 0.72), Tier("breadcrumb", R"("crumb")", 0.1)});
  struct Case {
    int64_t budget;
    std::string tier;
  };
  // The budget of -5 stands for an envelope that has already overspent. A breadcrumb has neither a
  // size condition nor a confidence floor, so it is still chosen there.
  for (const auto& c : {Case{201, "summary"}, Case{200, "breadcrumb"}, Case{-5, "breadcrumb"}}) {
    TierChoice t = selectTier(layer, c.budget);
    EXPECT_EQ(t.Name, c.tier) << c.budget;
  }
  EXPECT_EQ(selectTier(layer, 1000).Text, summary);  // a string body's text, not its JSON
  EXPECT_DOUBLE_EQ(selectTier(layer, 1000).Confidence, 0.72);

  // Extracted first when sure enough and small enough; an object body as JSON.
  TierChoice t = selectTier(Layer("r", {Tier("extracted", R"({"k":1})", 0.6), Tier("breadcrumb", R"("b")", 0)}), 10);
  // The confidence of 0.6 sits exactly on the inclusive limit. The JSON is 7 bytes, which is 1
  // token, and 3 x 1 is below the budget of 10.
  EXPECT_EQ(t.Name, "extracted");
  EXPECT_EQ(t.Text, R"({"k":1})");

  // Revoked tiers are absent; nothing usable gives the placeholder.
  t = selectTier(Layer("r", {Tier("summary", R"("s")", 0.9, true), Tier("breadcrumb", R"("b")", 0.2, true)}), 1000);
  // Confidence 0.9 and a budget of 1000 would admit the summary, so revocation alone rules it out
  // here. The same holds for the breadcrumb, which otherwise has no condition to fail.
  EXPECT_EQ(t.Name, "placeholder");
  EXPECT_EQ(t.Text, "[content omitted — original too large for context window]");
  EXPECT_EQ(t.Confidence, 0);
}

// An envelope of `n` exchanges; exchange i holds one text block of 40 bytes
// (10 tokens) whose reference is "cr_<i>".
protocol::RequestEnvelope Envelope(int n) {
  protocol::RequestEnvelope env{.protocol_version = 1, .envelope_type = "request"};
  for (int i = 0; i < n; ++i) {
    protocol::Message m{.role = i % 2 == 0 ? "user" : "assistant"};
    m.content.push_back({.type = "text", .text = std::string(40, 'x'), .content_ref = fmt::format("cr_{}", i)});
    // The id and the sequence both come from i, matching the "ex_msg_<j>" form that
    // requestContextToEnvelope produces.
    env.exchanges.push_back({.exchange_id = fmt::format("ex_msg_{}", i), .sequence = i, .messages = {m}});
  }
  return env;
}

// Each case gives the number of exchanges and how many of them fall outside the kept tail: "low"
// keeps 12, so 14 exchanges leave 2 to compose. Pairs such as 8 and 9 at "medium" catch an error
// of one at the edge, and "unknown" must behave as "medium".
TEST(Compose, OlderExchangesOnlyByTheKeepLastTable) {
  ContentLayerMap layers;
  // Twenty layers cover the largest case of 14 exchanges, so no block is recorded as "full" for
  // want of a layer and the number of selections equals the number of composed blocks.
  for (int i = 0; i < 20; ++i) {
    layers.emplace(fmt::format("cr_{}", i), Layer(fmt::format("cr_{}", i), {Tier("breadcrumb", R"("b")", 0.5)}));
  }
  struct Case {
    std::string tier;
    int exchanges;
    size_t composed;
  };
  const Case cases[] = {{"medium", 8, 0}, {"medium", 9, 1}, {"low", 12, 0}, {"low", 14, 2},
                        {"high", 7, 1},   {"critical", 4, 0}, {"critical", 6, 2}, {"unknown", 9, 1}};
  for (const auto& c : cases) {
    const protocol::RequestEnvelope env = Envelope(c.exchanges);
    CompositionResult r = Compose(layers, 1000, c.tier, env);
    EXPECT_EQ(r.Selections.size(), c.composed) << c.tier << " " << c.exchanges;
    // The envelope passed in is not changed.
    EXPECT_EQ(env.exchanges[0].messages[0].content[0].type, "text");
    // The subtraction is done in size_t, so a case must never list more composed blocks than
    // exchanges, or it would wrap. For 9 exchanges with 1 composed the total is 8 x 10 = 80, since
    // the breadcrumb "b" is 1 / 4 = 0 tokens.
    const int64_t whole = static_cast<int64_t>(c.exchanges - c.composed) * 10;
    EXPECT_EQ(r.TotalTokens, whole) << "breadcrumbs of one byte cost nothing";
    // Old exchanges are the ones at the front, so the composed blocks are exchanges 0 to composed
    // - 1.
    for (size_t i = 0; i < c.composed; ++i) {
      const auto& b = r.Envelope.exchanges[i].messages[0].content[0];
      EXPECT_EQ(b.type, "composited");
      EXPECT_EQ(b.tier, "breadcrumb");
      EXPECT_EQ(b.text, "b");
      EXPECT_EQ(b.original_type, "text");
      EXPECT_EQ(b.original_token_estimate, 10);
    }
  }
}

TEST(Compose, BudgetLeftAfterRecentExchangesChoosesTheTier) {
  // Exchange 0 is old; 8 recent exchanges cost 80 tokens. A summary of 50
  // tokens needs a budget above 100 left.
  ContentLayerMap layers;
  layers.emplace("cr_0", Layer("cr_0", {Tier("summary", json::Quote(std::string(200, 's')), 0.72),
                                        Tier("breadcrumb", R"("crumb")", 0.2)}));
  // Nine exchanges at "medium" leave exactly exchange 0 to compose.
  const protocol::RequestEnvelope env = Envelope(9);
  // The recent exchanges are paid for first: 181 - 80 leaves 101, just above the 2 x 50 that the
  // summary needs. The total is then 80 + 50 = 130. With 180 only 100 is left, the summary fails
  // the strict comparison, and "crumb" costs 5 / 4 = 1 token.
  CompositionResult r = Compose(layers, 181, "medium", env);
  ASSERT_EQ(r.Selections.size(), 1u);
  EXPECT_EQ(r.Selections[0].SelectedTier, "summary");
  EXPECT_EQ(r.Selections[0].OriginalTokens, 10);
  EXPECT_EQ(r.Selections[0].SelectedTokens, 50);
  EXPECT_EQ(r.TotalTokens, 130);
  r = Compose(layers, 180, "medium", env);
  EXPECT_EQ(r.Selections[0].SelectedTier, "breadcrumb");
  EXPECT_EQ(r.Selections[0].SelectedTokens, 1);

  // A reference without a layer stays whole and is recorded as "full".
  r = Compose({}, 180, "medium", env);
  ASSERT_EQ(r.Selections.size(), 1u);
  EXPECT_EQ(r.Selections[0].SelectedTier, "full");
  EXPECT_EQ(r.Selections[0].SelectedTokens, 10);
  EXPECT_EQ(r.Envelope.exchanges[0].messages[0].content[0].type, "text");
  EXPECT_EQ(determinePipelineMode({}, env), "deterministic");
  // Only cr_0 of the nine references has a layer, hence "mixed". The mode looks at the whole
  // envelope, recent exchanges included.
  EXPECT_EQ(determinePipelineMode(layers, env), "mixed");
}

// A conversation whose first two results carry content references, then
// eight more messages so that they are old at "medium".
std::string Conversation(std::string_view odd_content = "") {
  // This part is passed to fmt as an argument and not as a format string, so its braces stay
  // single. The pieces below are format strings and must double theirs.
  std::string messages = R"(
    {"role":"user","content":"look at the logs"},
    {"role":"assistant","content":[{"type":"thinking","thinking":"reading","signature":"sig"},
      {"type":"tool_use","id":"t1","name":"Bash","input":{"command":"cat build.log"}}]},
    {"role":"user","content":[{"type":"tool_result","tool_use_id":"t1","is_error":true,"content_ref":"cr_t1",
      "content":[{"type":"text","text":"BUILD LOG with very many lines"}]},
      {"type":"image","source":{"type":"base64","media_type":"image/png","data":"AA=="}},
      {"type":"text","text":"also this","content_ref":"cr_note","cache_control":{"type":"ephemeral"}}]})";
  // Four pairs add eight messages to the three above, which is what "medium" keeps, so messages 0
  // to 2 are old. Their results carry no content_ref, so the two references in message 2 are the
  // only ones in the request.
  for (int i = 0; i < 4; ++i) {
    messages += fmt::format(R"(,
    {{"role":"assistant","content":[{{"type":"tool_use","id":"u{0}","name":"Read","input":{{"file_path":"f{0}"}}}}]}},
    {{"role":"user","content":[{{"type":"tool_result","tool_use_id":"u{0}","content":"text {0}"}}]}})",
                            i);
  }
  // The value goes in as raw JSON, so "42" becomes a number as content. Being last, and left out
  // of the envelope, it does not change which messages are old.
  if (!odd_content.empty()) messages += fmt::format(R"(, {{"role":"assistant","content":{}}})", odd_content);
  return fmt::format(R"({{"model":"local:m","messages":[{}]}})", messages);
}

// Builds a new config and a new layer map on each call, so a test may clear the map without
// affecting another. Enabled stays false: Apply, called directly, needs CompositorEnabled and the
// layers, not the master switch.
std::shared_ptr<OptimizeConfig> WithLayers() {
  auto cfg = std::make_shared<OptimizeConfig>();
  cfg->CompositorEnabled = true;
  cfg->ContextMaxTokens = 10000;
  cfg->ContentLayers = std::make_shared<ContentLayerMap>();
  cfg->ContentLayers->emplace("cr_t1", Layer("cr_t1", {Tier("summary", R"("build failed: 3 errors")", 0.72),
                                                       Tier("breadcrumb", R"("build log")", 0.1)}));
  // Confidence 0 is enough for a breadcrumb, so this layer is still usable.
  cfg->ContentLayers->emplace("cr_note", Layer("cr_note", {Tier("breadcrumb", R"("a note")", 0)}));
  return cfg;
}

TEST(CompositorMiddleware, ReplacesOnlyTheContentOfOldBlocks) {
  testutil::LogCapture log;
  auto cfg = WithLayers();
  RequestContext ctx = testing::ContextOf(Conversation());
  ctx.PressureTier = PressureTier::Medium;
  // A copy is needed because Apply rewrites the messages inside ctx.
  const Messages before = *ctx.Messages;
  ASSERT_TRUE(CompositorMiddleware().Apply(ctx, *cfg));

  const Messages& after = *ctx.Messages;
  ASSERT_EQ(after.size(), before.size());
  // The tool result keeps its id and its failure flag; the image keeps its
  // bytes; the text block keeps its other keys.
  EXPECT_EQ(after[2].content.text(),
            R"([{"type":"tool_result","tool_use_id":"t1","is_error":true,"content_ref":"cr_t1","content":"build failed: 3 errors"},)"
            R"({"type":"image","source":{"type":"base64","media_type":"image/png","data":"AA=="}},)"
            R"({"type":"text","text":"a note","content_ref":"cr_note","cache_control":{"type":"ephemeral"}}])");
  // Message 2 is the one old message with references. Messages 0 and 1 are old too, but without a
  // reference they must stay equal to the copy.
  for (size_t i = 0; i < after.size(); ++i) {
    // Thinking blocks and calls included.
    if (i != 2) {
      EXPECT_EQ(after[i].content, before[i].content) << i;
    }
  }
  EXPECT_TRUE(testutil::IsValidMessagesRequest(testing::WrittenBack(ctx)));

  EXPECT_EQ(ctx.Trace->CompositorLayersProvided, 2);
  EXPECT_EQ(ctx.ContentLayers, cfg->ContentLayers);
  ASSERT_TRUE(ctx.OriginalStore);
  // The stored original is the plain text of the result, not the JSON list of blocks that held it.
  EXPECT_EQ(ctx.OriginalStore->GetOriginalContent("cr_t1").value_or(""), "BUILD LOG with very many lines");
  EXPECT_EQ(ctx.OriginalStore->GetOriginalContent("cr_note").value_or(""), "also this");
  // 10 messages at "medium": 2 old; the log counts every block's tokens.
  EXPECT_THAT(log.LinesWith("[optimize] compositor:"),
              ElementsAre(::testing::MatchesRegex(R"(\[optimize\] compositor: mode=compositor selections=2 tokens=[0-9]+)")));
}

TEST(CompositorMiddleware, WhenItChangesNothing) {
  testutil::LogCapture log;
  struct Case {
    std::string name, body;
    bool enabled, layers, logged;
  };
  const Case cases[] = {
      {"switched off", Conversation(), false, true, false},
      {"no layers", Conversation(), true, false, false},
      // A content that is neither a list nor a string: selections are still
      // made and logged, but nothing is written back.
      {"odd message", Conversation("42"), true, true, true},
  };
  for (const auto& c : cases) {
    log.Clear();
    auto cfg = WithLayers();
    cfg->CompositorEnabled = c.enabled;
    // This leaves a map that is present but empty, which must count as no layers just as a null
    // one does.
    if (!c.layers) cfg->ContentLayers->clear();
    RequestContext ctx = testing::ContextOf(c.body);
    ctx.PressureTier = PressureTier::Medium;
    const std::string before = testing::WrittenBack(ctx);
    ASSERT_TRUE(CompositorMiddleware().Apply(ctx, *cfg));
    EXPECT_EQ(testing::WrittenBack(ctx), before) << c.name;
    if (c.logged) {
      EXPECT_THAT(log.LinesWith("[optimize] compositor:"),
                  ElementsAre(::testing::HasSubstr("selections=2"))) << c.name;
    } else {
      // The unchanged request alone could not show that the stage was skipped, since the odd
      // message also leaves it unchanged. The missing log line and the zero in the trace do.
      EXPECT_THAT(log.LinesWith("[optimize] compositor:"), IsEmpty()) << c.name;
      EXPECT_EQ(ctx.Trace->CompositorLayersProvided, 0) << c.name;
    }
  }
}

TEST(CompositorMiddleware, EnvelopeOfTheMessages) {
  RequestContext ctx = testing::ContextOf(
      R"({"model":"m","system":"be brief","messages":[{"role":"user","content":"hi"},{"role":"assistant","content":7},)"
      R"({"role":"assistant","content":[{"type":"tool_use","id":"t1","name":"Read","input":{"file_path":"a"}}]}]})");
  protocol::RequestEnvelope env = requestContextToEnvelope(ctx);
  EXPECT_EQ(env.protocol_version, 1);
  EXPECT_EQ(env.envelope_type, "request");
  EXPECT_EQ(env.model, "m");
  ASSERT_EQ(env.system_prompt.sections.size(), 1u);
  EXPECT_EQ(env.system_prompt.sections[0].section_id, "main");
  EXPECT_EQ(env.system_prompt.sections[0].tier, 1);
  EXPECT_EQ(env.system_prompt.sections[0].content, "be brief");
  // The message that is neither form is left out; numbering keeps counting.
  ASSERT_EQ(env.exchanges.size(), 2u);
  EXPECT_EQ(env.exchanges[0].exchange_id, "ex_msg_0");
  EXPECT_EQ(env.exchanges[1].exchange_id, "ex_msg_2");
  EXPECT_EQ(env.exchanges[1].sequence, 2);
  // A tool_use block changes its type name in the envelope, while its id, name and input carry
  // over, the input as the same JSON text.
  const auto& call = env.exchanges[1].messages[0].content[0];
  EXPECT_EQ(call.type, "tool_invocation");
  EXPECT_EQ(call.invocation_id, "t1");
  EXPECT_EQ(call.tool_name, "Read");
  EXPECT_EQ(call.arguments.text(), R"({"file_path":"a"})");
}

}  // namespace
}  // namespace vornami::optimize
