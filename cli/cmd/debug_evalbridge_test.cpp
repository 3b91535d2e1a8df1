/*
 * Checks the bridge at three levels: conversion between the OpenAI, Anthropic and Ollama forms,
 * the parsing of its settings, and whole requests over HTTP. The server tests run a real bridge on
 * a loopback port in front of a fake Ollama, then compare what the client received with what the
 * fake was sent. Several of them guard one rule: a failed call must not look like a model's
 * answer.
 */
#include <memory>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "base/context.h"
#include "cmd/internal/evalbridge.h"
#include "httpclient/httpclient.h"
#include "httpserve/server.h"
#include "testutil/fake_ollama.h"
#include "testutil/log_capture.h"

namespace vornami::cmd {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using nlohmann::json;

// Writes the request out and parses it again, so the checks see the JSON that would be sent and
// not the in-memory form.
json messagesOf(const translate::AnthropicRequest& r) {
  return json::parse(r.ToJSON())["messages"];
}

translate::AnthropicRequest convert(const std::string& body) {
  auto req = ebOpenAIRequest::FromJSON(body);
  // ASSERT_TRUE cannot be used in a function that returns a value, so the test carries on after a
  // failure here. Bodies passed in must therefore be ones that parse.
  EXPECT_TRUE(req.has_value()) << req.error().message();
  return evalBridge{}.openAIToAnthropic(*req, "bridge-model");
}

// Seven messages become four: the system text moves to its own field, the developer message is
// dropped, and the two tool results share one message.
TEST(EvalBridgeConversion, ConversationWithToolsTurnsIntoMessages) {
  auto r = convert(R"({"model":"ignored","messages":[
    {"role":"system","content":"be brief"},
    {"role":"user","content":"list files"},
    {"role":"assistant","content":"  ","tool_calls":[{"id":"c1","type":"function",
        "function":{"name":"ls","arguments":" {\"dir\":\".\"} "}}]},
    {"role":"tool","tool_call_id":"c1","content":"a.txt"},
    {"role":"tool","tool_call_id":"c2","content":"b.txt"},
    {"role":"developer","content":"dropped"},
    {"role":"user","content":"thanks"}]})");
  EXPECT_EQ(r.model, "bridge-model");
  // text() is the raw JSON, so the quotes belong to the expected value.
  EXPECT_EQ(r.system.text(), R"("be brief")");
  // The request names no limit, so this is the converter's default.
  EXPECT_EQ(r.max_tokens, 16384);
  json m = messagesOf(r);
  // Has to be fatal, because the lines below index into the array.
  ASSERT_EQ(m.size(), 4u);
  EXPECT_EQ(m[0], json::parse(R"({"role":"user","content":"list files"})"));
  EXPECT_EQ(m[1]["role"], "assistant");
  // The assistant's text was only blanks, so no text block appears. The arguments arrive as a JSON
  // string with blanks around it and must come out as an object.
  EXPECT_EQ(m[1]["content"], json::parse(R"([{"type":"tool_use","id":"c1","name":"ls","input":{"dir":"."}}])"));
  // Tool messages that follow each other are gathered into one message, in order and each with its
  // own call id.
  EXPECT_EQ(m[2]["content"], json::parse(R"([
      {"type":"tool_result","tool_use_id":"c1","content":"a.txt"},
      {"type":"tool_result","tool_use_id":"c2","content":"b.txt"}])"));
  EXPECT_EQ(m[3], json::parse(R"({"role":"user","content":"thanks"})"));
}

