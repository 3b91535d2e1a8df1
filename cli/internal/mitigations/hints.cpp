/*
 * Adds guidance to tool results in a model request: after the text of failed calls that match a
 * rule, and before Grep file listings and long Read results. Each injector decodes the messages,
 * uses the tool_use id to find the call a result answers, edits a copy of the blocks and stores
 * the list only when something changed. Error hints cover the last two user messages, the other
 * hints just the last one. The listing hint counts its uses in ConversationState to choose between
 * a long and a short text, while the large-file hint looks for its own marker.
 */
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <re2/re2.h>

#include "logx/logx.h"
#include "mitigations/internal/request.h"
#include "mitigations/internal/steps.h"

namespace vornami::mitigations {

namespace {

constexpr std::string_view kGrepOutputModeFirst =
    "[GUIDANCE: This search found matching files but did NOT show the content.\n"
    "To see matching lines, set output_mode: \"content\" in your Grep call.\n"
    "Example: Grep(pattern: \"...\", path: \"...\", output_mode: \"content\")\n"
    "Do NOT repeat this same call — it will return the same filenames.\n"
    "Next best action: Read the matched file, or re-run Grep with output_mode: \"content\".]\n\n";

constexpr std::string_view kGrepOutputModeLater =
    "[GUIDANCE: Grep returned filenames only. Use output_mode: \"content\" to see matching lines, or Read "
    "the file directly.]\n\n";

// Must stay the beginning of kLargeFileHint: injectGrepHint looks for it to tell that a result
// already carries the hint.
constexpr std::string_view kLargeFileMarker = "[GUIDANCE: This is a large file.";
constexpr std::string_view kLargeFileHint =
    "[GUIDANCE: This is a large file. Use Grep to search for specific keywords (section titles, function "
    "names, HTML ids) before reading broad ranges.]\n\n";

// In bytes and exclusive: a result of 8000 is left alone, one of 8001 gets the hint.
constexpr size_t kLargeRead = 8000;

std::string inQuotes(std::string_view s) { return fmt::format("\"{}\"", s); }

// The name of the tool_use block with that id in the assistant messages
// before `before`, the latest first; empty when none.
std::string toolNameBefore(const Messages& messages, int before, std::string_view id) {
  // Goes on past assistant messages without the id, so the call is found even when other assistant
  // messages lie between it and the result.
  for (int i = before - 1; i >= 0; --i) {
    if (!messages[i].Is("assistant")) continue;
    const auto& blocks = messages[i].blocks();
    if (!blocks) continue;
    for (const Block& b : *blocks) {
      if (hasType(b, "tool_use") && stringOr(b, "id") == id) return stringOr(b, "name");
    }
  }
  return "";
}

// The nearest assistant message before index: its blocks; nullptr when
// there is none or its content is no block list.
const Blocks* nearestAssistantCalls(const Messages& messages, int before) {
  for (int i = before - 1; i >= 0; --i) {
    if (messages[i].Is("assistant")) {
      const auto& blocks = messages[i].blocks();
      // The nearest assistant message ends the search even when it has no blocks. The pointer
      // leads into blocks that the message holds, so callers finish with it before they change the
      // list.
      return blocks ? &*blocks : nullptr;
    }
  }
  return nullptr;
}

}  // namespace

std::vector<ErrorHintRule> defaultErrorHintRules(const optimize::TaskBoardSettings& board) {
  // The patterns are fixed: compiled once, shared by every table.
  static const auto agent = std::make_shared<const RE2>(R"((?i)agent.?name|not found|invalid.*agent)");
  // By default a dot in RE2 does not match a line break, so "project" and "not found" must stand
  // on the same line.
  static const auto project = std::make_shared<const RE2>(R"((?i)project.?id|project.*not found|invalid.*project)");
  static const auto column = std::make_shared<const RE2>(R"((?i)column.?id|column.*not found|invalid.*column)");
  const std::string agentHint = "agent_name should be " + inQuotes(board.AgentName);
  // The order decides when several rules match, since injectErrorHints takes the first. The agent
  // pattern accepts a bare "not found", so its rules are tied to two tools; the project and column
  // patterns name their subject and apply to any tool.
  return {
      {.ToolName = "mcp__kestrow__check_in", .ErrorPattern = agent, .Hint = agentHint},
      {.ToolName = "mcp__kestrow__register_agent", .ErrorPattern = agent, .Hint = agentHint},
      {.ErrorPattern = project, .Hint = "vornami-feedback project_id is " + inQuotes(board.ProjectID)},
      {.ErrorPattern = column,
       .Hint = fmt::format("Column IDs — Todo: {}, In Progress: {}, Review: {}, Done: {}", inQuotes(board.TodoColumnID),
                           inQuotes(board.InProgressColumnID), inQuotes(board.ReviewColumnID),
                           inQuotes(board.DoneColumnID))},
  };
}

int injectErrorHints(Request& request, const std::vector<ErrorHintRule>& rules) {
  if (rules.empty()) return 0;
  auto messages = parseMessages(request);
  if (!messages) return 0;

  int count = 0;
  bool changed = false;
  int candidates = 0;
  // Walks from the newest message back and stops after two user messages, so older errors get no
  // hint.
  for (int i = static_cast<int>(messages->size()) - 1; i >= 0 && candidates < 2; --i) {
    Message& m = (*messages)[i];
    if (!m.Is("user")) continue;
    // Counted before the content is looked at: a user message of plain text also uses up one of
    // the two places.
    ++candidates;
    // A copy, because the decoded blocks are shared between copies of the message.
    auto blocks = m.blocks();
    if (!blocks) continue;
    bool touched = false;
    for (size_t k = 0; k < blocks->size(); ++k) {
      const Block& b = (*blocks)[k];
      if (!hasType(b, "tool_result")) continue;
      auto err = b.find("is_error");
      // Compares the raw JSON text, so only the literal true passes; a string such as "yes" does
      // not.
      if (err == b.end() || err->second.text() != "true") continue;
      const std::string text = extractBlockText(b);
      if (text.empty()) continue;
      const std::string tool = toolNameBefore(*messages, i, stringOr(b, "tool_use_id"));
      for (const ErrorHintRule& rule : rules) {
        if (!rule.ToolName.empty() && rule.ToolName != tool) continue;
        if (!rule.ErrorPattern || !RE2::PartialMatch(text, *rule.ErrorPattern)) continue;
        if (appendHintToBlock(*blocks, k, "\n\n[GUIDANCE: " + rule.Hint + "]")) {
          ++count;
          touched = true;
        }
        // One hint per result at most: "invalid project_id and column_id" matches two rules and
        // gets the project hint alone.
        break;
      }
    }
    if (touched && m.SetContent(encodeBlocks(*blocks))) changed = true;
  }
  if (changed) storeMessages(request, *messages);
  if (count > 0) logx::Debugf("[mitigations] injected {} error hint(s)", count);
  return count;
}

bool injectGrepOutputModeHint(Request& request, ConversationState& state) {
  auto messages = parseMessages(request);
  if (!messages || messages->size() < 2) return false;
  const int last = findLastUserIdx(*messages);
  if (last < 0) return false;
  auto blocks = (*messages)[last].blocks();
  if (!blocks) return false;

  std::map<std::string, std::string> names;
  if (const Blocks* calls = nearestAssistantCalls(*messages, last)) {
    for (const Block& b : *calls) {
      if (!hasType(b, "tool_use")) continue;
      std::string id = stringOr(b, "id"), name = stringOr(b, "name");
      if (!id.empty() && !name.empty()) names.emplace(std::move(id), std::move(name));
    }
  }

  // Without multi-line mode the anchor means the start of the whole text, so a blank before
  // "Found" already prevents a match. "Found 1 file" and "Found 12 files" both pass.
  static const RE2 fileList(R"(^Found \d+ file)");
  std::optional<std::string> fingerprint;
  bool touched = false;
  for (Block& b : *blocks) {
    if (!hasType(b, "tool_result")) continue;
    auto name = names.find(stringOr(b, "tool_use_id"));
    if (name == names.end() || name->second != "Grep") continue;
    const std::string text = extractBlockText(b);
    if (!RE2::PartialMatch(text, fileList)) continue;
    // Computed at the first matching result and reused for the rest, so requests without a listing
    // skip the work.
    if (!fingerprint) fingerprint = conversationFingerprint(request);
    // Counts results, not requests: with two listings in a new conversation the first gets 1 and
    // the long text, the second gets 2 and the short one.
    const bool first = state.IncrementGrepOutputModeHint(*fingerprint) == 1;
    b["content"] = jsonString(std::string(first ? kGrepOutputModeFirst : kGrepOutputModeLater) + text);
    touched = true;
  }
  if (!touched || !storeMessageBlocks(request, *messages, last, *blocks)) return false;
  return true;
}

bool injectGrepHint(Request& request) {
  auto messages = parseMessages(request);
  if (!messages || messages->size() < 2) return false;
  const int last = findLastUserIdx(*messages);
  if (last < 0) return false;
  auto blocks = (*messages)[last].blocks();
  if (!blocks) return false;

  std::set<std::string> searched;
  // The callback returns nothing, so the walk covers the whole conversation. Paths are kept as
  // written and later compared exactly; a search of /repo/src does not count for /repo/src/big.js.
  visitBlocks(*messages, {.role = "assistant", .type = "tool_use"}, [&](const Block& b, int) {
    const std::string name = stringOr(b, "name");
    if (name != "Grep" && name != "grep") return;
    auto input = inputObject(b);
    if (!input) return;
    std::string path = stringOr(*input, "path");
    if (!path.empty()) searched.insert(std::move(path));
  });

  std::map<std::string, std::string> reads;  // id -> path
  // Only reads made in the assistant message nearest to the last user message qualify; results of
  // earlier calls find no entry here.
  if (const Blocks* calls = nearestAssistantCalls(*messages, last)) {
    for (const Block& b : *calls) {
      if (!hasType(b, "tool_use")) continue;
      const std::string name = stringOr(b, "name");
      if (name != "Read" && name != "read") continue;
      auto id = stringMember(b, "id");
      auto input = inputObject(b);
      if (!id || !input) continue;
      std::string path = stringOr(*input, "file_path");
      if (!path.empty()) reads.emplace(std::move(*id), std::move(path));
    }
  }
  if (reads.empty()) return false;

  bool touched = false;
  for (Block& b : *blocks) {
    if (!hasType(b, "tool_result")) continue;
    auto read = reads.find(stringOr(b, "tool_use_id"));
    if (read == reads.end() || searched.contains(read->second)) continue;
    // Absent when the content is a block list, so such results stay as they are whatever their
    // size.
    auto content = stringMember(b, "content");
    if (!content || content->size() <= kLargeRead) continue;
    if (content->find(kLargeFileMarker) != std::string::npos) continue;
    b["content"] = jsonString(std::string(kLargeFileHint) + *content);
    touched = true;
  }
  if (!touched || !storeMessageBlocks(request, *messages, last, *blocks)) return false;
  logx::Debugf("[mitigations] injected grep hint(s)");
  return true;
}

}  // namespace vornami::mitigations
