/*
 * Checks the sample prompts from the bottom up: flattening of single values, splitting and joining
 * of messages, the generated Go files, the built-in session as a whole, and finally the cut to
 * token targets. Several expectations are counts or phrases taken from the constant texts in
 * corpus.cpp, so editing the session there usually means adjusting numbers or words here.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/json.h"
#include "setup/setup.h"
#include "testutil/matchers.h"
#include "testutil/request_check.h"

namespace vornami::setup {
namespace {

namespace json = base::json;
using ::testing::HasSubstr;
using ::testing::Not;

// Uses EXPECT because the ASSERT macros need a function that returns void. On bad JSON the test is
// marked as failed and continues with an empty value.
json::Raw R(std::string_view text) {
  auto r = json::Raw::Parse(text);
  EXPECT_TRUE(r.has_value()) << text;
  return r ? *r : json::Raw{};
}

TEST(Flatten, BlocksStringsAndOddValues) {
  struct Case {
    const char* name;
    std::string content;
    std::string want;
  } cases[] = {
      {"tool result text", R"([{"type":"tool_result","tool_use_id":"t1","content":"ok"}])", "ok "},
      {"tool call input as raw JSON", R"([{"type":"tool_use","id":"t","name":"Read","input":{"file_path":"/a"}}])",
       R"({"file_path":"/a"} )"},
      {"text then call", R"([{"type":"text","text":"hi"},{"type":"tool_use","input":{}}])", "hi {} "},
      {"plain string", R"("just text")", "just text"},
      {"number kept raw", "42", "42"},
  };
  // The trailing space in the expected block texts is intended: flattenContent adds one after each
  // part, but none after a plain string or number.
  for (const auto& c : cases) EXPECT_EQ(flattenContent(R(c.content)), c.want) << c.name;
  EXPECT_EQ(flattenContent(json::Raw{}), "");

  EXPECT_EQ(flattenMessage(R(R"({"role":"user","content":"hello"})")), "user: hello");
  EXPECT_EQ(flattenMessage(R(R"({"role":"assistant","content":[{"type":"text","text":"x"}]})")), "assistant: x ");
  EXPECT_EQ(flattenMessage(R("[1,2]")), "[1,2]");  // not a message: its JSON
}

TEST(SplitMessages, EmptyAndNonListValuesFail) {
  EXPECT_EQ(splitMessages(json::Raw{}).error().message(), "no messages");
  // Valid JSON of the wrong kind: the object parses in R, so the failure comes from splitMessages
  // itself.
  EXPECT_FALSE(splitMessages(R(R"({"a":1})")).has_value());
}

TEST(AssemblePrompt, BlankLineAfterEachPart) {
  EXPECT_EQ(assemblePrompt("sys", {"user: a", "assistant: b"}), "sys\n\nuser: a\n\nassistant: b\n\n");
  EXPECT_EQ(assemblePrompt("", {"user: a"}), "user: a\n\n");
}

TEST(GenServiceFile, NamesFollowTheService) {
  std::string store = genServiceFile("billing", "store");
  EXPECT_THAT(store, HasSubstr("type BillingStore struct"));
  EXPECT_THAT(store, HasSubstr("FROM billing WHERE"));
  EXPECT_THAT(store, Not(HasSubstr("ENT")));
  // The second kind is an arbitrary word, which pins down that everything except "store" gives a
  // handler.
  for (const char* kind : {"handler", "anything"}) {
    std::string h = genServiceFile("audit", kind);
    EXPECT_THAT(h, HasSubstr("type AuditHandler struct")) << kind;
    EXPECT_THAT(h, Not(HasSubstr("TT"))) << kind;
  }
}

TEST(EmbeddedCorpus, IsAValidAgentSession) {
  json::RawObject obj = embeddedCorpusObj();
  auto messages = json::ScanArray(obj["messages"]);
  ASSERT_THAT(messages, testutil::IsOk());
  // One request, 36 reads, one edit and one test run at two messages each, plus the finding and
  // the summary: 1 + 76 + 2 = 79.
  EXPECT_EQ(messages->size(), 79u);
  auto tools = json::ScanArray(obj["tools"]);
  ASSERT_THAT(tools, testutil::IsOk());
  EXPECT_EQ(tools->size(), 6u);
  EXPECT_EQ(obj["model"].text(), R"("qwen3.5:9b")");
  json::Writer w;
  w.Object(obj);
  // Every call answered by its result, no empty message, distinct tools.
  EXPECT_TRUE(testutil::IsValidMessagesRequest(w.str()));
  // Together the two checks fix the number of reads at 36, since numbering starts at 00.
  EXPECT_THAT(obj["messages"].text(), HasSubstr(R"("id":"toolu_read_35")"));
  EXPECT_THAT(obj["messages"].text(), Not(HasSubstr("toolu_read_36")));
}

TEST(BuildRealisticSamples, CutsTheNewestMessagesToEachTarget) {
  auto none = BuildRealisticSamples({});
  ASSERT_THAT(none, testutil::IsOk());
  EXPECT_TRUE(none->empty());

  // Given out of order on purpose, to show that the result is sorted.
  auto got = BuildRealisticSamples({4096, 1'000'000, 8192});
  ASSERT_THAT(got, testutil::IsOk());
  ASSERT_EQ(got->size(), 3u);
  EXPECT_EQ((*got)[0].TargetTokens, 1'000'000);  // largest first
  EXPECT_EQ((*got)[1].TargetTokens, 8192);
  EXPECT_EQ((*got)[2].TargetTokens, 4096);
  for (const auto& s : *got) {
    EXPECT_EQ(s.EstTokens, static_cast<int64_t>(s.Prompt.size() / 4));
    // The session's end is always there; the system text leads.
    EXPECT_THAT(s.Prompt, HasSubstr("time-based sweep"));
    EXPECT_TRUE(s.Prompt.starts_with("You are an interactive command-line tool")) << s.Prompt.substr(0, 80);
  }
  // The whole session fits a target above its size, and its estimate stays below.
  EXPECT_LT((*got)[0].EstTokens, (*got)[0].TargetTokens);
  // These words occur only in the oldest message, so finding them proves that the cut reached the
  // start.
  EXPECT_THAT((*got)[0].Prompt, HasSubstr("idempotency-key support"));
  // 4096 tokens allow 13107 characters of flattened text (blank lines not counted).
  EXPECT_LE((*got)[2].Prompt.size(), 13107u + 2 * 79 + 2);
  // Doubling the target raises the budget from 13107 to 26214 characters, which must admit at
  // least one more message.
  EXPECT_LT((*got)[2].Prompt.size(), (*got)[1].Prompt.size());
}

TEST(BuildRealisticSamples, TargetTooSmallForTheNewestMessageGivesNone) {
  // Ten tokens allow 32 characters, less than the system text alone, so the target is skipped
  // without an error.
  auto got = BuildRealisticSamples({10});
  ASSERT_THAT(got, testutil::IsOk());
  EXPECT_TRUE(got->empty());
}

}  // namespace
}  // namespace vornami::setup
