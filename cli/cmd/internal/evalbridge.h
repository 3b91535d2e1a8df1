// The OpenAI-compatible evaluation bridge of `debug evalbridge`: the OpenAI
// chat records it reads and writes, their conversion to the Messages API,
// the recovery of tool calls from Ollama's answer, and the HTTP server.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "optimize/config.h"
#include "translate/records.h"

namespace httplib {
class Server;
}

namespace vornami::cmd {

struct ebOpenAITCallFunc {
  std::string Name{};
  std::string Arguments{};  // JSON text
};

struct ebOpenAITCall {
  std::string ID{};
  std::string Type{};
  ebOpenAITCallFunc Function{};
};

struct ebOpenAIFunc {
  std::string Name{};
  std::string Description{};        // omitted when empty
  base::json::Raw Parameters{};     // omitted when empty
};

struct ebOpenAITool {
  std::string Type{};
  ebOpenAIFunc Function{};
};

struct ebOpenAIMsg {
  std::string Role{};
  std::string Content{};                 // always written
  std::vector<ebOpenAITCall> ToolCalls{};  // omitted when empty
  std::string ToolCallID{};              // omitted when empty

  void ToJSON(base::json::Writer& w) const;
};

struct ebOpenAIRequest {
  std::string Model{};
  std::vector<ebOpenAIMsg> Messages{};
  std::optional<double> Temperature{};
  std::optional<int64_t> MaxTokens{};
  std::optional<double> TopP{};
  bool Stream = false;
  base::json::Raw Stop{};
  std::vector<ebOpenAITool> Tools{};
  std::vector<ebOpenAIFunc> Functions{};
  base::json::Raw ToolChoice{};

  // A message content must be a string (or null); a list of parts is refused.
  static base::Result<ebOpenAIRequest> FromJSON(std::string_view text);
};

struct ebOpenAIUsage {
  int64_t PromptTokens = 0;
  int64_t CompletionTokens = 0;
  int64_t TotalTokens = 0;
};

struct ebOpenAIChoice {
  int Index = 0;
  ebOpenAIMsg Message{};
  std::string FinishReason{};
};

struct ebOpenAIResponse {
  std::string ID{};
  std::string Object{};
  int64_t Created = 0;
  std::string Model{};
  std::vector<ebOpenAIChoice> Choices{};
  ebOpenAIUsage Usage{};

  std::string ToJSON() const;
};

// The answer of the pipeline and convert-only modes.
ebOpenAIResponse buildEvalBridgeAnswer(const std::string& model, std::string content,
                                       std::vector<ebOpenAITCall> calls, int64_t prompt_tokens,
                                       int64_t completion_tokens);

// Tool calls of a non-streamed Ollama chat answer, with process-wide
// "call_%d" ids; empty when there are none or the body is not one object.
std::vector<ebOpenAITCall> parseOllamaToolCalls(std::string_view body);

// Settings of one bridge; filled before the server starts, read-only after.
struct evalBridge {
  std::string ollamaURL{};
  std::string model{};
  bool pipeline = true;
  bool convertOnly = false;
  std::optional<std::set<std::string>> disableStages{};
  int64_t forceBudget = 0;
  bool verbose = false;

  translate::AnthropicRequest openAIToAnthropic(const ebOpenAIRequest& req,
                                                const std::string& model) const;
};

// Flag text to a set of stage names; none when blank.
std::optional<std::set<std::string>> parseDisableStages(std::string_view text);
// Switches the named stages off; unknown names are logged and ignored.
void applyStageDisables(optimize::OptimizeConfig& cfg, const std::set<std::string>& names);
// The mode text of the start-up line.
std::string evalBridgeModeText(bool no_pipeline, bool convert_only, std::string_view disable_raw,
                               bool has_disables, int64_t force_budget);

// A server with the bridge's three routes, not yet bound.
std::unique_ptr<httplib::Server> newEvalBridgeServer(std::shared_ptr<const evalBridge> bridge);

}  // namespace vornami::cmd
