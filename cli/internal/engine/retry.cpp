/*
 * Builds the text that gets a stopped model going again, reads the conversation for cues about
 * what to say, and formats the log line of a retry. The continuation text comes from the model's
 * own thinking first, then from the newest tool result or file mentioned by the user, and at last
 * from a fixed sentence. Injection works by changing the caller's system value or message list in
 * place. Apart from one remembered freshness answer and the compiled patterns, nothing is kept
 * between calls.
 */
#include "engine/retry.h"

#include <re2/re2.h>

#include <array>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/last_result.h"
#include "base/text.h"
#include "engine/internal/messages.h"
#include "logx/logx.h"
#include "requesttool/failure.h"

namespace vornami::engine {
namespace {

namespace json = base::json;

// The verb must stand before the path, with an optional "the" and "file" between them: "check the
// file src/lexer.go" captures src/lexer.go. A full stop that ends the sentence stays out of the
// capture, because the extension needs a word character after its dot.
const RE2& ThinkingFilePattern() {
  static const RE2 re(
      R"((?i)(?:read|open|check|look at|examine)\s+(?:the\s+)?(?:file\s+)?([a-zA-Z0-9_./-]+\.\w+))");
  return re;
}

const RE2& ContextFilePattern() {
  static const RE2 re(R"re((?:^|[\s"'(])([A-Za-z0-9_][A-Za-z0-9_./-]*\.\w{1,10})(?:$|[\s"'),]))re");
  return re;
}

// The name of the tool_use with `id` in the nearest assistant message before
// `before` that holds one; "a tool" when none does.
std::string ToolNameFor(const Messages& messages, size_t before, std::string_view id) {
  std::vector<translate::AnthropicContentBlock> blocks;
  for (size_t i = before; i-- > 0;) {
    if (messages[i].role != "assistant" || !ParseBlocks(messages[i].content, blocks)) continue;
    for (const auto& b : blocks) {
      if (b.type == "tool_use" && b.id == id) return b.name;
    }
  }
  return "a tool";
}

// The tool whose result the conversation last holds and the file it last
// names before that.
struct LastContext {
  std::string tool_name;
  std::string file_path;
};

// Walks from the newest message back and stops at the first tool result with an id, so a file
// already found in a later message can come back along with the tool name. The caller looks at the
// tool name first.
LastContext FindLastContext(const Messages& messages) {
  LastContext ctx;
  std::vector<translate::AnthropicContentBlock> blocks;
  for (size_t i = messages.size(); i-- > 0;) {
    if (messages[i].role != "user" || !ParseBlocks(messages[i].content, blocks)) continue;
    for (const auto& b : blocks) {
      if (b.type == "tool_result" && !b.tool_use_id.empty()) {
        ctx.tool_name = ToolNameFor(messages, i, b.tool_use_id);
        return ctx;
      }
    }
    // A file from a newer message is kept; from here on the walk looks just for a tool result.
    if (!ctx.file_path.empty()) continue;
    for (const auto& b : blocks) {
      std::string file;
      // Takes the first path within a block, but a later block of the same message overwrites an
      // earlier one.
      if (b.type == "text" && RE2::PartialMatch(b.text, ContextFilePattern(), &file)) {
        ctx.file_path = file;
      }
    }
  }
  return ctx;
}

}  // namespace

// Appends to whatever form the system value has: the last block of an array, or a plain string. An
// empty array, an absent value or one that cannot be decoded is replaced by the added text alone.
// Each branch finishes reading before it assigns, because `system` refers to the field being
// replaced.
void InjectThinkingIntoSystem(translate::AnthropicRequest& request, std::string_view added) {
  const json::Raw& system = request.system;
  if (system.IsArray()) {
    auto items = json::ScanArray(system.text());
    if (items && !items->empty()) {
      // Parsing without exceptions gives a discarded value on bad input, which is no object and so
      // takes the branch that adds a new block.
      auto last = nlohmann::json::parse(items->back().text(), nullptr, false);
      json::Writer w;
      w.BeginArray();
      // Earlier blocks are copied as raw text, so their bytes do not change.
      for (size_t i = 0; i + 1 < items->size(); ++i) w.RawValue((*items)[i]);
      if (last.is_object() && last.contains("text") && last["text"].is_string()) {
        last["text"] = last["text"].get<std::string>() + std::string(added);
        w.Value(last);
      } else {
        // A last block without text (an image) stays; the text follows it.
        w.RawValue(items->back());
        translate::AnthropicContentBlock{.type = "text", .text = std::string(added)}.ToJSON(w);
      }
      w.EndArray();
      request.system = w.TakeRaw();
      return;
    }
  }
  if (system.IsString()) {
    if (auto old = json::DecodeString(system.text())) {
      request.system = json::Raw::Trusted(json::Quote(*old + std::string(added)));
      return;
    }
  }
  request.system = json::Raw::Trusted(json::Quote(added));
}

