// The decoded working state of one request inside the optimizer, and the
// interface every pipeline stage implements.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "optimize/content_layer.h"
#include "translate/content_memo.h"
#include "translate/records.h"

namespace vornami::optimize {

struct OptimizeConfig;
struct RequestTrace;
class ShadowStore;  // the store of full tool results (shadow.h)

// How full the model's context is: from the ratio of estimated tokens to the
// budget at 0.70, 0.85 and 0.95. Traces store the names.
enum class PressureTier : int { Low = 0, Medium = 1, High = 2, Critical = 3 };

// "low", "medium", "high", "critical"; "unknown" for any other value.
std::string_view PressureTierString(PressureTier t);

// Originals of composited content, by content reference.
class ContentStore {
 public:
  virtual ~ContentStore() = default;
  virtual base::Result<std::string> GetOriginalContent(std::string_view content_ref) const = 0;
};

class InMemoryStore : public ContentStore {
 public:
  // Fails with "content_ref %q not found in store" for an unknown reference.
  base::Result<std::string> GetOriginalContent(std::string_view content_ref) const override;
  // Records an original, replacing an earlier one.
  void Store(std::string_view content_ref, std::string text);

 private:
  std::map<std::string, std::string, std::less<>> originals_;
};

struct RequestContext {
  // The request itself (top-level key -> raw value); stages may add, replace
  // or delete keys directly.
  base::json::RawObject Obj;
  // "model" when it is a JSON string; empty otherwise.
  std::string Model;
  // "messages"; absent when the key is absent or does not decode.
  std::optional<std::vector<translate::AnthropicMessage>> Messages;
  // "system" exactly as sent (string or block list); empty when absent.
  base::json::Raw System;
  // "tools"; absent when the key is absent or does not decode.
  std::optional<std::vector<translate::AnthropicTool>> Tools;
  // Tools that are not plain custom tools (a "type" other than "custom",
  // such as the API's server tools), by name, as they came: written back
  // untouched instead of as name, description and schema.
  std::map<std::string, base::json::Raw, std::less<>> UntouchedTools;
  // Sum of the byte lengths of all top-level raw values, divided by 4.
  int64_t EstimatedTokens = 0;
  // Distinct non-empty names of tool_use blocks in the history; no fixed order.
  std::vector<std::string> ToolsUsedInHistory;
  int64_t ContextBudget = 0;        // set by the model prompt curator
  int64_t TruncateToolResults = 0;  // set by the model prompt curator
  // Set by Run when the pipeline has a store and shadowing is on.
  std::shared_ptr<optimize::ShadowStore> ShadowStore;
  int64_t ContextHardLimit = 0;     // set by the model prompt curator
  optimize::PressureTier PressureTier = optimize::PressureTier::Low;
  std::shared_ptr<RequestTrace> Trace;  // created by Run
  ContentLayersRef ContentLayers;       // layers the compositor and curator used
  std::shared_ptr<ContentStore> OriginalStore;  // originals of composited content
  // The request's contents as decoded so far, by their text: stages read
  // block lists and result texts through it instead of decoding them again
  // (Memo() makes one for a context built by hand).
  std::shared_ptr<translate::ContentMemo> Contents;
  // What snapshotSize last measured of each tool, by position: the size is
  // taken after every stage and the tools seldom change, so a tool whose
  // name and description are as before is not escaped again.
  struct ToolSize {
    std::string name, description;
    size_t quoted_name = 0, quoted_description = 0;
  };
  mutable std::vector<ToolSize> ToolSizes;

  translate::ContentMemo& Memo() {
    if (!Contents) Contents = std::make_shared<translate::ContentMemo>();
    return *Contents;
  }
};

// One stage of the pipeline. Stages keep no state between requests.
class Middleware {
 public:
  virtual ~Middleware() = default;
  // An error is logged and the next stage runs; whatever the stage changed
  // before failing stays.
  virtual base::Status Apply(RequestContext& ctx, OptimizeConfig& cfg) = 0;
  virtual std::string_view Name() const = 0;
};

// Decodes a request map into a context (the map is copied into Obj). Keys
// that do not decode leave their field empty; decoding never fails. The
// context reads contents through `contents`, a new memo when null.
// `messages`, when it holds a list, is "messages" already decoded (every
// item as AnthropicMessage::FromJSON reads it) and is taken over instead of
// decoding the member again.
RequestContext ParseRequestContext(
    base::json::RawObject obj, std::shared_ptr<translate::ContentMemo> contents = nullptr,
    std::optional<std::vector<translate::AnthropicMessage>> messages = std::nullopt);

// The size measure of the optimizer, in bytes: every message's raw content
// (roles not counted), the JSON encoding of the tool list, and the raw system
// value.
int64_t snapshotSize(const RequestContext& ctx);

// The length of EncodeTools(tools, &untouched)'s text, found without writing it.
size_t encodedToolsSize(const std::vector<translate::AnthropicTool>& tools,
                        const std::map<std::string, base::json::Raw, std::less<>>& untouched);

// The tools as the request's "tools" value: each tool's name, description
// when not empty, and input schema when it has one; a tool named in
// `untouched` as it came.
base::json::Raw EncodeTools(
    const std::vector<translate::AnthropicTool>& tools,
    const std::map<std::string, base::json::Raw, std::less<>>* untouched = nullptr);
// The messages as the request's "messages" value (role, and content when the
// message has one).
base::json::Raw EncodeMessages(const std::vector<translate::AnthropicMessage>& messages);

// A message content as a list of content blocks; absent when it is not one
// (a plain string, or a block that does not decode).
std::optional<std::vector<translate::AnthropicContentBlock>> DecodeBlocks(
    const base::json::Raw& content);

}  // namespace vornami::optimize
