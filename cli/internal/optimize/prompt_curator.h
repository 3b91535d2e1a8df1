// The model prompt curator: fits the request to the model that answers it,
// from the model's profile: the context budget and hard limit for the later
// stages, tool-result truncation, no tools for a model that cannot call them,
// sampling defaults the request does not carry, no fast-mode notice, the
// profile's tool instructions (with the MCP tools as text) when tools travel
// as text, and how to get compressed tool results back.
//
// Also the texts other layers use: how well an MCP tool's name matches a
// text, the announcement of a tool handed to the model as text instead of
// through the native tool list, and adding text to a system field.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "base/json.h"
#include "optimize/config.h"
#include "optimize/helpers.h"
#include "optimize/profiles.h"
#include "optimize/request_context.h"

namespace vornami::optimize {

class ModelPromptCurator : public Middleware {
 public:
  using ProfileLookup = std::function<ModelProfile(std::string_view model)>;
  // Tests hand in their own profiles; the stage uses the built-in table.
  explicit ModelPromptCurator(ProfileLookup lookup = LookupProfile) : lookup_(std::move(lookup)) {}
  base::Status Apply(RequestContext& ctx, OptimizeConfig& cfg) override;
  std::string_view Name() const override { return "ModelPromptCurator"; }

 private:
  ProfileLookup lookup_;
};

// What the curator asks of the model's context for a profile and settings.
struct ContextLimits {
  int64_t Budget = 0;     // token budget of the optimized request
  int64_t HardLimit = 0;  // what the final budget guard enforces
};
// The window the model runs with is ContextWindowTokens when set, else the
// profile's. The profile's budget scales with that window (down as well as
// up) and is capped by ContextMaxTokens; the hard limit is the window minus
// the answer's reserve, and the budget never exceeds it.
ContextLimits modelContextLimits(const ModelProfile& profile, const OptimizeConfig& cfg);

// The appended hint on getting compressed tool results back (246 bytes).
inline constexpr std::string_view kShadowRecoveryHint =
    "If you see a <shadow ref=\"ID\"/> marker in the conversation, an earlier tool result was "
    "compressed to save context. To get the full original content, say: \"I need the full "
    "content of <shadow ref=\\\"ID\\\"/>.\" and it will be provided in the next turn.";

// Words of the name's namespace and action (of "mcp__<namespace>__<action>")
// found in `text`; 0 for any other name. Callers pass the text lower-cased.
int64_t MCPMatchScore(std::string_view name, std::string_view text);

// "name(req=<example>, [opt=<example>])" from the tool's input schema;
// "name()" when the schema has no readable properties.
std::string mcpToolSignature(std::string_view name, std::string_view schema);

// The announcement of a tool made available in text form, with the call
// signature the model must write.
std::string RenderSuffixRecoverySchema(std::string_view name, std::string_view description,
                                       std::string_view schema);

// The system field with `text` before (after) its content: a JSON string for
// an empty or null field, the texts joined by a blank line for a string, a
// text block first (last) for a block list (every block then re-encoded with
// its keys in byte order); any other value unchanged.
base::json::Raw PrependSystemText(const base::json::Raw& system, std::string_view text);
base::json::Raw AppendSystemText(const base::json::Raw& system, std::string_view text);

// "MCP TOOLS:" and one call pattern per MCP tool, best matches for the text
// first and each scoring one marked; empty and 0 without MCP tools.
std::pair<std::string, int64_t> mcpToolsToText(const Tools& tools, std::string_view text);

// A string system field without the agent's fast-mode notice; a block list
// comes back unchanged.
base::json::Raw stripFastModeInfo(const base::json::Raw& system);

}  // namespace vornami::optimize
