// The system-prompt sectioner: cuts the agent's long Markdown system prompt
// into its "# " chapters, keeps the core ones, moves the git, pull-request
// and other-operations chapters into the pipeline's deferred sections (the
// model loads them with Request_Instructions) and drops the rest when the
// budget is small. Also the minimal system prompt of the aggressive stage and
// the reader of the agent's environment chapter.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "optimize/config.h"
#include "optimize/pipeline.h"
#include "optimize/request_context.h"

namespace vornami::optimize {

class SystemPromptSectioner : public Middleware {
 public:
  explicit SystemPromptSectioner(std::shared_ptr<DeferredSectionMap> deferred)
      : deferred_(std::move(deferred)) {}
  base::Status Apply(RequestContext& ctx, OptimizeConfig& cfg) override;
  std::string_view Name() const override { return "SystemPromptSectioner"; }

 private:
  std::shared_ptr<DeferredSectionMap> deferred_;
};

enum class SectionKind : int { Core = 1, Other = 2, Deferrable = 3 };

// The kind of a chapter by its exact title (the "# " stripped, trimmed).
SectionKind classifySection(std::string_view title);

// The Request_Instructions tool for the deferred topics, joined by ", ".
translate::AnthropicTool requestInstructionsDefinition(std::string_view topics);

// The minimal system prompt (a JSON string): the fixed instructions in
// `language` ("English" when empty), the environment line and the tool
// catalogue when not empty, and the task board's tool hints.
base::json::Raw buildMinimalSystemPrompt(std::string_view language, std::string_view env_line,
                                         std::string_view catalog,
                                         const TaskBoardSettings& board = {});

// "Environment: cwd: …, platform: …, shell: …, git: …" from the agent's
// environment chapter (the fields that are there); empty when there is none.
std::string extractEnvInfo(const base::json::Raw& system);

}  // namespace vornami::optimize
