/*
 * Checks a model's Edit calls before they run, and tells the agent how its request was cut down or
 * ran into trouble. For the edits, checkEditCalls looks for each old_string in the original text
 * the shadow store kept from an earlier Read in the conversation, or else in the file on disk, and
 * returns guidance for those that would not match. The warnings are a separate path:
 * emitOptimizationWarnings turns the trace and token counts of a finished inference into text
 * blocks on the event stream. Nothing is kept between calls.
 */
#include "connect/internal/preflight.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/json_record.h"
#include "connect/internal/sse.h"
#include "editutil/editutil.h"
#include "localagent/projectfs.h"
#include "logx/logx.h"

namespace vornami::connect {
namespace json = base::json;
namespace {

constexpr json::RecordErrors kErrors{.object = "connect: unmarshal {0}",
                                     .field = "connect: unmarshal {0}.{1}"};

// A string member of a tool's arguments; empty when absent or unreadable.
std::string ArgString(const json::Raw& args, std::string_view key) {
  // Absent, unreadable and truly empty strings all come back as empty, so callers can only treat
  // them alike. The reader's error text is not passed on.
  std::string out;
  if (!args.IsObject()) return out;
  json::RecordReader r("toolArgs", args.text(), kErrors);
  r.Str(key, out);
  return r.ok() ? out : std::string();
}

// The last path component, for messages: "src/a/main.cc" gives "main.cc", and a path ending in a
// slash gives an empty name.
std::string BaseName(std::string_view path) {
  return std::filesystem::path(path).filename().string();
}

}  // namespace

// Maps the file_path of each Read call in the conversation to the original content stored under
// that call's id. Messages are walked from oldest to newest, so a later Read of the same path
// replaces an earlier one. Keys are the paths exactly as the model wrote them; another spelling of
// the same file is not found.
std::map<std::string, std::string> buildFileToShadowIndex(
    const optimize::ShadowStore* shadow, const translate::AnthropicRequest* request) {
  std::map<std::string, std::string> index;
  if (shadow == nullptr || request == nullptr || !shadow->HasEntries()) return index;
  for (const auto& msg : request->messages) {
    if (msg.role != "assistant" || !msg.content.IsArray()) continue;
    auto items = json::ScanArray(msg.content);
    if (!items) continue;
    for (const json::Raw& item : *items) {
      auto block = json::FromRaw<translate::AnthropicContentBlock>(item);
      if (!block || block->type != "tool_use" || (block->name != "Read" && block->name != "read")) {
        continue;
      }
      std::string path = ArgString(block->input, "file_path");
      if (path.empty()) continue;
      // A Read without a stored entry adds nothing and leaves content from an earlier Read of that
      // path in place.
      if (auto entry = shadow->Lookup(block->id)) index[path] = std::move(entry->Original);
    }
  }
  return index;
}

// nullopt means there is nothing to report: old_string occurs exactly, or closely enough for the
// fuzzy match. source goes into the log line only.
std::optional<editCheckResult> validateEditAgainstContent(std::string_view filePath,
                                                          std::string_view oldString,
                                                          std::string_view content,
                                                          std::string_view source) {
  if (content.find(oldString) != std::string_view::npos) return std::nullopt;
  if (editutil::FuzzyContains(content, oldString)) return std::nullopt;
  std::string name = BaseName(filePath);
  std::string guidance = fmt::format("[GUIDANCE: Edit will fail — old_string not found in {}.", name);
  // When nothing comes close, the guidance goes out without a suggestion.
  if (std::string closest = editutil::FindClosestMatch(content, oldString); !closest.empty()) {
    guidance += " Did you mean:\n" + closest;
  }
  guidance += "]";
  logx::Printf("[editcheck] old_string not found in {} (checked {}) — injecting guidance", name,
               source);
  return editCheckResult{.FilePath = std::string(filePath), .Guidance = std::move(guidance)};
}

// Returns one result for each Edit found not to match, in the order of the calls. Other tools, and
// edits lacking a path or an old_string, are passed over.
std::vector<editCheckResult> checkEditCalls(const std::vector<translate::OllamaToolCall>& calls,
                                            const optimize::ShadowStore* shadow,
                                            const translate::AnthropicRequest* request,
                                            const std::filesystem::path& root) {
  std::vector<editCheckResult> out;
  std::optional<std::map<std::string, std::string>> index;  // built at the first Edit
  for (const auto& call : calls) {
    const auto& fn = call.function;
    if (fn.name != "Edit" && fn.name != "edit") continue;
    std::string path = ArgString(fn.arguments, "file_path");
    std::string oldString = ArgString(fn.arguments, "old_string");
    if (path.empty() || oldString.empty()) continue;
    // Building the index parses the whole conversation, so it is put off until an Edit needs it
    // and then shared by the rest of the loop.
    if (!index) index = buildFileToShadowIndex(shadow, request);
    std::optional<editCheckResult> found;
    // Stored content wins over the disk, which is read only for paths the conversation has no
    // stored Read of.
    if (auto it = index->find(path); it != index->end()) {
      found = validateEditAgainstContent(path, oldString, it->second, "shadow");
    } else {
      auto content = localagent::readProjectFile(root, path);
      if (!content) {
        logx::Printf("[editcheck] cannot read {}: {} (skipping pre-flight check)", path,
                     content.error().message());
        // A file that cannot be read proves nothing about the edit, so the call gets no guidance
        // and the next one is checked.
        continue;
      }
      found = validateEditAgainstContent(path, oldString, *content, "disk");
    }
    if (found) out.push_back(std::move(*found));
  }
  return out;
}

std::string formatTokenCount(int64_t n) {
  std::string digits = std::to_string(n < 0 ? -n : n);
  std::string out;
  for (size_t i = 0; i < digits.size(); ++i) {
    // Puts a comma wherever the digits left are a multiple of three: 1234567 has seven digits, so
    // commas come before positions 1 and 4, giving 1,234,567. The sign is added afterwards and
    // does not shift the groups.
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return n < 0 ? "-" + out : out;
}

// Names at most ten tools and counts the others: with 12 dropped, ten are listed, followed by (+2
// more).
std::string formatDroppedToolsWarning(const std::vector<std::string>& names, int64_t before,
                                      int64_t /*after*/) {
  constexpr size_t kShown = 10;
  std::vector<std::string_view> shown(names.begin(),
                                      names.begin() + std::min(names.size(), kShown));
  std::string out = fmt::format(
      "Optimization dropped {} of {} tools to fit model capacity. Dropped: {}", names.size(),
      before, fmt::join(shown, ", "));
  if (names.size() > kShown) out += fmt::format(" (+{} more)", names.size() - kShown);
  out += ". The model can still request these via Request_Tool if needed.";
  return out;
}

// Each note takes one block index, and nextIndex is advanced for the caller, whose later blocks
// must start from it. Without a result nothing is written, not even the dropped tools. quiet
// silences the log lines but not the notes.
void emitOptimizationWarnings(sseWriter& sse, int64_t& nextIndex,
                              const optimize::RequestTrace* trace,
                              const engine::InferenceResult* result, int64_t retries,
                              int64_t contextSize, bool quiet) {
  if (result == nullptr) return;
  auto note = [&](std::string_view text) { sse.WriteVornamiMessage(nextIndex++, text); };

  if (trace != nullptr && !trace->DroppedToolNames.empty()) {
    note(formatDroppedToolsWarning(trace->DroppedToolNames, trace->ToolCountBefore,
                                   trace->ToolCountAfter));
    if (!quiet) {
      logx::Printf("[vornami] dropped {} tools: {}", trace->DroppedToolNames.size(),
                   fmt::join(trace->DroppedToolNames, ", "));
    }
  }
  // Both counts must be known, which also avoids dividing by zero. With a context of 32000, 30000
  // prompt tokens (0.9375) pass silently and 31360 (0.98) give the warning with 98%.
  if (contextSize > 0 && result->PromptTokens > 0) {
    double share = static_cast<double>(result->PromptTokens) / static_cast<double>(contextSize);
    if (share > 0.95) {
      note(fmt::format(
          "Context window nearly full: {}/{} tokens ({:.0f}%). Response quality may degrade. "
          "Consider using /clear to start fresh or breaking this into a smaller conversation.",
          result->PromptTokens, contextSize, share * 100));
      if (!quiet) {
        logx::Printf("[vornami] context pressure: {}/{} tokens ({:.0f}%)", result->PromptTokens,
                     contextSize, share * 100);
      }
    }
  }
  const int64_t retryTokens = trace != nullptr ? trace->RetryTokensConsumed : 0;
  // From three retries on, the token cost is part of the exhaustion note below, so it is not told
  // twice.
  if (retryTokens > 0 && retries < 3) {
    note(fmt::format("Retries: {} attempt(s), {} extra tokens consumed.", trace->RetryAttempts,
                     formatTokenCount(retryTokens)));
  }
  if (retries >= 3) {
    const auto& out = result->OutputStats;
    std::string kind;
    // The first match wins, so the order matters: no tokens at all, then thinking without text,
    // then at most five completion tokens. With text present and little or no thinking, 4 tokens
    // is a silent stop and 80 is intent-without-action.
    if (result->CompletionTokens == 0 && out.thinking_tokens == 0) {
      kind = "truncated stream";
    } else if (out.thinking_tokens > 0 && out.text_tokens == 0) {
      kind = "thinking-only output";
    } else if (result->CompletionTokens <= 5) {
      kind = "silent stop";
    } else {
      kind = "intent-without-action";
    }
    std::string suffix;
    if (retryTokens > 0) {
      suffix = fmt::format(" ({} extra tokens consumed by retries)", formatTokenCount(retryTokens));
    }
    note(fmt::format(
        "Model produced no usable output after {} retries ({}){}. Consider trying a different "
        "model (e.g. local:qwen3:8b or local:gemma3:12b) or simplifying your request.",
        3, kind, suffix));
    if (!quiet) logx::Printf("[vornami] retry exhaustion: {} after {} retries", kind, 3);
  }
}

}  // namespace vornami::connect
