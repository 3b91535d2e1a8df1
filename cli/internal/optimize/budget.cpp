/*
 * Shortens a conversation whose estimated tokens exceed a limit by cutting a run of turn groups
 * out of its middle. trimToBudget has buildTurnGroups partition the messages, adds up middle
 * groups from the newest back until the limit is passed, and gives the older rest to
 * generateBreadcrumb. The limit is a target, not a guarantee: the first and last groups stay even
 * when they alone exceed it.
 */
#include "optimize/budget.h"

#include <fmt/format.h>

#include <set>

#include "optimize/request_context.h"
#include "optimize/trace.h"

namespace vornami::optimize {

namespace json = base::json;

namespace {

constexpr size_t kBreadcrumbSoftLimit = 280;
constexpr size_t kCommandPreview = 40;
// Room kept for the breadcrumb message itself.
constexpr int64_t kBreadcrumbReserve = 75;

// Rounds down per message and leaves the role out: 455 bytes of content count as 113.
int64_t MessageTokens(const translate::AnthropicMessage& m) {
  return static_cast<int64_t>(m.content.text().size()) / 4;
}

int64_t GroupTokens(const TurnGroup& g) {
  int64_t sum = 0;
  for (const auto& m : g) sum += MessageTokens(m);
  return sum;
}

std::string ArgumentFor(const std::string& tool, const std::optional<json::RawObject>& input) {
  if (tool == "Glob" || tool == "glob" || tool == "Grep" || tool == "grep") {
    return extractInputString(input, {"pattern"});
  }
  if (tool == "Read" || tool == "read" || tool == "Edit" || tool == "edit" || tool == "Write" ||
      tool == "write") {
    return extractInputString(input, {"file_path", "path"});
  }
  if (tool == "Bash" || tool == "bash") {
    std::string cmd = extractInputString(input, {"command"});
    // A command of 41 bytes becomes its first 40 and three dots.
    if (cmd.size() > kCommandPreview) cmd = cmd.substr(0, kCommandPreview) + "...";
    return cmd;
  }
  return "";
}

}  // namespace

bool hasToolUse(std::string_view /*role*/, const json::Raw& content) {
  auto blocks = DecodeBlocks(content);
  if (!blocks) return false;
  for (const auto& b : *blocks) {
    if (b.type == "tool_use") return true;
  }
  return false;
}

// Walks forward, taking one to three messages at a time. A prompt, call, result, call, result and
// answer give groups of 3, 2 and 1.
std::vector<TurnGroup> buildTurnGroups(const Messages& messages) {
  std::vector<TurnGroup> groups;
  const size_t n = messages.size();
  size_t i = 0;
  // The bounds check lets the grouping look one or two messages ahead at the end of the list.
  auto is = [&](size_t k, std::string_view role) { return k < n && messages[k].role == role; };
  // Has no bounds check, so it may only follow an is() test of the same index.
  auto calls = [&](size_t k) { return hasToolUse(messages[k].role, messages[k].content); };
  while (i < n) {
    size_t len = 1;
    if (is(i, "assistant") && calls(i) && is(i + 1, "user")) {
      len = 2;
    } else if (is(i, "user") && is(i + 1, "assistant")) {
      if (!calls(i + 1)) {
        len = 2;
      } else {
        // The user message after a call is taken as its result without looking at its content.
        len = is(i + 2, "user") ? 3 : 2;
      }
    }
    groups.emplace_back(messages.begin() + static_cast<ptrdiff_t>(i),
                        messages.begin() + static_cast<ptrdiff_t>(i + len));
    i += len;
  }
  return groups;
}

std::string generateBreadcrumb(const std::vector<TurnGroup>& dropped) {
  struct ToolRef {
    std::string name;
    std::string arg;
  };
  std::vector<ToolRef> refs;
  std::set<std::string> seen;
  for (const auto& group : dropped) {
    for (const auto& msg : group) {
      if (msg.role != "assistant") continue;
      auto blocks = DecodeBlocks(msg.content);
      if (!blocks) continue;
      for (const auto& b : *blocks) {
        if (b.type != "tool_use") continue;
        std::optional<json::RawObject> input;
        if (auto obj = json::ScanObject(b.input); obj) input = std::move(*obj);
        std::string arg = ArgumentFor(b.name, input);
        // Compares the shortened argument, so two long commands with the same first 40 bytes are
        // listed once.
        if (!seen.insert(b.name + ":" + arg).second) continue;
        refs.push_back({b.name, std::move(arg)});
      }
    }
  }
  if (refs.empty()) return "";
  std::string text = "[Earlier context trimmed. Tools used: ";
  for (size_t i = 0; i < refs.size(); ++i) {
    if (i > 0) text += ", ";
    text += refs[i].name;
    if (!refs[i].arg.empty()) text += " " + refs[i].arg;
    size_t remaining = refs.size() - i - 1;
    // Tested after an entry is added, so the first is always named and the text may run past the
    // limit. Requiring a remainder avoids "+0 more".
    if (text.size() > kBreadcrumbSoftLimit && remaining > 0) {
      text += fmt::format(", ... +{} more", remaining);
      break;
    }
  }
  text += "]";
  return text;
}

Messages trimToBudget(const Messages& messages, const json::Raw& system, int64_t limit,
                      RequestTrace* trace) {
  if (messages.size() <= 2) return messages;
  const int64_t system_tokens = static_cast<int64_t>(system.text().size()) / 4;
  int64_t estimate = system_tokens;
  for (const auto& m : messages) estimate += MessageTokens(m);
  if (estimate <= limit) return messages;

  auto groups = buildTurnGroups(messages);
  if (groups.size() <= 2) return messages;

  const size_t last = groups.size() - 1;
  int64_t running = GroupTokens(groups.front()) + GroupTokens(groups.back()) + system_tokens +
                    kBreadcrumbReserve;
  // Middle groups [1, first_kept) are dropped; [first_kept, last) are kept.
  size_t first_kept = last;
  // With at least three groups, g starts at 1 or higher and the unsigned count stops at 0. The
  // first group that does not fit ends the search, even if an older, smaller one would fit, so the
  // kept history has no gaps. With a limit of 480, 210 fixed and groups of 130, the sums 340 and
  // 470 are kept and 600 stops.
  for (size_t g = last - 1; g >= 1; --g) {
    running += GroupTokens(groups[g]);
    if (running > limit) break;
    first_kept = g;
  }

  // Holds at least one group: taking in every middle group would bring the sum to the estimate
  // plus the reserve, and the estimate alone is over the limit.
  std::vector<TurnGroup> dropped(groups.begin() + 1,
                                 groups.begin() + static_cast<ptrdiff_t>(first_kept));
  std::string crumb = generateBreadcrumb(dropped);

  Messages out(groups.front().begin(), groups.front().end());
  if (!crumb.empty()) {
    out.push_back({.role = "user", .content = mustMarshal(crumb)});
    if (trace != nullptr) {
      trace->BreadcrumbGenerated = true;
      trace->BreadcrumbLen = static_cast<int64_t>(crumb.size());
    }
  }
  // When no middle group fits, first_kept equals last and this adds just the final group.
  for (size_t g = first_kept; g <= last; ++g) out.insert(out.end(), groups[g].begin(), groups[g].end());
  return out;
}

}  // namespace vornami::optimize
