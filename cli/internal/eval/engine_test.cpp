/*
 * Checks how a scenario is played against a chat server and how its last reply is turned into
 * measurements. The first tests cover the building blocks on their own: call hashing, collecting
 * calls from a reply, converting tools and the single HTTP chat call. The fixture tests then run
 * whole scenarios through the engine against an in-process fake server, comparing the requests it
 * recorded with the script and the returned result with the queued replies. Mappers save under the
 * home folder in the background, so tests that hold one wait for its saves before the temporary
 * home goes away. The last test pins the JSON form of a result record.
 */
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "eval/engine.h"
#include "eval/internal/eval.h"
#include "testutil/fake_ollama.h"
#include "testutil/matchers.h"
#include "testutil/process.h"
#include "testutil/temp_dir.h"

namespace vornami::eval {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testutil::FakeReply;
using namespace std::chrono_literals;

// Builds a reply as if the server had sent it. The arguments in `calls` are parsed and unwrapped
// at once, so each second string must be valid JSON; use "{}" rather than an empty string for a
// call without arguments.
OllamaChatResponse replyWith(std::string content, std::string thinking = "",
                             std::vector<std::pair<std::string, std::string>> calls = {}) {
  OllamaChatResponse r;
  r.message.role = "assistant";
  r.message.content = std::move(content);
  r.message.thinking = std::move(thinking);
  for (auto& [name, args] : calls) {
    translate::OllamaToolCall tc;
    tc.function.name = name;
    tc.function.arguments = base::json::Raw::Parse(args).value();
    r.message.tool_calls.push_back(std::move(tc));
  }
  return r;
}

// The empty description is deliberate: the conversion test relies on it to show that the key is
// written even when there is no text.
translate::AnthropicTool namedTool(std::string name) {
  return {.name = std::move(name),
          .description = "",
          .input_schema = base::json::Raw::Trusted(R"({"type":"object","properties":{}})")};
}

// The messages of a recorded chat request.
std::vector<nlohmann::json> chatMessages(const testutil::RecordedRequest& req) {
  // Decodes the body into a local first, then copies the messages out, so the result does not
  // depend on the recorded request staying alive.
  auto body = testutil::FakeOllama::BodyJSON(req);
  return body["messages"].get<std::vector<nlohmann::json>>();
}

// ---- fingerprints ----------------------------------------------------------

TEST(CallFingerprint, HashesNameAndArgumentsBackToBack) {
  struct Case {
    ToolCall call;
    std::string want;
  };
  // The expected strings are name, colon and eight lower-case hex digits, zero-padded, so
  // fingerprints have a fixed-width tail. The first value is written out as a literal rather than
  // computed, which catches a change to the hash function itself; the last case would follow such
  // a change unnoticed.
  const Case cases[] = {
      // The 21 bytes read_file{"path":"a"}.
      {{"read_file", R"({"path":"a"})"}, "read_file:415e1736"},
      // No arguments: the name alone; the empty input is the offset basis.
      {{"", ""}, ":811c9dc5"},
      {{"git_status", ""}, fmt::format("git_status:{:08x}", fnv1a32("git_status"))},
  };
  for (const auto& c : cases) EXPECT_EQ(callFingerprint(c.call), c.want) << c.call.name;
  // No separator: moving a byte between name and arguments keeps the hash.
  EXPECT_EQ(fnv1a32(R"({"path":"a"})", fnv1a32("read_file")),
            fnv1a32(R"(read_file{"path":"a"})"));
}

// ---- the tool-call collector ---------------------------------------------------

TEST(AllToolCalls, NativeCallsElseTextCalls) {
  struct Case {
    const char* name;
    OllamaChatResponse reply;
    std::vector<std::string> names;
    std::vector<std::string> args;
    // Counts only calls dug out of the message text; native calls leave it at 0.
    int64_t text_calls;
  };
  // In the first case the text also holds a write_file call, which must vanish without being
  // counted, because native calls exist. In the second, the arguments keep the space after the
  // colon: they are passed on as written, not re-serialised, and that matters because fingerprints
  // hash the argument bytes.
  const Case cases[] = {
      {"native calls win over calls in the text",
       replyWith(R"(<tool_call>{"name":"write_file","arguments":{}}</tool_call>)", "",
                 {{"read_file", R"({"path":"a"})"}, {"list_files", R"({"path":"/"})"}}),
       {"read_file", "list_files"},
       {R"({"path":"a"})", R"({"path":"/"})"},
       0},
      {"calls recovered from the text are counted",
       replyWith("I'll look.\n<tool_call>{\"name\":\"read_file\",\"arguments\":{\"path\": \"b\"}}"
                 "</tool_call>"),
       {"read_file"},
       {R"({"path": "b"})"},
       1},
      {"thinking alone holds no calls",
       replyWith("", R"(<tool_call>{"name":"read_file","arguments":{}}</tool_call>)"),
       {},
       {},
       0},
      {"plain text holds no calls", replyWith("Hello there."), {}, {}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A null mapper leaves names as the model wrote them, so the list of mappings must stay empty
    // in each case.
    auto got = allToolCalls(c.reply, nullptr);
    EXPECT_EQ(callNames(got.calls), c.names);
    std::vector<std::string> args;
    for (const auto& call : got.calls) args.push_back(call.arguments);
    EXPECT_EQ(args, c.args);
    EXPECT_EQ(got.text_calls, c.text_calls);
    EXPECT_TRUE(got.mappings.empty());
  }
}

// A mapping is recorded only when a name really changes, so the record shows which calls the model
// misnamed.
TEST(AllToolCalls, MapperRenamesAndRecordsEachMapping) {
  // Declared before the mapper so that the temporary home is still there when the mapper is
  // destroyed.
  testutil::TempHome home;
  auto mapper = toolmap::NewMapper("m", {"read_file", "list_files"});
  struct Case {
    OllamaChatResponse reply;
    std::vector<std::string> names;
    std::vector<toolmap::Mapping> mappings;
  };
  // READ_FILE differs from a known tool only in case, and list_files beside it matches outright
  // and so adds no mapping. list_filez is one letter away from list_files and is caught by edit
  // distance. deploy resembles neither tool, so it passes through unchanged and unrecorded.
  const Case cases[] = {
      {replyWith("", "", {{"READ_FILE", "{}"}, {"list_files", "{}"}}),
       {"read_file", "list_files"},
       {{"READ_FILE", "read_file", "exact_case"}}},
      {replyWith(R"(<tool_call>{"name":"list_filez","arguments":{}}</tool_call>)"),
       {"list_files"},
       {{"list_filez", "list_files", "levenshtein"}}},
      {replyWith("", "", {{"deploy", "{}"}}), {"deploy"}, {}},
  };
  for (const auto& c : cases) {
    auto got = allToolCalls(c.reply, mapper.get());
    EXPECT_EQ(callNames(got.calls), c.names);
    EXPECT_EQ(got.mappings, c.mappings);
  }
  // Lets pending saves finish while the temporary home still exists.
  mapper->WaitForSaves();
}

// ---- converting tools ------------------------------------------------------------

TEST(ConvertToolsToOllama, KeepsSchemaAndAlwaysWritesDescription) {
  // No tools give an empty value rather than "[]"; the chat call then leaves the "tools" key out
  // of its request, as the first case of the request test shows.
  EXPECT_TRUE(ConvertToolsToOllama({}).empty());
  auto raw = ConvertToolsToOllama(
      {{.name = "a", .description = "Does a", .input_schema = base::json::Raw::Trusted(R"({"type":"object","required":["x"]})")},
       namedTool("b")});
  // Compared byte for byte: tools stay in input order, and a schema goes through with its own
  // keys, here "required" without "properties".
  EXPECT_EQ(raw.text(),
            R"([{"type":"function","function":{"name":"a","description":"Does a","parameters":{"type":"object","required":["x"]}}},)"
            R"({"type":"function","function":{"name":"b","description":"","parameters":{"type":"object","properties":{}}}}])");
}

// ---- the chat call ---------------------------------------------------------------

TEST(CallOllama, SendsOneNonStreamedRequestWithFixedOptions) {
  testutil::FakeOllama ollama;
  // One standing reply serves both cases, so what differs between them is the request alone.
  ollama.On("/api/chat").Always(FakeReply::ChatMessage("done", "hmm", {{"read_file", R"({"path":"x"})"}}));
  struct Case {
    const char* name;
    ChatCall call;
    std::string want;
  };
  // Built by the same conversion the call uses and spliced into the expected body, so this test
  // checks where the tools land, not how they are written.
  const std::string tools = ConvertToolsToOllama({namedTool("read_file")}).text();
  // Bodies are matched as text, which fixes the key order as well. Temperature is sent even at its
  // default of 0, while top_p and top_k appear only when set. The system prompt becomes a message
  // ahead of the conversation, and "think" is written whether true or false.
  const Case cases[] = {
      {"defaults: temperature 0, thinking off, no tools, no system message",
       {.model = "m"},
       R"({"model":"m","messages":[{"role":"user","content":"hi"}],"stream":false,)"
       R"("options":{"num_predict":4096,"temperature":0},"think":false})"},
      {"scenario settings and a system prompt",
       {.model = "m",
        .tools = ConvertToolsToOllama({namedTool("read_file")}),
        .system_prompt = "Be brief.",
        .think = true,
        .temperature = 0.7,
        .top_p = 0.9,
        .top_k = 40},
       R"({"model":"m","messages":[{"role":"system","content":"Be brief."},{"role":"user","content":"hi"}],)"
       R"("stream":false,"options":{"num_predict":4096,"temperature":0.7,"top_p":0.9,"top_k":40},)"
       R"("tools":)" + tools + R"(,"think":true})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The table is const and holds no server address, so each case works on a copy and fills that
    // in.
    ChatCall call = c.call;
    call.base_url = ollama.url();
    // The fake server keeps its record across cases, so the check for exactly one request has to
    // count from here.
    const size_t before = ollama.Requests("/api/chat").size();
    auto reply = callOllama(base::Context::Background(), call, {{.role = "user", .content = "hi"}});
    ASSERT_THAT(reply, testutil::IsOk());
    auto reqs = ollama.Requests("/api/chat");
    // Must stop the test on failure: the checks below read the last element.
    ASSERT_EQ(reqs.size(), before + 1);
    EXPECT_EQ(reqs.back().method, "POST");
    EXPECT_EQ(reqs.back().Header("Content-Type"), "application/json");
    EXPECT_EQ(reqs.back().body, c.want);
    EXPECT_EQ(reply->model, "m");
    EXPECT_EQ(reply->message.content, "done");
    EXPECT_EQ(reply->message.thinking, "hmm");
    ASSERT_EQ(reply->message.tool_calls.size(), 1u);
    EXPECT_EQ(reply->message.tool_calls[0].function.arguments.text(), R"({"path":"x"})");
    EXPECT_TRUE(reply->done);
  }
}

// Covers two kinds of failure: a refused status, whose message carries the code and the body, and
// a successful status whose body cannot be decoded.
TEST(CallOllama, FailuresCarryTheirCause) {
  testutil::FakeOllama ollama;
  // Longer than the 4096-byte cut, so the expected message ends after 4096 of the 5000 characters
  // with no mark of the cut.
  const std::string long_body(5000, 'x');
  struct Case {
    const char* name;
    FakeReply reply;
    std::string want;  // exact, or the start when `prefix`
    bool prefix = false;
  };
  // Not const, because each reply is moved into the fake server. Cases whose ending is the JSON
  // parser's own wording compare only the start; an empty body has a fixed text, "EOF", and is
  // compared in full.
  Case cases[] = {
      {"refused status reports the body", FakeReply::Error(500, "model crashed"),
       R"(ollama error: status 500: {"error":"model crashed"})"},
      {"a long body is cut at 4096 bytes", FakeReply::Text(404, long_body),
       "ollama error: status 404: " + long_body.substr(0, 4096)},
      {"not JSON", FakeReply::Json("<html>"), "decode response: ", true},
      {"empty body", FakeReply::Json(""), "decode response: EOF"},
      {"a message that is no object", FakeReply::Json(R"({"message":[1]})"), "decode response: ", true},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each pass queues one reply and makes one call, so no reply is left over to answer the next
    // case.
    ollama.On("/api/chat").Reply(std::move(c.reply));
    auto reply = callOllama(base::Context::Background(), {.base_url = ollama.url(), .model = "m"},
                            {{.role = "user", .content = "hi"}});
    ASSERT_FALSE(reply.has_value());
    if (c.prefix) {
      EXPECT_THAT(reply.error().message(), StartsWith(c.want));
    } else {
      EXPECT_EQ(reply.error().message(), c.want);
    }
  }

  // Only the first value of the body counts.
  ollama.On("/api/chat").Reply(FakeReply::Json(R"({"model":"m","message":{"role":"assistant","content":"a"},"done":true} trailing)"));
  // The conversation is empty here, since only the decoding of the reply is under test.
  auto first = callOllama(base::Context::Background(), {.base_url = ollama.url(), .model = "m"}, {});
  ASSERT_THAT(first, testutil::IsOk());
  EXPECT_EQ(first->message.content, "a");
}

// In these three failures no usable reply arrives, and the shared "ollama request: " prefix sets
// them apart from a refused status or a bad body.
TEST(CallOllama, TransportFailuresTimeOutsAndCancellation) {
  // A loopback port picked as free, so the connection is refused at once instead of waiting for a
  // time-out.
  const std::string closed = fmt::format("http://127.0.0.1:{}", testutil::FreeLoopbackPort());
  auto refused = callOllama(base::Context::Background(), {.base_url = closed, .model = "m"}, {});
  ASSERT_FALSE(refused.has_value());
  EXPECT_THAT(refused.error().message(),
              StartsWith(fmt::format("ollama request: Post \"{}/api/chat\": dial tcp", closed)));

  testutil::FakeOllama ollama;
  // The hanging reply is a standing one because both the time-out and the cancellation below need
  // it.
  ollama.On("/api/chat").Always(FakeReply::Chat("late").Hang());
  auto timed_out = callOllama(base::Context::Background(),
                              {.base_url = ollama.url(), .model = "m", .timeout = 100ms}, {});
  ASSERT_FALSE(timed_out.has_value());
  EXPECT_THAT(timed_out.error().message(), StartsWith("ollama request: Post "));
  EXPECT_THAT(timed_out.error().message(), HasSubstr("Client.Timeout"));

  // No time-out of its own: the caller's context ends the call.
  base::Context ctx = base::Context::Background().WithCancel();
  // callOllama blocks this thread, so the cancel has to come from another one. The pause gives the
  // request time to get under way first.
  std::thread canceller([&] {
    std::this_thread::sleep_for(100ms);
    ctx.Cancel();
  });
  auto canceled = callOllama(ctx, {.base_url = ollama.url(), .model = "m"}, {});
  // Joined before the first assertion: ASSERT returns from the test on failure, and destroying a
  // thread that is still joinable would terminate the whole program. The join also ends the use of
  // `ctx` by reference.
  canceller.join();
  ASSERT_FALSE(canceled.has_value());
  EXPECT_THAT(canceled.error().message(), StartsWith("ollama request: "));
  EXPECT_THAT(canceled.error().message(), HasSubstr("context canceled"));
}

// ---- one scenario ------------------------------------------------------------------

class RunScenarioTest : public ::testing::Test {
 protected:
  // Declaration order matters here: engine_ reads ollama_.url() in its initialiser, so the server
  // must be constructed before it, and home_, being first, is destroyed last.
  testutil::TempHome home_;  // mappers read and write ~/.vornami
  testutil::FakeOllama ollama_;
  Engine engine_{.OllamaURL = ollama_.url(), .Model = "m", .Timeout = 5s};
  const base::Context ctx_ = base::Context::Background();

  // The grader passes anything and fills in only identity, score and details. Whatever else a test
  // finds in the result, such as tool names, hashes or character counts, was therefore put there
  // by the engine.
  static Scenario scenario(std::vector<Turn> turns, std::vector<translate::AnthropicTool> tools = {}) {
    return {.ID = "s1",
            .Category = "multi_turn",
            .Name = "S",
            .Turns = std::move(turns),
            .Tools = std::move(tools),
            .Grader = [](const OllamaChatResponse&, const Scenario& s) {
              ScenarioResult r;
              r.scenario_id = s.ID;
              r.category = s.Category;
              r.passed = true;
              r.score = 1;
              r.details = "ok";
              return r;
            }};
  }
  // Flattens messages to "role:content", so an assistant message that only calls tools shows up as
  // "assistant:". Both keys must be present, because operator[] on a const JSON object does not
  // tolerate a missing key.
  static std::vector<std::string> roles(const std::vector<nlohmann::json>& messages) {
    std::vector<std::string> out;
    for (const auto& m : messages) out.push_back(m["role"].get<std::string>() + ":" +
                                                 m["content"].get<std::string>());
    return out;
  }
};

// A tool turn needs an assistant message before it to answer. The engine gets one by sending the
// conversation so far when it meets the first tool turn that has something before it, then sends
// the rest in one final call.
TEST_F(RunScenarioTest, ConversationOrderAndNumberOfCalls) {
  // A standing reply, since a case takes one or two calls. Its empty content is why the model's
  // own turn is expected as "assistant:" with nothing after the colon.
  ollama_.On("/api/chat").Always(FakeReply::ChatMessage("", "", {{"read_file", R"({"path":"a"})"}}));
  struct Case {
    const char* name;
    std::vector<Turn> turns;
    std::vector<std::vector<std::string>> calls;  // role:content per call
  };
  const std::string asst = "assistant:";
  // In the last case the first call sends u1 alone. The reply is inserted once, before t1, and the
  // later tool turn t2 triggers no further call, so the second request carries six messages.
  const Case cases[] = {
      {"user turns only: one call",
       {{"user", "u1"}, {"user", "u2"}},
       {{"user:u1", "user:u2"}}},
      {"user, tool, user: the model's own first reply comes before the tool result",
       {{"user", "u1"}, {"tool", "t1"}, {"user", "u2"}},
       {{"user:u1"}, {"user:u1", asst, "tool:t1", "user:u2"}}},
      {"a leading tool turn makes no call of its own",
       {{"tool", "t0"}, {"user", "u1"}},
       {{"tool:t0", "user:u1"}}},
      {"two tool turns: one intermediate call, turns in script order",
       {{"user", "u1"}, {"tool", "t1"}, {"user", "u2"}, {"tool", "t2"}, {"user", "u3"}},
       {{"user:u1"}, {"user:u1", asst, "tool:t1", "user:u2", "tool:t2", "user:u3"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t before = ollama_.Requests("/api/chat").size();
    auto r = engine_.RunScenario(ctx_, scenario(c.turns));
    EXPECT_TRUE(r.passed) << r.details;
    auto reqs = ollama_.Requests("/api/chat");
    // The loop below indexes the recorded requests by expected call, so a wrong count has to stop
    // the test here.
    ASSERT_EQ(reqs.size() - before, c.calls.size());
    for (size_t i = 0; i < c.calls.size(); ++i) {
      EXPECT_EQ(roles(chatMessages(reqs[before + i])), c.calls[i]) << "call " << i;
    }
  }
}

// The first reply is fed back as history: its text and both calls go along, its thinking must not.
TEST_F(RunScenarioTest, IntermediateReplyKeepsItsCallsButNotItsThinking) {
  ollama_.On("/api/chat")
      .Reply(FakeReply::ChatMessage("Looking.", "secret plan",
                                    {{"list_files", R"({"path":"/src"})"}, {"read_file", "{}"}}))
      .Reply(FakeReply::Chat("main.go"));
  auto r = engine_.RunScenario(ctx_, scenario({{"user", "u1"}, {"tool", "t1"}, {"user", "u2"}}));
  ASSERT_TRUE(r.passed) << r.details;
  auto messages = chatMessages(ollama_.Requests("/api/chat").back());
  // u1, the model's reply, t1 and u2, which puts the fed-back reply at index 1.
  ASSERT_EQ(messages.size(), 4u);
  // dump() sorts object keys by name, so this shows which keys were sent, not their order on the
  // wire. The missing "thinking" key is the point; the calls keep their order.
  EXPECT_EQ(messages[1].dump(),
            R"({"content":"Looking.","role":"assistant","tool_calls":[{"function":{"arguments":{"path":"/src"},"name":"list_files"}},{"function":{"arguments":{},"name":"read_file"}}]})");
}

// One reply is followed through each measurement, with a misspelt tool name to show which fields
// see the name before mapping and which after.
TEST_F(RunScenarioTest, MeasuresTheFinalReply) {
  ollama_.On("/api/chat").Reply(
      FakeReply::ChatMessage("abc", "thinking", {{"READ_FILE", R"({"path":"a"})"}}));
  auto r = engine_.RunScenario(ctx_, scenario({{"user", "u"}}, {namedTool("read_file")}));
  EXPECT_EQ(r.scenario_id, "s1");
  EXPECT_EQ(r.details, "ok");  // the grader's own
  // The raw response is the message before mapping: it still says READ_FILE and still holds the
  // thinking.
  EXPECT_EQ(r.raw_response,
            R"({"role":"assistant","content":"abc","thinking":"thinking","tool_calls":[{"function":{"name":"READ_FILE","arguments":{"path":"a"}}}]})");
  // The grader left the names empty: the engine's, after mapping.
  EXPECT_THAT(r.tools_called, ElementsAre("read_file"));
  EXPECT_THAT(r.tool_name_mappings, ElementsAre(toolmap::Mapping{"READ_FILE", "read_file", "exact_case"}));
  // The hash covers the mapped name, so a call spelt READ_FILE and one spelt read_file get the
  // same fingerprint when their arguments match.
  EXPECT_THAT(r.tool_call_hashes,
              ElementsAre(fmt::format("read_file:{:08x}", fnv1a32(R"(read_file{"path":"a"})"))));
  EXPECT_EQ(r.text_tool_calls, 0);
  EXPECT_EQ(r.thinking_chars, 8);
  EXPECT_EQ(r.text_chars, 3);
  // Thinking over thinking plus text: "thinking" has 8 characters and "abc" has 3, so 8 / (8 + 3),
  // about 0.727.
  EXPECT_DOUBLE_EQ(r.thinking_ratio, 8.0 / 11.0);
  // A fast run may round down to 0 ms, so only a negative value is wrong.
  EXPECT_GE(r.duration_ms, 0);
}

// Without tools there is nothing to map to, so READ_FILE keeps its spelling. Calls written in the
// text are still found and counted.
TEST_F(RunScenarioTest, NoToolsMeansNoMapperAndNoToolsKey) {
  ollama_.On("/api/chat").Reply(FakeReply::ChatMessage(
      R"(<tool_call>{"name":"READ_FILE","arguments":{"path":"a"}}</tool_call>)", "", {}));
  auto r = engine_.RunScenario(ctx_, scenario({{"user", "u"}}));
  EXPECT_THAT(r.tools_called, ElementsAre("READ_FILE"));
  EXPECT_TRUE(r.tool_name_mappings.empty());
  EXPECT_EQ(r.text_tool_calls, 1);
  auto body = testutil::FakeOllama::BodyJSON(ollama_.Requests("/api/chat").back());
  EXPECT_FALSE(body.contains("tools"));
  EXPECT_EQ(body["think"], false);
}

// With no thinking and no text the ratio would be 0 / 0; the result is expected to hold 0 instead,
// and its JSON leaves the key out.
TEST_F(RunScenarioTest, EmptyReplyHasNoRatioAndAnEngineMapperIsShared) {
  auto shared = std::shared_ptr<toolmap::Mapper>(toolmap::NewMapper("m", {"Read"}));
  engine_.Mapper = shared;
  ollama_.On("/api/chat").Reply(FakeReply::ChatMessage("", "", {{"read", "{}"}}));
  auto r = engine_.RunScenario(ctx_, scenario({{"user", "u"}}));
  EXPECT_EQ(r.thinking_ratio, 0);
  EXPECT_EQ(r.thinking_chars, 0);
  EXPECT_EQ(r.ToJSON().find("thinking_ratio"), std::string::npos);
  // The engine's mapper applies even to a scenario without tools.
  EXPECT_THAT(r.tools_called, ElementsAre("Read"));
  shared->WaitForSaves();
}

// A failed call must be told apart from a failed grade. This grader would pass anything, so passed
// == false and score 0 prove that it never ran.
TEST_F(RunScenarioTest, FailedCallEndsTheScenarioWithoutGrading) {
  struct Case {
    const char* name;
    std::vector<FakeReply> replies;
    std::vector<Turn> turns;
  };
  Case cases[] = {
      {"final call refused", {FakeReply::Error(503, "busy")}, {{"user", "u"}}},
      {"intermediate call refused", {FakeReply::Error(503, "busy")},
       {{"user", "u"}, {"tool", "t"}, {"user", "u2"}}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (auto& reply : c.replies) ollama_.On("/api/chat").Reply(std::move(reply));
    const size_t before = ollama_.Requests("/api/chat").size();
    auto r = engine_.RunScenario(ctx_, scenario(c.turns, {namedTool("read_file")}));
    // One request in both cases. In the second, the refusal meets the intermediate call, and the
    // final call must not be sent after it.
    EXPECT_EQ(ollama_.Requests("/api/chat").size() - before, 1u);
    EXPECT_EQ(r.scenario_id, "s1");
    EXPECT_EQ(r.category, "multi_turn");
    EXPECT_FALSE(r.passed);
    EXPECT_EQ(r.score, 0);
    // Two layers of prefix: the scenario adds "Ollama error: " in front of the message from the
    // chat call, which keeps status and body.
    EXPECT_EQ(r.details, R"(Ollama error: ollama error: status 503: {"error":"busy"})");
    EXPECT_TRUE(r.raw_response.empty());
    EXPECT_TRUE(r.tools_called.empty());
  }
}

// Zero means no limit, not an immediate time-out: a reply delayed by 300 ms must still arrive.
TEST_F(RunScenarioTest, ZeroTimeoutWaitsForTheServer) {
  engine_.Timeout = 0ms;
  ollama_.On("/api/chat").Reply(FakeReply::Chat("slow but fine").Delay(300ms));
  auto r = engine_.RunScenario(ctx_, scenario({{"user", "u"}}));
  EXPECT_TRUE(r.passed) << r.details;
  // The run must not write a default back into the engine, or later scenarios would get a limit
  // nobody set.
  EXPECT_EQ(engine_.Timeout, 0ms);
}

// ---- records ---------------------------------------------------------------------

TEST(ScenarioResultJSON, OmitsEmptyMeasurementsAndReadsBack) {
  // Only the fields listed here are set. Pass flag, score and duration are written even when zero,
  // while empty lists, counts, ratio and raw response drop out of the JSON.
  ScenarioResult bare{.scenario_id = "a", .category = "b", .details = "d"};
  EXPECT_EQ(bare.ToJSON(),
            R"({"scenario_id":"a","category":"b","passed":false,"score":0,"details":"d","duration_ms":0})");

  // Each optional field gets a non-empty value so that its key must appear; a field added to the
  // record belongs here too. The ratio agrees with the counts: 3 / (3 + 1) = 0.75.
  ScenarioResult full{.scenario_id = "a",
                      .category = "b",
                      .passed = true,
                      .score = 0.5,
                      .details = "d",
                      .duration_ms = 12,
                      .tools_called = {"x"},
                      .raw_response = "{}",
                      .text_tool_calls = 1,
                      .tool_name_mappings = {{"X", "x", "exact_case"}},
                      .thinking_chars = 3,
                      .text_chars = 1,
                      .thinking_ratio = 0.75,
                      .tool_call_hashes = {"x:00000000"}};
  const std::string text = full.ToJSON();
  EXPECT_EQ(text,
            R"({"scenario_id":"a","category":"b","passed":true,"score":0.5,"details":"d","duration_ms":12,)"
            R"("tools_called":["x"],"raw_response":"{}","text_tool_calls":1,)"
            R"("tool_name_mappings":[{"from":"X","to":"x","method":"exact_case"}],)"
            R"("thinking_chars":3,"text_chars":1,"thinking_ratio":0.75,"tool_call_hashes":["x:00000000"]})");
  auto back = ScenarioResult::FromJSON(text);
  ASSERT_THAT(back, testutil::IsOk());
  // Comparing the text written again covers the whole record at once: a key that is written but
  // not read back would be missing here.
  EXPECT_EQ(back->ToJSON(), text);
}

}  // namespace
}  // namespace vornami::eval