TEST(EvalBridgeConversion, EdgeCasesOfSingleFields) {
  // Each case converts one small body and hands the result to its own check; the name appears in
  // the output when a check fails.
  struct Case {
    const char* name;
    const char* body;
    std::function<void(const translate::AnthropicRequest&)> check;
  };
  const Case cases[] = {
      {"bad and empty arguments become {}",
       R"({"messages":[{"role":"assistant","content":"why","tool_calls":[
           {"id":"a","function":{"name":"x","arguments":"{oops"}},
           {"id":"b","function":{"name":"y","arguments":""}}]}]})",
       [](auto& r) {
         json c = messagesOf(r)[0]["content"];
         // A failed ASSERT inside a check leaves only that lambda, so the remaining cases still
         // run.
         ASSERT_EQ(c.size(), 3u);
         EXPECT_EQ(c[0], json::parse(R"({"type":"text","text":"why"})"));
         // Arguments that are broken or empty become an empty object, and the call itself is kept.
         EXPECT_EQ(c[1]["input"], json::object());
         EXPECT_EQ(c[2]["input"], json::object());
       }},
      {"null content with tool calls",
       R"({"messages":[{"role":"assistant","content":null,"tool_calls":[{"id":"a","function":{"name":"x","arguments":"{}"}}]}]})",
       [](auto& r) { EXPECT_EQ(messagesOf(r)[0]["content"].size(), 1u); }},
      {"plain assistant text stays a string, even empty",
       R"({"messages":[{"role":"assistant","content":""}]})",
       [](auto& r) { EXPECT_EQ(messagesOf(r)[0]["content"], ""); }},
      {"stop as a list", R"({"messages":[],"stop":["a","b"]})",
       [](auto& r) { EXPECT_THAT(r.stop_sequences, ElementsAre("a", "b")); }},
      {"stop as a string", R"({"messages":[],"stop":"end"})",
       [](auto& r) { EXPECT_THAT(r.stop_sequences, ElementsAre("end")); }},
      {"stop as a number", R"({"messages":[],"stop":5})",
       [](auto& r) { EXPECT_TRUE(r.stop_sequences.empty()); }},
      {"second system message empty", R"({"messages":[{"role":"system","content":"a"},{"role":"system","content":""}]})",
       [](auto& r) { EXPECT_EQ(r.system.text(), R"("a\n")"); }},
      {"no system message, no system", R"({"messages":[{"role":"user","content":"x"}]})",
       [](auto& r) { EXPECT_TRUE(r.system.empty()); }},
      {"sampling and max tokens copied",
       R"({"messages":[],"temperature":0.2,"top_p":0.9,"max_tokens":77,"tool_choice":"auto"})",
       [](auto& r) {
         EXPECT_EQ(r.temperature, 0.2);
         EXPECT_EQ(r.top_p, 0.9);
         EXPECT_EQ(r.max_tokens, 77);
       }},
      {"tools: function or no type kept, other types dropped, functions appended",
       R"({"messages":[],"tools":[
           {"type":"function","function":{"name":"a","description":"A","parameters":{"type":"object"}}},
           {"type":"retrieval","function":{"name":"b"}},
           {"function":{"name":"c"}}],
         "functions":[{"name":"d"}]})",
       [](auto& r) {
         json t = json::parse(r.tools.text());
         // Of four entries three remain: a has type function, c has no type, and d comes from the
         // older functions list. The retrieval entry b is dropped.
         ASSERT_EQ(t.size(), 3u);
         EXPECT_EQ(t[0], json::parse(R"({"name":"a","description":"A","input_schema":{"type":"object"}})"));
         EXPECT_EQ(t[1]["name"], "c");
         EXPECT_EQ(t[2]["name"], "d");
       }},
      {"trailing tool results flushed", R"({"messages":[{"role":"tool","tool_call_id":"z","content":"r"}]})",
       [](auto& r) { EXPECT_EQ(messagesOf(r)[0]["content"][0]["tool_use_id"], "z"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.check(convert(c.body));
  }
}

// Message content must be a string or null. A list of parts, a body that is not an object and a
// number sent as a string all fail to parse.
TEST(EvalBridgeConversion, ContentPartsAreRefused) {
  auto r = ebOpenAIRequest::FromJSON(R"({"messages":[{"role":"user","content":[{"type":"text","text":"x"}]}]})");
  EXPECT_FALSE(r.has_value());
  EXPECT_FALSE(ebOpenAIRequest::FromJSON("[1]").has_value());
  EXPECT_FALSE(ebOpenAIRequest::FromJSON(R"({"max_tokens":"9"})").has_value());
}

TEST(EvalBridgeConversion, ToolCallIdsCountUpAcrossAnswers) {
  const std::string body =
      R"({"message":{"role":"assistant","content":"","tool_calls":[{"function":{"name":"f","arguments":{"a":1}}}]}})";
  auto first = parseOllamaToolCalls(body);
  auto second = parseOllamaToolCalls(body);
  ASSERT_EQ(first.size(), 1u);
  ASSERT_EQ(second.size(), 1u);
  // The counter is shared by all calls in the process, so the test reads the first number and
  // expects the next one, without assuming that counting starts at 1. Five characters are skipped
  // for "call_".
  int a = std::stoi(first[0].ID.substr(5));
  EXPECT_EQ(first[0].ID.substr(0, 5), "call_");
  EXPECT_EQ(second[0].ID, "call_" + std::to_string(a + 1));
  // Ollama sends arguments as an object while the OpenAI form wants a string holding JSON, so the
  // object is written out as text.
  EXPECT_EQ(first[0].Function.Arguments, R"({"a":1})");
  EXPECT_EQ(first[0].Type, "function");
  // Missing arguments still give valid JSON text, which clients can parse.
  EXPECT_EQ(parseOllamaToolCalls(R"({"message":{"tool_calls":[{"function":{"name":"g"}}]}})")[0].Function.Arguments, "{}");
  // A body of two JSON lines, neither with tool calls, gives an empty list.
  EXPECT_TRUE(parseOllamaToolCalls("{\"message\":{}}\n{\"done\":true}").empty());
  EXPECT_TRUE(parseOllamaToolCalls("not json").empty());
}

TEST(EvalBridgeConversion, AnswerRecord) {
  json text = json::parse(buildEvalBridgeAnswer("m", "hi", {}, 3, 4).ToJSON());
  EXPECT_EQ(text["id"], "chatcmpl-evalbridge");
  EXPECT_EQ(text["object"], "chat.completion");
  EXPECT_EQ(text["choices"][0]["finish_reason"], "stop");
  // Without calls the key is left out altogether, not sent as an empty list.
  EXPECT_FALSE(text["choices"][0]["message"].contains("tool_calls"));
  EXPECT_EQ(text["usage"], json::parse(R"({"prompt_tokens":3,"completion_tokens":4,"total_tokens":7})"));
  json calls = json::parse(buildEvalBridgeAnswer("m", "", {{.ID = "call_1", .Type = "function"}}, 0, 0).ToJSON());
  // The finish reason follows from the calls alone: one call is enough, even with empty text.
  EXPECT_EQ(calls["choices"][0]["finish_reason"], "tool_calls");
  EXPECT_EQ(calls["choices"][0]["message"]["content"], "");
}

TEST(EvalBridgeSettings, StageNamesAndModeText) {
  EXPECT_FALSE(parseDisableStages(" , ,").has_value());
  EXPECT_EQ(evalBridgeModeText(false, false, " , ,", false, 0), "with pipeline");
  EXPECT_EQ(evalBridgeModeText(false, false, "", false, 2000), "with pipeline [force-budget=2000]");
  // With both flags set the text names passthrough, in line with how requests are handled.
  EXPECT_EQ(evalBridgeModeText(true, true, "", false, 0), "passthrough (OpenAI→Ollama native)");
  EXPECT_EQ(evalBridgeModeText(false, true, "", false, 0),
            "convert-only (OpenAI→Anthropic→Ollama, no optimization)");

  // Must exist before the stages are applied, since the warning checked below is logged at that
  // moment.
  testutil::LogCapture logs;
  auto set = parseDisableStages("ToolOptimizer, toolOptimizer,PruneStale,Planning");
  ASSERT_TRUE(set.has_value());
  // toolOptimizer differs from ToolOptimizer only in case and still counts as a fourth name; it
  // turns out to be unknown later.
  EXPECT_EQ(set->size(), 4u);
  optimize::OptimizeConfig cfg;
  // Set to true first, so that finding false afterwards proves that the disabling wrote it.
  cfg.ContextPruneStale = true;
  applyStageDisables(cfg, *set);
  EXPECT_TRUE(cfg.DisableToolOptimizer);
  EXPECT_FALSE(cfg.ContextPruneStale);
  EXPECT_TRUE(cfg.DisablePlanning);
  EXPECT_THAT(logs.Text(), HasSubstr("evalbridge: unknown stage in --disable-stages: \"toolOptimizer\" (ignored)"));
  // The mode shows the flag's text as typed, including the name that was ignored.
  EXPECT_EQ(evalBridgeModeText(false, false, "ToolOptimizer, toolOptimizer", true, 0),
            "pipeline with stages disabled: ToolOptimizer, toolOptimizer");
}

// A bridge on a free loopback port in front of a fake Ollama.
class BridgeServer {
 public:
  explicit BridgeServer(evalBridge settings) {
    server_ = newEvalBridgeServer(std::make_shared<const evalBridge>(std::move(settings)));
    // Port 0 lets the system choose a free port, so tests do not collide; the number that Bind
    // returns goes into the URL.
    auto port = httpserve::Bind(*server_, "127.0.0.1", 0);
    EXPECT_TRUE(port.has_value());
    url_ = "http://127.0.0.1:" + std::to_string(*port);
    // Listening blocks, so it gets its own thread. The wait that follows makes sure that neither a
    // request nor the destructor's stop comes before the server is running.
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // stop must come before join: the thread ends only when listen_after_bind returns. Joining here
  // also means the thread is done before server_ is destroyed.
  ~BridgeServer() {
    server_->stop();
    thread_.join();
  }
  httpclient::Response Post(const std::string& path, const std::string& body) {
    auto resp = httpclient::ShortRequestWithTimeout(std::chrono::seconds(30))
                    ->Do(base::Context::Background(), {.method = "POST", .url = url_ + path, .body = body});
    EXPECT_TRUE(resp.has_value());
    // After a failed call an empty response is returned, so the caller's own checks fail in the
    // normal way instead of reading a missing value.
    return resp ? *resp : httpclient::Response{};
  }

 private:
  std::unique_ptr<httplib::Server> server_;
  std::string url_;
  std::thread thread_;
};

// Names another model and asks for streaming on purpose, so tests can show that the bridge
// overrides both.
const char* kTextRequest = R"({"model":"gpt-4","stream":true,"messages":[{"role":"user","content":"hi"}]})";

TEST(EvalBridgeServer, PipelineAndConvertOnlyAnswerFromOllamasChat) {
  testutil::FakeOllama ollama;
  ollama.AddModel("qwen3:8b");
  // Both modes must give the same visible answers; convert-only merely leaves out the optimizer.
  for (bool convert_only : {false, true}) {
    SCOPED_TRACE(convert_only ? "convert-only" : "pipeline");
    BridgeServer bridge({.ollamaURL = ollama.url(), .model = "qwen3:8b", .convertOnly = convert_only});
    ollama.On("/api/chat").Reply(testutil::FakeReply::Chat("hello there", {.prompt_eval_count = 12, .eval_count = 3}));
    auto text = bridge.Post("/v1/chat/completions", kTextRequest);
    ASSERT_EQ(text.status, 200) << text.body;
    json a = json::parse(text.body);
    EXPECT_EQ(a["model"], "qwen3:8b");
    EXPECT_EQ(a["choices"][0]["message"]["content"], "hello there");
    EXPECT_EQ(a["choices"][0]["finish_reason"], "stop");
    // 12 prompt tokens plus 3 generated ones.
    EXPECT_EQ(a["usage"]["total_tokens"], 15);
    // The fake is shared by both rounds and keeps earlier requests, so only the latest one belongs
    // to this call.
    json sent = testutil::FakeOllama::BodyJSON(ollama.Requests("/api/chat").back());
    EXPECT_EQ(sent["model"], "qwen3:8b");
    EXPECT_EQ(sent["stream"], false);

    // Empty text with two calls, the second without arguments. The request below offers only read,
    // yet ls must come through as well.
    ollama.On("/api/chat").Reply(testutil::FakeReply::ChatMessage(
        "", "", {{.name = "read", .arguments = R"({"path":"a"})"}, {.name = "ls"}}));
    auto tools = bridge.Post("/v1/chat/completions", R"({"messages":[
        {"role":"user","content":"go"},
        {"role":"assistant","content":null,"tool_calls":[{"id":"c9","type":"function","function":{"name":"ls","arguments":"{}"}}]},
        {"role":"tool","tool_call_id":"c9","content":"a"}],
        "tools":[{"type":"function","function":{"name":"read","parameters":{"type":"object"}}}]})");
    ASSERT_EQ(tools.status, 200) << tools.body;
    json t = json::parse(tools.body);
    EXPECT_EQ(t["choices"][0]["finish_reason"], "tool_calls");
    EXPECT_EQ(t["choices"][0]["message"]["tool_calls"].size(), 2u);
    EXPECT_EQ(t["choices"][0]["message"]["tool_calls"][0]["function"]["arguments"], R"({"path":"a"})");
  }
}

