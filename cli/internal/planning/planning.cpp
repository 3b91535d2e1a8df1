#include "planning/planning.h"

#include <cstdlib>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "base/text.h"
#include "httpclient/httpclient.h"
#include "optimize/spotter.h"
#include "translate/records.h"

namespace vornami::planning {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr size_t kMaxAnswer = 64 << 10;
constexpr milliseconds kDefaultTimeout{10000};

// "1" or "true" in any case.
bool EnvSwitch(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && (std::string_view(v) == "1" || base::EqualFold(v, "true"));
}

// The error texts of one kind of call ("reorient" gives "reorient call: …").
struct CallWords {
  std::string_view create, call, read, parse;
};

constexpr CallWords kGuidanceWords{
    .create = "create planning request",
    .call = "planning call",
    .read = "read planning response",
    .parse = "parse planning response",
};
constexpr CallWords kReorientWords{
    .create = "create reorient request",
    .call = "reorient call",
    .read = "read reorient response",
    .parse = "parse reorient response",
};
constexpr CallWords kDecompositionWords{
    .create = "create request",
    .call = "ollama chat",
    .read = "read ollama response",
    .parse = "parse ollama response",
};

struct ChatCall {
  std::string_view ollama_url;
  std::string_view model;
  std::vector<translate::OllamaMessage> messages;
  int64_t num_ctx = 0;
  int64_t num_predict = 0;
};

// Posts one non-streamed chat request under `ctx` (whose deadline bounds it)
// and returns the answer's text, trimmed. `budget` picks the client: a call
// allowed more than 30 s gets one of its own, whose time-outs equal it.
base::Result<std::string> Chat(const base::Context& ctx, milliseconds budget, ChatCall c,
                               const CallWords& words) {
  translate::OllamaRequest req;
  req.model = std::string(c.model);
  req.messages = std::move(c.messages);
  req.stream = false;
  req.options.num_ctx = c.num_ctx;
  req.options.num_predict = c.num_predict;
  req.options.temperature = 0.3;
  req.think = EnvSwitch("VORNAMI_PLANNING_THINK");
  std::string body = req.ToJSON();

  std::string url = fmt::format("{}/api/chat", c.ollama_url);
  if (!httpclient::ParseURL(url)) {
    return base::Fail(fmt::format("{}: parse {}: invalid URL", words.create, base::Quote(url)));
  }
  // Whole seconds, rounded up, so a client of its own never ends the call
  // before the deadline does.
  auto client =
      httpclient::ShortRequestWithTimeout(std::chrono::ceil<seconds>(budget));
  auto resp = client->Open(ctx, {.method = "POST",
                                 .url = url,
                                 .headers = {{"Content-Type", "application/json"}},
                                 .body = std::move(body)});
  if (!resp) return base::WrapFail(words.call, resp.error());
  if ((*resp)->status() != 200) {
    return base::Fail(fmt::format("{}: status {}", words.call, (*resp)->status()));
  }
  // An answer cut at the limit is not JSON any more and fails below.
  auto text = (*resp)->ReadAll(kMaxAnswer);
  if (!text) return base::WrapFail(words.read, text.error());
  auto chunk = translate::OllamaStreamChunk::FromJSON(*text);
  if (!chunk) return base::WrapFail(words.parse, chunk.error());
  return base::TrimSpace(chunk->message.content);
}

// One call with a deadline of its own.
base::Result<std::string> TimedChat(const base::Context& ctx, milliseconds timeout, ChatCall c,
                                    const CallWords& words) {
  if (timeout.count() <= 0) timeout = kDefaultTimeout;
  return Chat(ctx.WithTimeout(timeout), timeout, std::move(c), words);
}

translate::OllamaMessage Msg(std::string role, std::string content) {
  return {.role = std::move(role), .content = std::move(content)};
}

std::string DetailedPlanPrompt() {
  if (EnvSwitch("VORNAMI_SUBAGENT_DECOMP")) {
    return "Break this coding task into 3-5 short numbered steps.\n"
           "\n"
           "If the task has INDEPENDENT parts that can be investigated separately (e.g. "
           "\"validate these N claims\", \"check files A, B, and C\", exploring multiple unrelated "
           "areas), delegate each part to a sub-agent:\n"
           "- Write the step as: Use the Agent tool (Explore) to <specific scoped subtask>\n"
           "- One Agent step per independent part — they run in parallel\n"
           "- Use Agent (Explore) for read-only investigation; Agent (Code) for an isolated edit\n"
           "\n"
           "For steps that are NOT independent (must happen in sequence, or are a single focused "
           "edit):\n"
           "- Name the specific tool (Read, Glob, Grep, Edit, Write, Bash) with concrete "
           "arguments\n"
           "- For Grep/Glob: scope to the most relevant directory (e.g. path=\"relay/\")\n"
           "\n"
           "Reference actual files from the project structure provided. First person. One line "
           "per step. No explanation.";
  }
  return "Break this coding task into 3-5 short numbered steps. For each step:\n"
         "- Name the specific tool (Read, Glob, Grep, Edit, Write, Bash)\n"
         "- Include concrete arguments where possible (file paths, patterns, commands)\n"
         "- Reference actual files from the project structure provided\n"
         "- For Grep/Glob: always scope to the most relevant directory (e.g. path=\"relay/\") "
         "rather than searching the entire repo\n"
         "\n"
         "First person. One line per step. No explanation.";
}

class unavailableRemotePlanner final : public RemotePlanner {
 public:
  base::Result<std::string> PlanRemote(const base::Context&, const RemotePlanRequest&) override {
    return base::Fail("remote planning unavailable");
  }
};

std::mutex plannerMu;
std::shared_ptr<RemotePlanner>& registeredPlanner() {
  static auto* planner =
      new std::shared_ptr<RemotePlanner>(std::make_shared<unavailableRemotePlanner>());
  return *planner;
}

}  // namespace

