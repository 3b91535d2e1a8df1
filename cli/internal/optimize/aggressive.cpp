/*
 * Shrinks a request in place for a model with a small context. Apply first reads the latest user
 * text, the environment line, the loaded tools and the active mode, because its later steps
 * overwrite or erase those sources. The new tools, system prompt and messages go into the
 * context's own fields, while the answer cap and the erased keys change ctx.Obj.
 */
#include "optimize/aggressive.h"

#include <algorithm>

#include "optimize/helpers.h"
#include "optimize/profiles.h"
#include "optimize/sectioner.h"
#include "optimize/trace.h"

namespace vornami::optimize {

void aggressiveFieldCleanup(base::json::RawObject& obj, bool keep_thinking) {
  obj["max_tokens"] = base::json::Raw::Trusted("4096");
  for (std::string_view key : {"metadata", "output_config", "temperature", "thinking", "top_k",
                               "stop_sequences", "top_p", "repetition_penalty", "frequency_penalty",
                               "presence_penalty", "repeat_last_n", "x_loaded_tools"}) {
    if (key == "thinking" && keep_thinking) continue;
    if (auto it = obj.find(key); it != obj.end()) obj.erase(it);
  }
}

base::Status AggressiveCompressor::Apply(RequestContext& ctx, OptimizeConfig& cfg) {
  if (ctx.Trace) ctx.Trace->AggressiveFired = true;
  // Static, so the reference below has an empty list to bind to when the request has no messages.
  static const Messages kNone;
  const Messages& messages = ctx.Messages ? *ctx.Messages : kNone;
  // Keywords come from the user's words as sent, reminders included.
  const std::string user_text = extractLatestUserText(messages);
  const std::string env_line = extractEnvInfo(ctx.System);

  static const Tools kNoTools;
  auto [kept, dropped] = filterEssentialTools(ctx.Tools ? *ctx.Tools : kNoTools, user_text,
                                              extractLoadedTools(ctx.Obj), activeModeEssentials(ctx));
  auto has = [&kept](std::string_view name) {
    return std::any_of(kept.begin(), kept.end(), [&](const auto& t) { return t.name == name; });
  };
  if (!has("Request_Tool")) kept.push_back(requestToolDefinition());
  // Added only when missing, like Request_Tool: a second definition of one
  // name makes the request invalid.
  if (!has("Request_Context")) kept.push_back(requestContextDefinition());
  // `has` looks into `kept`, so it must not be called after this move.
  ctx.Tools = std::move(kept);

  ctx.System = buildMinimalSystemPrompt(cfg.Language, env_line, buildToolCatalog(dropped), cfg.TaskBoard);
  if (ctx.Messages) *ctx.Messages = stripSystemReminders(std::move(*ctx.Messages), &ctx.Memo());
  // Runs after extractLoadedTools, which needs the "x_loaded_tools" key that this erases.
  aggressiveFieldCleanup(ctx.Obj, LookupProfile(ctx.Model).AllowThinkingWithTools);
  return {};
}

}  // namespace vornami::optimize