TEST(EvalBridgeServer, FailuresAreNeverScoredAsAnswers) {
  testutil::FakeOllama ollama;
  // No model was added to the fake, so a chat call with this name fails with 404.
  BridgeServer pipeline({.ollamaURL = ollama.url(), .model = "nosuch:model"});
  BridgeServer passthrough({.ollamaURL = ollama.url(), .model = "nosuch:model", .pipeline = false});

  auto unknown = pipeline.Post("/v1/chat/completions", kTextRequest);
  // In pipeline mode the 404 is turned into 502, and the original status is kept in the text.
  EXPECT_EQ(unknown.status, 502);
  EXPECT_THAT(unknown.body, HasSubstr("ollama error: status 404: "));

  auto relayed = passthrough.Post("/v1/chat/completions", kTextRequest);
  // Passthrough relays the status it was given, so only the error range is checked.
  EXPECT_GE(relayed.status, 400);
  EXPECT_THAT(relayed.body, HasSubstr("error"));

  // Even an empty list of parts is refused, and the 400 comes before any call to Ollama.
  auto parts = pipeline.Post("/v1/chat/completions", R"({"messages":[{"role":"user","content":[]}]})");
  EXPECT_EQ(parts.status, 400);
  EXPECT_THAT(parts.body, HasSubstr("parse request: "));

  // Over 10 MiB the body is cut and no longer parses.
  std::string huge = R"({"messages":[{"role":"user","content":")" + std::string(11 << 20, 'a') + R"("}]})";
  // The filler alone is 11534336 bytes against a limit of 10485760, so the cut falls inside the
  // content string and its closing quote is lost.
  auto cut = pipeline.Post("/v1/chat/completions", huge);
  EXPECT_EQ(cut.status, 400);
  EXPECT_THAT(cut.body, HasSubstr("parse request: "));

  // The model list keeps Ollama's own failure: a client must not read an
  // error body as a list of models.
  ollama.On("/v1/models").Reply(testutil::FakeReply::Error(503, "loading"));
  auto models = passthrough.Post("/v1/models", "");
  EXPECT_EQ(models.status, 503);
  EXPECT_THAT(models.body, HasSubstr("loading"));

  EXPECT_EQ(pipeline.Post("/health", "").body, R"({"status":"ok"})");
  ollama.Stop();
  // Health must stay the same after Ollama has stopped, since it reports on the bridge only.
  EXPECT_EQ(pipeline.Post("/health", "").body, R"({"status":"ok"})");
  auto down = pipeline.Post("/v1/chat/completions", kTextRequest);
  EXPECT_EQ(down.status, 502);
  EXPECT_THAT(down.body, HasSubstr("ollama error: "));
  // With Ollama gone there is no status to relay, so passthrough answers 502 by itself.
  EXPECT_EQ(passthrough.Post("/v1/chat/completions", kTextRequest).status, 502);
  EXPECT_EQ(passthrough.Post("/v1/models", "").status, 502);
}

TEST(EvalBridgeServer, PassthroughForwardsWithTheBridgesModel) {
  testutil::FakeOllama ollama;
  ollama.AddModel("qwen3:8b");
  BridgeServer bridge({.ollamaURL = ollama.url(), .model = "qwen3:8b", .pipeline = false});
  auto resp = bridge.Post("/v1/chat/completions",
                          R"({"model":"gpt-4","messages":[{"role":"user","content":"hi"}],"x_extra":1})");
  ASSERT_EQ(resp.status, 200) << resp.body;
  auto sent = ollama.Requests("/v1/chat/completions");
  // One client request must cause exactly one call to Ollama.
  ASSERT_EQ(sent.size(), 1u);
  json body = testutil::FakeOllama::BodyJSON(sent[0]);
  EXPECT_EQ(body["model"], "qwen3:8b");
  // A field the bridge does not know must survive the rewriting of the model.
  EXPECT_EQ(body["x_extra"], 1);
  EXPECT_EQ(bridge.Post("/v1/models", "").status, 200);
}

}  // namespace
}  // namespace vornami::cmd