void SetRemotePlanner(std::shared_ptr<RemotePlanner> planner) {
  std::lock_guard lock(plannerMu);
  registeredPlanner() = planner ? std::move(planner) : std::make_shared<unavailableRemotePlanner>();
}

std::shared_ptr<RemotePlanner> RegisteredRemotePlanner() {
  std::lock_guard lock(plannerMu);
  return registeredPlanner();
}

bool Enabled(const optimize::OptimizeConfig* cfg) {
  if (cfg != nullptr && cfg->DisablePlanning) return false;
  if (EnvSwitch("VORNAMI_PLANNING")) return true;
  return cfg != nullptr && cfg->PlanningEnabled;
}

bool SkipLocalSelfPlanning(const optimize::Messages& messages) {
  if (EnvSwitch("VORNAMI_SELF_PLAN_WARM")) return false;
  return optimize::WarmReactiveContinuation(messages);
}

bool RemotePlanningEnabled() { return EnvSwitch("REMOTE_PLANNING_ENABLED"); }

std::optional<std::string> TryRemotePlan(const base::Context& ctx, int64_t spot_score,
                                         const RemotePlanRequest& req) {
  if (!RemotePlanningEnabled() || spot_score < 5) return std::nullopt;
  RemotePlanRequest copy = req;
  auto got = RegisteredRemotePlanner()->PlanRemote(ctx, copy);
  if (!got || base::TrimSpaceView(*got).empty()) return std::nullopt;
  return std::move(*got);
}

base::Result<std::string> RunGuidanceCall(const base::Context& ctx, std::string_view ollama_url,
                                          std::string_view model, std::string_view user_text,
                                          const std::vector<std::string>& tool_names,
                                          milliseconds timeout) {
  if (user_text.empty()) return std::string();
  return TimedChat(
      ctx, timeout,
      {.ollama_url = ollama_url,
       .model = model,
       .messages = {Msg("system",
                        "Write 1-2 sentences of planning for this coding task. First person, "
                        "name the tool. No labels."),
                    Msg("user", fmt::format("Request: {}\n\nAvailable tools: {}", user_text,
                                            fmt::join(tool_names, ", ")))},
       .num_ctx = 2048,
       .num_predict = EnvSwitch("VORNAMI_PLANNING_THINK") ? 768 : 256},
      kGuidanceWords);
}

base::Result<std::string> RunDecompositionCall(const base::Context& ctx,
                                               std::string_view ollama_url,
                                               std::string_view model, milliseconds timeout,
                                               const DecompositionContext& dc) {
  if (dc.UserText.empty()) return std::string();
  std::string enriched = fmt::format("Request: {}\n", dc.UserText);
  if (!dc.ProjectInfo.empty()) enriched += fmt::format("\nProject context:\n{}\n", dc.ProjectInfo);
  if (!dc.GitStatus.empty()) enriched += fmt::format("\nGit status:\n{}\n", dc.GitStatus);
  if (!dc.FileTree.empty()) enriched += fmt::format("\nProject files:\n{}\n", dc.FileTree);
  enriched += fmt::format("\nAvailable tools: {}", fmt::join(dc.ToolNames, ", "));

  // Both calls share one deadline: a slow rough plan leaves the detailed
  // plan only what remains.
  milliseconds total = timeout.count() <= 0 ? milliseconds(20000) : timeout * 2;
  const auto deadline = base::Context::Clock::now() + total;
  base::Context callCtx = ctx.WithDeadline(deadline);
  auto remaining = [&] {
    return std::chrono::duration_cast<milliseconds>(deadline - base::Context::Clock::now());
  };

  auto rough = Chat(callCtx, remaining(),
                    {.ollama_url = ollama_url,
                     .model = model,
                     .messages = {Msg("system",
                                      "Write a brief 2-sentence plan for this coding task. Name "
                                      "the key files to read and edit. First person, no labels."),
                                  Msg("user", enriched)},
                     .num_ctx = 4096,
                     .num_predict = 128},
                    kDecompositionWords);
  if (!rough) return base::WrapFail("rough plan", rough.error());

  auto detailed =
      Chat(callCtx, remaining(),
           {.ollama_url = ollama_url,
            .model = model,
            .messages = {Msg("system", DetailedPlanPrompt()), Msg("user", enriched),
                         Msg("assistant", *rough),
                         Msg("user",
                             "Good start. Now break this into precise numbered steps with "
                             "specific tool calls and file paths.")},
            .num_ctx = 4096,
            .num_predict = 384},
           kDecompositionWords);
  if (!detailed) return base::WrapFail("detailed plan", detailed.error());
  return std::move(*detailed);
}

base::Result<std::string> RunReorientCall(const base::Context& ctx, std::string_view ollama_url,
                                          std::string_view model, std::string_view original,
                                          std::string_view done,
                                          const std::vector<std::string>& tool_names,
                                          milliseconds timeout) {
  return TimedChat(
      ctx, timeout,
      {.ollama_url = ollama_url,
       .model = model,
       .messages = {Msg("system",
                        "Given what has been done so far, write 1 sentence describing the single "
                        "next action to take. First person, name the tool. No labels."),
                    Msg("user", fmt::format("Original request: {}\n\nDone so far: {}\n\nAvailable "
                                            "tools: {}",
                                            original, done, fmt::join(tool_names, ", ")))},
       .num_ctx = 2048,
       .num_predict = 256},
      kReorientWords);
}

}  // namespace vornami::planning