std::string BuildContinuationThinking(std::string_view thinking, const Messages& messages) {
  if (!thinking.empty()) {
    std::string lower = base::ToLower(thinking);
    std::string file;
    if (RE2::PartialMatch(lower, ThinkingFilePattern(), &file)) {
      file = base::ToLower(file);
      return fmt::format("I need to read {0}. I'll call Read with file_path=\"{0}\" now.", file);
    }
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 5> kKeywords = {{
        {"read", "I'll call Read with the file_path now."},
        {"glob", "I'll call Glob with a pattern to find the files."},
        {"grep", "I'll call Grep with a pattern to search for it."},
        {"bash", "I'll call Bash with the command now."},
        {"git", "I'll call Bash with the git command now."},
    }};
    // Table order decides, not order in the text: "grep first, then read" gets the Read sentence.
    // Keywords match as substrings.
    for (const auto& [keyword, sentence] : kKeywords) {
      if (lower.find(keyword) != std::string::npos) {
        return fmt::format("I was planning to do this. {}", sentence);
      }
    }
  }
  LastContext ctx = FindLastContext(messages);
  if (!ctx.tool_name.empty()) {
    return fmt::format(
        "I got the results from {}. I need to process them and call the next tool — I'll pick "
        "the right one and execute immediately.",
        ctx.tool_name);
  }
  if (!ctx.file_path.empty()) {
    return fmt::format("The user is asking about {0}. I'll call Read with file_path=\"{0}\" to "
                       "examine it.",
                       ctx.file_path);
  }
  return "I need to make progress on this task. I'll start with the most useful tool call — Read "
         "to examine a file, Glob to find files, or Grep to search for patterns. Let me pick one "
         "and call it now.";
}

// The order matters: the model's answer, then its thinking, then the nudge, so that the
// conversation ends on a user turn. An empty answer adds no message.
void InjectThinkingAndNudge(Messages& messages, std::string_view response_text,
                            std::string_view thinking, std::string_view nudge) {
  if (!response_text.empty()) {
    messages.push_back({.role = "assistant", .content = TextContent(response_text)});
  }
  messages.push_back(requesttool::BuildThinkingMessage(thinking));
  messages.push_back({.role = "user", .content = TextContent(nudge)});
}

bool ConversationNeedsFreshness(const Messages& messages) {
  static constexpr std::array<std::string_view, 9> kPhrases = {
      "latest stable",     "latest release",   "latest version",
      "are we behind",     "are we up to date", "is it the latest",
      "is it current",     "most recent version", "newest version",
  };
  for (const auto& m : messages) {
    // Tests the raw JSON without decoding it. The same word quoted inside a user's text has its
    // quotes escaped there and does not match.
    if (m.role != "user" || m.content.text().find("\"tool_result\"") != std::string::npos) {
      continue;
    }
    // The first request of the conversation, the same on every turn.
    static base::LastResult<bool> last;
    // Returns on the first user message that holds no tool result, so later questions have no say.
    // The answer depends on nothing but this content, which is why it can be remembered under that
    // text.
    return last.Get(m.content.text(), [&] {
      std::string text = base::ToLower(ExtractMessageText(m.role, m.content));
      for (std::string_view p : kPhrases) {
        if (text.find(p) != std::string::npos) return true;
      }
      return false;
    });
  }
  return false;
}

bool ConversationHasToolCall(const Messages& messages, std::string_view tool_name) {
  // Matches the compact JSON spelling, with no space after the colon and the tool name in its
  // exact case.
  std::string needle = "\"name\":\"" + std::string(tool_name) + "\"";
  for (const auto& m : messages) {
    if (m.role == "assistant" && m.content.text().find(needle) != std::string::npos) return true;
  }
  return false;
}

// Joins the non-empty text blocks with single spaces: "fix", "" and "a.go" give "fix a.go".
// Content that cannot be decoded gives an empty string.
std::string ExtractMessageText(std::string_view /*role*/, const json::Raw& content) {
  if (content.IsString()) return json::DecodeString(content.text()).value_or("");
  std::vector<translate::AnthropicContentBlock> blocks;
  if (!ParseBlocks(content, blocks)) return "";
  std::string out;
  for (const auto& b : blocks) {
    if (b.type != "text" || b.text.empty()) continue;
    if (!out.empty()) out += ' ';
    out += b.text;
  }
  return out;
}

std::string failureLabelToErrorClass(std::string_view label) {
  if (label == "silent stop") return "silent_stop";
  if (label == "intent-without-action") return "intent_without_action";
  if (label == "empty-text (thinking-only)") return "empty_text_stop";
  // Other labels get underscores for spaces, as "bad tool call" becomes "bad_tool_call", which
  // keeps the value one word in the space-separated log line.
  std::string out(label);
  for (char& c : out) {
    if (c == ' ') c = '_';
  }
  return out;
}

// An empty request id and a backoff of zero or less leave their fields out altogether, so a reader
// of the line must go by key and not by position.
std::string FormatRetryLine(RetryClass cls, std::string_view stage, int64_t attempt,
                            RetryAction next, int64_t backoff_ms, std::string_view request_id,
                            std::string_view error_class) {
  std::string line = "event=retry";
  if (!request_id.empty()) line += fmt::format(" request_id={}", request_id);
  line += fmt::format(" error_class={} stage={} attempt={} next_action={}", error_class, stage,
                      attempt, next);
  if (backoff_ms > 0) line += fmt::format(" backoff_ms={}", backoff_ms);
  line += fmt::format(" class={}", cls);
  return line;
}

void LogRetry(RetryClass cls, std::string_view stage, int64_t attempt, RetryAction next,
              int64_t backoff_ms, std::string_view request_id, std::string_view error_class) {
  // Checked first so that no line is formatted when debug logging is off.
  if (!logx::DebugEnabled()) return;
  logx::Debug(FormatRetryLine(cls, stage, attempt, next, backoff_ms, request_id, error_class));
}

}  // namespace vornami::engine
