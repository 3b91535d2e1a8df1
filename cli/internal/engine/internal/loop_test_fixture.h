// The loop tests' fixture: a request as the optimizer leaves it, a
// configuration with the road's budgets, a recording sink and the captured
// log. Shared by loop_test.cpp and metatools_test.cpp.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "engine/loop.h"
#include "engine/testing.h"
#include "testutil/log_capture.h"

namespace vornami::engine {

namespace json = base::json;
using testing::Call;
using testing::Message;
using testing::RecordingSink;
using testing::ScriptedRunner;
using testing::Step;
using testing::TextMessage;

// Gives each tool the same schema, one required string file_path, so the tools of a test differ by
// name alone.
inline translate::AnthropicTool Tool(std::string name) {
  return {.name = std::move(name),
          .description = "does things",
          .input_schema = json::Raw::Trusted(
              R"({"type":"object","properties":{"file_path":{"type":"string"}},"required":["file_path"]})")};
}

// Writes the tools as one JSON array, the form AnthropicRequest::tools holds as raw text; an empty
// list gives an empty array.
inline std::string ToolsJSON(const std::vector<translate::AnthropicTool>& tools) {
  json::Writer w;
  w.BeginArray();
  for (const auto& t : tools) t.ToJSON(w);
  w.EndArray();
  return w.Take();
}

// The names of the tools a chat body offers.
inline std::vector<std::string> BodyTools(const translate::OllamaRequest& body) {
  std::vector<std::string> names;
  if (body.tools.empty()) return names;
  // Expects the array and each definition in it to parse, as they do in a body the translator
  // wrote.
  auto items = json::ScanArray(body.tools.text());
  for (const auto& raw : *items) {
    names.push_back(translate::OllamaToolDef::FromJSON(raw.text())->function.name);
  }
  return names;
}

// An answer returned as it stands, with text tokens of a quarter of its bytes.
inline InferenceResult Explicit(std::string text, std::vector<translate::OllamaToolCall> calls = {},
                         int64_t tokens = 40) {
  InferenceResult r;
  r.ResponseText = std::move(text);
  r.ToolCalls = std::move(calls);
  // Read from r.ToolCalls because `calls` has been moved from by now.
  r.DoneReason = r.ToolCalls.empty() ? "stop" : "tool_use";
  r.CompletionTokens = tokens;
  r.PromptTokens = 100;
  // Integer division: a 10-byte text counts as 2 tokens, and one under 4 bytes as 0, which the
  // loop takes for an answer without visible text.
  r.OutputStats.text_tokens = static_cast<int64_t>(r.ResponseText.size()) / 4;
  return r;
}

// Run hands req_ to the loop by reference, so after a run a test can look at the messages the loop
// appended as well as at the outcome, the trace and the log.
class LoopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    req_ = {};
    cfg_ = {};
    tools_ = {Tool("Read"), Tool("Edit"), Tool("Grep"), Tool("Bash"), Tool("Glob"),
              Tool("mcp__github__create_issue"), Tool("mcp__github__list_issues"),
              Tool("mcp__slack__post_message")};
    // The request as the optimizer left it: a few tools only.
    req_.model = "qwen3:8b";
    // Four of the eight tools are offered. The other four are known through cfg_.AllTools alone,
    // which lets tests ask for a tool the request lacks.
    req_.tools = json::Raw::Trusted(ToolsJSON({tools_[0], tools_[1], tools_[2], tools_[3]}));
    req_.messages = {TextMessage("user", "The parser drops the last token; please fix it.")};
    cfg_.MaxRetries = 5;
    cfg_.MaxInferenceRetries = 3;
    cfg_.Model = "qwen3:8b";
    cfg_.NumCtx = 8192;
    cfg_.AllTools = tools_;
    // Has to name the same four tools as req_.tools, since the loop checks tool calls written as
    // text against this set.
    cfg_.ValidToolNames = std::make_shared<requesttool::ToolNames>(
        std::vector<std::string>{"Read", "Edit", "Grep", "Bash"});
    cfg_.Trace = std::make_shared<optimize::RequestTrace>();
    cfg_.UserText = "The parser drops the last token; please fix it.";
    cfg_.RequestID = "req-7";
  }

  Result<OrchestrationOutcome> Run(ScriptedRunner& runner) {
    return RunOrchestration(ctx_, req_, runner, sink_, cfg_);
  }
  std::vector<std::string> RetryLines() const { return log_.LinesWith("event=retry"); }
  // Joins type and key of each trace event, so a first JSON parse error reads
  // "json_parse_error|count=1".
  std::vector<std::string> TraceTypes() const {
    std::vector<std::string> out;
    for (const auto& e : cfg_.Trace->RetryEvents) out.push_back(e.Type + "|" + e.Key);
    return out;
  }
  // Raw JSON of the content, not decoded text, so quotes and line breaks inside it appear escaped.
  std::string LastMessage() const { return req_.messages.back().content.text(); }

  base::Context ctx_ = base::Context::Background();
  translate::AnthropicRequest req_;
  OrchestrationConfig cfg_;
  std::vector<translate::AnthropicTool> tools_;
  RecordingSink sink_;
  testutil::LogCapture log_;
};

}  // namespace vornami::engine
