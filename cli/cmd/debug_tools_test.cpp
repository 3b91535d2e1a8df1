/*
 * Drives the tool-calling probe through the complete command line against a fake Ollama server.
 * Replies for the chat endpoint are queued in advance and used up one per run, so the order of the
 * runs has to match the order of the queue. The cases cover the verdicts with their explanations,
 * the failures that must give exit code 1, and the fallback model name.
 */
#include <sstream>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cmd/root.h"
#include "testutil/fake_ollama.h"
#include "testutil/temp_dir.h"

namespace vornami::cmd {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

struct ToolsRun {
  int code = 0;
  std::string out;
  std::string err;
};

// Executes "debug tools" plus the given flags on a fresh root command, so flag state does not
// carry over between runs. The privacy check is replaced by one that succeeds.
ToolsRun runTools(const std::vector<std::string>& extra) {
  auto root = NewRootCommand({.ensure_privacy_accepted = []() -> base::Status { return {}; }});
  std::ostringstream out, err;
  root->SetOut(out);
  root->SetErr(err);
  std::vector<std::string> args = {"debug", "tools"};
  args.insert(args.end(), extra.begin(), extra.end());
  int code = root->Execute(args);
  return {code, out.str(), err.str()};
}

// Pairs each answer with a template: a real call, long text with tool markers, short text without
// markers, and an empty call list for a model the server does not know.
TEST(DebugTools, VerdictsFromTheAnswerAndTheTemplate) {
  testutil::TempHome home("dbgtools");
  testutil::FakeOllama ollama;
  ollama.AddModel(testutil::FakeModel{.name = "caller:latest", .template_text = "{{ .Prompt }}"});
  ollama.AddModel(testutil::FakeModel{.name = "tokens:latest", .template_text = "{{ if .Tools }}<tool_call>{{ end }}"});
  ollama.AddModel(testutil::FakeModel{.name = "plain:latest", .template_text = "{{ .Prompt }}"});
  // The four replies belong to the runs caller, tokens, plain and ghost, in that order. The 201
  // characters of the second are one more than the display limit, so the cut shows.
  ollama.On("/api/chat")
      .Reply(testutil::FakeReply::ChatMessage("", "", {{.name = "get_weather",
                                                         .arguments = R"({"location":"SF"})"}}))
      .Reply(testutil::FakeReply::Chat(std::string(201, 'x')))
      .Reply(testutil::FakeReply::Chat("sunny"))
      .Reply(testutil::FakeReply::Json(R"({"message":{"role":"assistant","content":"","tool_calls":[]}})"));

  auto caller = runTools({"--ollama-url", ollama.url(), "--model", "caller", "-v"});
  EXPECT_EQ(caller.code, 0) << caller.err;
  EXPECT_THAT(caller.out, HasSubstr("Testing tool calling with caller...\n"));
  EXPECT_THAT(caller.out, HasSubstr("function calling is supported\n"));
  EXPECT_THAT(caller.out, HasSubstr("\n  Tool calls: ["));

  auto tokens = runTools({"--ollama-url", ollama.url(), "--model", "tokens", "--verbose"});
  EXPECT_EQ(tokens.code, 0) << tokens.err;
  EXPECT_THAT(tokens.out, HasSubstr("function calling not supported with this model\n"));
  EXPECT_THAT(tokens.out, HasSubstr("Note: The model template contains tool tokens"));
  EXPECT_THAT(tokens.out, HasSubstr("Model response (text): " + std::string(200, 'x') + "...\n"));

  auto plain = runTools({"--ollama-url", ollama.url(), "--model", "plain"});
  EXPECT_EQ(plain.code, 0);
  EXPECT_THAT(plain.out, HasSubstr("The model template does not contain tool-calling tokens.\n"));
  // The model did send text here, but without the verbose flag it stays out of the output.
  EXPECT_THAT(plain.out, Not(HasSubstr("Model response")));

  // An empty call list is no support; an unknown model has no template.
  auto empty = runTools({"--ollama-url", ollama.url(), "--model", "ghost"});
  EXPECT_EQ(empty.code, 0);
  EXPECT_THAT(empty.out, HasSubstr("Model returned text only"));
  EXPECT_THAT(empty.out, HasSubstr("does not contain tool-calling tokens"));

  // The probe's body: keys sorted in every object, the chosen model.
  auto chats = ollama.Requests("/api/chat");
  // One chat request per run; the template lookups go to another endpoint and are not counted.
  ASSERT_EQ(chats.size(), 4u);
  // The first 12 characters hold the opening brace and the first key, which shows that "messages"
  // is written ahead of "model".
  EXPECT_EQ(chats[0].body.substr(0, 12), R"({"messages":)");
  auto body = testutil::FakeOllama::BodyJSON(chats[0]);
  EXPECT_EQ(body["model"], "caller");
  EXPECT_EQ(body["stream"], false);
  EXPECT_EQ(body["tools"][0]["function"]["parameters"]["required"][0], "location");
}

// Goes through the failures in the order in which the command checks them last to first visible:
// bad status, unreadable body, then no connection. Each must exit with 1.
TEST(DebugTools, FailuresOfTheProbe) {
  testutil::TempHome home("dbgtools");
  testutil::FakeOllama ollama;
  ollama.On("/api/chat").Reply(testutil::FakeReply::Error(500, "boom"));
  ollama.On("/api/chat").Reply(testutil::FakeReply::Text(200, "not json"));
  auto status = runTools({"--ollama-url", ollama.url(), "--model", "m"});
  EXPECT_EQ(status.code, 1);
  EXPECT_THAT(status.err, HasSubstr("ollama returned status 500: {\"error\":\"boom\"}"));
  auto garbage = runTools({"--ollama-url", ollama.url(), "--model", "m"});
  EXPECT_EQ(garbage.code, 1);
  EXPECT_THAT(garbage.err, HasSubstr("failed to parse response: "));
  // The server is stopped while its URL stays in use, so the last run meets a refused or failed
  // connection.
  ollama.Stop();
  auto down = runTools({"--ollama-url", ollama.url(), "--model", "m"});
  EXPECT_EQ(down.code, 1);
  EXPECT_THAT(down.err, HasSubstr("failed to connect to Ollama at " + ollama.url()));
  EXPECT_THAT(down.err, HasSubstr("\nIs Ollama running?"));
}

TEST(DebugTools, DefaultModelWhenNoneIsNamed) {
  testutil::TempHome home("dbgtools");
  testutil::FakeOllama ollama;
  // No chat reply is queued, so the exit code is left unchecked. The line under test is printed
  // before the first request goes out.
  auto run = runTools({"--ollama-url", ollama.url()});
  EXPECT_THAT(run.out, HasSubstr("Testing tool calling with qwen3.5:9b...\n"));
}

}  // namespace
}  // namespace vornami::cmd
