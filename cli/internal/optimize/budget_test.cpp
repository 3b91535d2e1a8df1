/*
 * Exercises budget trimming on small hand-built conversations: how messages fall into turn groups,
 * how the breadcrumb names and shortens tool uses, and which groups survive a limit. Msg parses
 * JSON text into a message, while Call and Result use it to build the two sides of a tool
 * exchange. The padding of a result steers the trimming, since the estimate is content bytes over
 * four.
 */
#include "optimize/budget.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "optimize/trace.h"

namespace vornami::optimize {
namespace {

namespace json = base::json;

// The content is JSON, so a plain string needs its own quotes. Text that does not parse fails the
// test but still returns a message, with empty content.
translate::AnthropicMessage Msg(std::string role, std::string_view content) {
  auto raw = json::Raw::Parse(content);
  EXPECT_TRUE(raw) << content;
  return {.role = std::move(role), .content = raw ? *raw : json::Raw{}};
}

// The input goes in as raw JSON, which lets a test pass something other than an object.
translate::AnthropicMessage Call(std::string_view id, std::string_view name, std::string_view input) {
  return Msg("assistant", fmt::format(R"([{{"type":"tool_use","id":"{}","name":"{}","input":{}}}])", id, name, input));
}

// With a one-letter id the JSON around the padding takes 55 bytes, so 400 bytes of padding count
// as 455 / 4 = 113 tokens.
translate::AnthropicMessage Result(std::string_view id, size_t bytes) {
  return Msg("user", fmt::format(R"([{{"type":"tool_result","tool_use_id":"{}","content":"{}"}}])", id,
                                 std::string(bytes, 'r')));
}

std::vector<size_t> GroupSizes(const std::vector<TurnGroup>& groups) {
  std::vector<size_t> out;
  for (const auto& g : groups) out.push_back(g.size());
  return out;
}

TEST(TurnGroups, FormsFromTheStartOfTheList) {
  // prompt, call, result, then call/result pairs, then a final answer.
  Messages m = {Msg("user", R"("go")"), Call("a", "Read", "{}"), Result("a", 1),
                Call("b", "Read", "{}"), Result("b", 1), Call("c", "Bash", "{}"), Result("c", 1),
                Msg("assistant", R"("done")")};
  EXPECT_THAT(GroupSizes(buildTurnGroups(m)), ::testing::ElementsAre(3u, 2u, 2u, 1u));

  Messages chat = {Msg("user", R"("q")"), Msg("assistant", R"("a")"), Msg("user", R"("q2")"),
                   Call("x", "Read", "{}"), Msg("assistant", R"("odd")"), Msg("user", R"("u")"),
                   Msg("user", R"("u2")")};
  // The call x is followed by an assistant message, so its group ends at two. "odd" makes no call
  // and "u" has no assistant after it, so each stands alone.
  EXPECT_THAT(GroupSizes(buildTurnGroups(chat)), ::testing::ElementsAre(2u, 2u, 1u, 1u, 1u));
  EXPECT_TRUE(hasToolUse("user", Call("x", "Read", "{}").content));
  EXPECT_FALSE(hasToolUse("assistant", Msg("assistant", R"("text")").content));
}

TEST(Breadcrumb, ListsDistinctToolsAndTargets) {
  const std::string long_cmd(100, 'c');
  std::vector<TurnGroup> dropped = {
      {Call("1", "Read", R"({"file_path":"src/a.go"})"), Result("1", 1)},
      {Call("2", "Read", R"({"file_path":"src/a.go"})"), Result("2", 1)},
      {Call("3", "read", R"({"path":"src/a.go"})"), Result("3", 1)},
      {Call("4", "Bash", fmt::format(R"({{"command":"{}"}})", long_cmd)), Result("4", 1)},
      {Call("5", "Grep", R"({"pattern":"func main"})"), Call("6", "TodoWrite", R"({"todos":[]})"),
       Call("7", "Edit", R"("not an object")")},
  };
  EXPECT_EQ(generateBreadcrumb(dropped),
            "[Earlier context trimmed. Tools used: Read src/a.go, read src/a.go, Bash " +
                std::string(40, 'c') + "..., Grep func main, TodoWrite, Edit]");
  EXPECT_EQ(generateBreadcrumb({{Msg("user", R"("hi")"), Msg("assistant", R"("hello")")}}), "");
}

TEST(Breadcrumb, StopsPastTheSoftLimitWithACount) {
  std::vector<TurnGroup> dropped;
  for (int i = 0; i < 40; ++i) {
    dropped.push_back({Call(std::to_string(i), "Read",
                            fmt::format(R"({{"file_path":"/home/user/project/src/module_{:02}/file.go"}})", i))});
  }
  // The opening takes 38 bytes. Five entries bring the text to 271, still within 280, and the
  // sixth to 318, which leaves 40 - 6 = 34 unnamed.
  std::string crumb = generateBreadcrumb(dropped);
  // Each entry is 44 bytes plus ", "; the 6th takes the text past 280 bytes.
  EXPECT_TRUE(crumb.ends_with("/home/user/project/src/module_05/file.go, ... +34 more]")) << crumb;
}

TEST(TrimToBudget, DropsOldestMiddleGroupsAndInsertsBreadcrumb) {
  // Groups: [prompt,call,result] [call,result] x4 [answer]; each result 400 bytes.
  Messages m = {Msg("user", R"("start")"), Call("a", "Read", R"({"file_path":"a.go"})"), Result("a", 400)};
  for (char c : std::string("bcde")) {
    std::string id(1, c);
    m.push_back(Call(id, "Read", fmt::format(R"({{"file_path":"{}.go"}})", id)));
    m.push_back(Result(id, 400));
  }
  m.push_back(Msg("assistant", R"("done")"));
  RequestTrace trace;
  // first ≈ 137, last 1, reserve 75, each middle ≈ 130: two middle groups fit in 480.
  Messages out = trimToBudget(m, json::Raw{}, 480, &trace);
  // The prompt group, one breadcrumb, the pairs d and e, and the answer. The fixed part is about
  // 208 and each pair 131: 339 and 470 fit, while a third pair would make 601.
  ASSERT_EQ(out.size(), 3u + 1u + 4u + 1u);
  const std::string crumb = "[Earlier context trimmed. Tools used: Read b.go, Read c.go]";
  EXPECT_EQ(out[3].role, "user");
  EXPECT_EQ(out[3].content.text(), json::Quote(crumb));
  EXPECT_EQ(out[4].content, m[7].content);  // call d
  EXPECT_EQ(out.back().content, m.back().content);
  EXPECT_TRUE(trace.BreadcrumbGenerated);
  EXPECT_EQ(trace.BreadcrumbLen, static_cast<int64_t>(crumb.size()));

  // A limit below the fixed part drops every middle group.
  Messages tight = trimToBudget(m, json::Raw{}, 10, nullptr);
  // The fixed part is over 10 before any middle group is added, so the search stops at once. The
  // null trace must be accepted although a breadcrumb is inserted.
  ASSERT_EQ(tight.size(), 3u + 1u + 1u);
  EXPECT_EQ(tight[3].content.text(),
            json::Quote("[Earlier context trimmed. Tools used: Read b.go, Read c.go, Read d.go, Read e.go]"));
}

TEST(TrimToBudget, LeavesShortOrFittingConversationsAlone) {
  Messages four = {Msg("user", R"("go")"), Call("a", "Read", "{}"), Result("a", 4000),
                   Msg("assistant", R"("done")")};
  EXPECT_EQ(trimToBudget(four, json::Raw{}, 10, nullptr).size(), 4u);  // two groups
  // Two messages come back before any estimate is made, so the size of the result does not matter.
  Messages two = {Msg("user", R"("go")"), Result("a", 4000)};
  EXPECT_EQ(trimToBudget(two, json::Raw{}, 1, nullptr).size(), 2u);

  Messages chat;
  for (int i = 0; i < 6; ++i) {
    chat.push_back(Msg("user", fmt::format(R"("{}")", std::string(400, 'q'))));
    chat.push_back(Msg("assistant", R"("a")"));
  }
  EXPECT_EQ(trimToBudget(chat, json::Raw{}, 100000, nullptr).size(), 12u);
  // Dropped groups without tool calls: no breadcrumb, trace untouched.
  RequestTrace trace;
  // Each pair counts 100, so the six come to 600. First, last and reserve make 275, and one more
  // pair would give 375. The reserve decides this even though no breadcrumb follows: without it a
  // middle pair would fit at exactly 300.
  Messages out = trimToBudget(chat, json::Raw{}, 300, &trace);
  EXPECT_EQ(out.size(), 4u);  // first and last group only
  EXPECT_FALSE(trace.BreadcrumbGenerated);
  EXPECT_EQ(trace.BreadcrumbLen, 0);
}

}  // namespace
}  // namespace vornami::optimize
