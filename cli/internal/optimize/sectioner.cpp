/*
 * Shrinks a system prompt by cutting it at its chapter headings and sorting the pieces by exact
 * title against two fixed tables. Kept pieces are joined again into one JSON string; deferred ones
 * go into a map shared with the rest of the pipeline, and their topics are announced both in a
 * closing note and in a tool added to the request. Environment is a core title, so extractEnvInfo
 * still finds its fields after the sectioner has run. buildMinimalSystemPrompt stands apart from
 * that path and composes a short prompt from its arguments alone.
 */
#include "optimize/sectioner.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <vector>

#include "base/text.h"
#include "optimize/helpers.h"
#include "optimize/trace.h"

namespace vornami::optimize {

namespace json = base::json;

namespace {

// The topic is the key in the deferred map and the name the model sees in the note and the tool
// description.
struct Chapter {
  std::string_view title;
  std::string_view topic;  // empty for core chapters
};

constexpr Chapter kCore[] = {{"System", ""},       {"Doing tasks", ""},
                             {"Tone and style", ""}, {"Output efficiency", ""},
                             {"Environment", ""},  {"MCP tools available via Request_Tool", ""}};
// Apply compares "git_commit" and "pull_requests" literally, so renaming a topic here alone would
// stop its chapter from being kept when the conversation needs it. "common_operations" has no such
// exception and is deferred whenever it occurs.
constexpr Chapter kDeferrable[] = {{"Committing changes with git", "git_commit"},
                                   {"Creating pull requests", "pull_requests"},
                                   {"Other common operations", "common_operations"}};

// Budgets above this keep the chapters that are neither core nor deferrable.
constexpr int64_t kOtherChaptersBudget = 30000;
// Shorter prompts are left whole.
constexpr size_t kMinSectionedBytes = 2000;

// An empty result means "not deferrable", and classifySection relies on that, so each row of the
// table needs a topic that is not empty.
std::string_view TopicOf(std::string_view title) {
  for (const auto& c : kDeferrable) {
    if (c.title == title) return c.topic;
  }
  return "";
}

// Without a newline, find gives npos and substr returns the whole string.
std::string_view FirstLine(std::string_view s) { return s.substr(0, s.find('\n')); }

// The rest of the line after the first occurrence of `label`, trimmed.
std::string extractField(std::string_view text, std::string_view label) {
  // The label may stand anywhere in a line, so list marks before it do no harm: "Platform:" in " -
  // Platform: linux" gives "linux". A missing label and a blank value both give an empty string.
  const size_t at = text.find(label);
  if (at == std::string_view::npos) return "";
  return base::TrimSpace(FirstLine(text.substr(at + label.size())));
}

// The lines after the chapter's own line up to the next "# " or "## " line.
std::string parseEnvSection(std::string_view text) {
  size_t at = text.find("# Environment");
  if (at == std::string_view::npos) at = text.find("Environment\n");
  if (at == std::string_view::npos) return "";
  std::vector<std::string_view> lines = base::Split(text.substr(at), "\n");
  std::vector<std::string_view> section;
  // Starts at 1 to skip the heading itself. A "### " line matches neither prefix below, so deeper
  // headings stay in the section.
  for (size_t i = 1; i < lines.size(); ++i) {
    if (lines[i].starts_with("# ") || lines[i].starts_with("## ")) break;
    section.push_back(lines[i]);
  }
  return fmt::format("{}", fmt::join(section, "\n"));
}

}  // namespace

SectionKind classifySection(std::string_view title) {
  for (const auto& c : kCore) {
    if (c.title == title) return SectionKind::Core;
  }
  return TopicOf(title).empty() ? SectionKind::Other : SectionKind::Deferrable;
}

// The schema accepts any string as topic; the valid names reach the model through the description
// only.
translate::AnthropicTool requestInstructionsDefinition(std::string_view topics) {
  return translate::AnthropicTool{
      .name = "Request_Instructions",
      .description = fmt::format("Load detailed instructions. Topics: {}", topics),
      .input_schema = json::Raw::Trusted(
          R"j({"type":"object","properties":{"topic":{"type":"string"}},"required":["topic"]})j"),
  };
}

base::Status SystemPromptSectioner::Apply(RequestContext& ctx, OptimizeConfig& cfg) {
  // Without a map there is nowhere to move chapters to. This and the next early returns succeed
  // and leave the context and its trace as they were.
  if (!cfg.SystemPromptSectioning || !deferred_) return {};
  const std::string text = extractSystemText(ctx.System);
  if (text.size() < kMinSectionedBytes) return {};
  // The split removes "\n# ", so later pieces start with their bare title, while a heading at the
  // very start of the text stays inside piece 0. The pieces are views into `text`, which must
  // outlive them.
  const std::vector<std::string_view> pieces = base::Split(text, "\n# ");
  if (pieces.size() == 1) return {};

  // Zero means that no curator has set a budget, so the configured maximum stands in.
  const int64_t budget = ctx.ContextBudget > 0 ? ctx.ContextBudget : cfg.ContextMaxTokens;
  // The conversation's last three messages decide whether the git and pull
  // request chapters are needed right now.
  bool commit = false, pull_request = false;
  if (ctx.Messages) {
    const auto& m = *ctx.Messages;
    // The test on the size keeps the unsigned subtraction from wrapping: 2 messages start at 0, 5
    // messages start at index 2.
    for (size_t i = m.size() > 3 ? m.size() - 3 : 0; i < m.size(); ++i) {
      const std::string text = extractMessageText(m[i].role, m[i].content, &ctx.Memo());
      commit = commit || base::LowerContains(text, "commit");
      // The spaces around " pr " keep words such as "prompt" from counting as a pull request.
      for (std::string_view s : {"pull request", " pr ", "/review-pr", "create a pr"}) {
        pull_request = pull_request || base::LowerContains(text, s);
      }
    }
  }

  // Piece 0 is kept whatever it holds, so `kept` is never empty and SectionsKept counts it too.
  std::vector<std::string_view> kept{pieces[0]};
  std::vector<std::string> topics;
  for (size_t i = 1; i < pieces.size(); ++i) {
    const std::string_view piece = pieces[i];
    const std::string title = base::TrimSpace(FirstLine(piece));
    switch (classifySection(title)) {
      case SectionKind::Core:
        kept.push_back(piece);
        break;
      case SectionKind::Deferrable: {
        // A deferred piece gets back the "# " that the split took and replaces an earlier text
        // under the same topic. Other topics in the map stay, so those from earlier requests
        // remain there.
        const std::string_view topic = TopicOf(title);
        if ((topic == "git_commit" && commit) || (topic == "pull_requests" && pull_request)) {
          kept.push_back(piece);
          break;
        }
        (*deferred_)[std::string(topic)] = "# " + std::string(piece);
        topics.emplace_back(topic);
        break;
      }
      // Dropped at 30000, kept at 30001. Unlike deferred chapters, dropped ones are recorded
      // nowhere, so the model cannot load them.
      case SectionKind::Other:
        if (budget > kOtherChaptersBudget) kept.push_back(piece);
        break;
    }
  }

  // Putting the separator back makes the result equal to the input when no piece was left out.
  std::string out(kept[0]);
  for (size_t i = 1; i < kept.size(); ++i) {
    out += "\n# ";
    out += kept[i];
  }
  const std::string topic_list = fmt::format("{}", fmt::join(topics, ", "));
  if (!topics.empty()) {
    out += fmt::format("\n\n[Instructions available via Request_Instructions: {}]", topic_list);
    // A request without tools has no list yet, and pushing into the empty optional would be
    // undefined.
    if (!ctx.Tools) ctx.Tools.emplace();
    ctx.Tools->push_back(requestInstructionsDefinition(topic_list));
  }
  // A block list becomes a single string here, so fields on its blocks, such as cache_control, do
  // not carry over. Only System changes; Obj still holds the value it had.
  ctx.System = mustMarshal(out);
  if (ctx.Trace) {
    ctx.Trace->SectionsDeferred = topics;
    ctx.Trace->SectionsKept = static_cast<int64_t>(kept.size());
    ctx.Trace->RequestInstrInjected = !topics.empty();
    ctx.Trace->SystemBytesAfterSection = static_cast<int64_t>(ctx.System.text().size());
  }
  return {};
}

base::json::Raw buildMinimalSystemPrompt(std::string_view language, std::string_view env_line,
                                         std::string_view catalog, const TaskBoardSettings& board) {
  // The language goes into the text in two places, both through {0}, so the two sentences cannot
  // disagree.
  const std::string_view lang = language.empty() ? "English" : language;
  std::string text = fmt::format(
      "You are a helpful coding assistant. Always respond in {0}. Always respond to the user — "
      "never ignore a message.\n\nRules:\n- Always reply in {0}. Even for \"hi\" or \"hello\", "
      "respond with a friendly greeting.\n- For questions or conversation: answer directly with "
      "text.\n- For code tasks: use tools. Call one tool at a time and wait for results.\n- If a "
      "tool matches what the user asks for (e.g. kestrow, web search), call it.\n- Use Bash for "
      "shell commands, Read for files, Write to create, Edit to modify.\n- Use Glob to find files, "
      "Grep to search contents.\n- Be concise. Read files before modifying them.",
      lang);
  if (!env_line.empty()) fmt::format_to(std::back_inserter(text), "\n\n{}", env_line);
  if (!catalog.empty()) fmt::format_to(std::back_inserter(text), "\n\n{}", catalog);
  // Appended in every case, even when the environment line and the catalogue are empty.
  fmt::format_to(std::back_inserter(text),
                 "\n\n[Tool Hints]\n- kestrow agent_name: \"{}\"\n- vornami-feedback project_id: "
                 "\"{}\"\n- Column IDs: Todo=\"{}\", In Progress=\"{}\", Review=\"{}\", Done=\"{}\"",
                 board.AgentName, board.ProjectID, board.TodoColumnID, board.InProgressColumnID,
                 board.ReviewColumnID, board.DoneColumnID);
  return mustMarshal(text);
}

std::string extractEnvInfo(const json::Raw& system) {
  if (system.empty() || system.IsNull()) return "";
  const std::string text = extractSystemText(system);
  if (text.empty()) return "";
  const std::string section = parseEnvSection(text);
  // "working directory:" also finds the primary label, so it only adds
  // something when that one is missing.
  std::string cwd = extractField(section, "Primary working directory:");
  if (cwd.empty()) cwd = extractField(section, "working directory:");
  std::vector<std::string> parts;
  // Skips empty values, so " - working directory: /a" and "Platform: darwin" alone give
  // "Environment: cwd: /a, platform: darwin".
  auto add = [&](std::string_view name, const std::string& value) {
    if (!value.empty()) parts.push_back(fmt::format("{}: {}", name, value));
  };
  add("cwd", cwd);
  add("platform", extractField(section, "Platform:"));
  add("shell", extractField(section, "Shell:"));
  add("git", extractField(section, "Is a git repository:"));
  if (parts.empty()) return "";
  return fmt::format("Environment: {}", fmt::join(parts, ", "));
}

}  // namespace vornami::optimize
