/*
 * Cuts a conversation down by turning repeated tool results into short notes. Apply hands the
 * request's messages to dedupeToolResultsInMessagesWithCount, which makes three passes: assistant
 * messages give a call key per tool-use id, user messages give the number of results per key, and
 * a last walk in message order rewrites repeats. The last pass depends on both finished maps, so
 * the order matters. The error helpers decide whether a result counts as a failure, which in turn
 * picks the builder that words the note.
 */
#include "optimize/dedupe.h"

#include <unordered_map>
#include <vector>

#include "base/text.h"
#include "optimize/baseline.h"
#include "optimize/block_rewrite.h"
#include "optimize/config.h"
#include "optimize/trace.h"

namespace vornami::optimize {

namespace json = base::json;

namespace {

std::string_view ToolNameFromKey(std::string_view key) { return key.substr(0, key.find('\0')); }

// The content as text: a JSON string decoded, anything else as written.
// `decoded` tells which.
std::string_view TextContent(const json::Raw& content, translate::ContentMemo& memo,
                             bool* decoded = nullptr) {
  // The returned view borrows from the memo's string or from the content itself, so both must
  // outlive it. A string the memo cannot decode falls back to its raw JSON text, with `decoded`
  // false.
  const std::string* s = content.IsString() ? memo.String(content) : nullptr;
  if (decoded != nullptr) *decoded = s != nullptr;
  return s != nullptr ? std::string_view(*s) : std::string_view(content.text());
}

bool IsErrorFlagged(const json::Raw& block) {
  bool flagged = false;
  auto read = [&](std::string_view key, std::string_view value) {
    if (key == "is_error") flagged = value == "true";
  };
  // A block is a Raw's compact text: walked without checking it again.
  if (json::VisitCompactMembers(block.text(), read)) return flagged;
  // The failed compact walk may already have set the flag from part of the block, so it is cleared
  // before the full walk. With a repeated key the last is_error wins.
  flagged = false;
  (void)json::VisitMembers(block.text(), read);
  return flagged;
}

// jsonErrorMessage of a content whose text is `text`.
std::optional<std::string> ErrorMessageIn(std::string_view text) {
  const std::string_view trimmed = base::TrimSpaceView(text);
  if (!trimmed.starts_with('{')) return std::nullopt;
  auto obj = json::ScanObject(trimmed);
  if (!obj) return std::nullopt;
  // A blank or non-string "error" does not end the search: {"error":" ","Error":"denied"} yields
  // "denied".
  for (std::string_view key : {"error", "Error"}) {
    auto it = obj->find(key);
    if (it == obj->end() || !it->second.IsString()) continue;
    auto s = json::DecodeString(it->second.text());
    if (s && !base::TrimSpaceView(*s).empty()) return std::move(*s);
  }
  return std::nullopt;
}

// isErrorContent of a content whose text is `text` (`decoded`: a JSON string).
bool IsErrorText(std::string_view text, bool decoded) {
  if (ErrorMessageIn(text)) return true;
  if (!decoded) return false;
  // Prefixes are matched with exact case at the very first byte, so " Error: x" and "ERROR: x" are
  // no failures. Raw objects and block lists never get here; for them just the "error" member
  // counts.
  for (std::string_view prefix : {"Edit failed:", "file not found:", "command not found", "Error:",
                                  "error:", "Failed:", "failed:"}) {
    if (text.starts_with(prefix)) return true;
  }
  return false;
}

}  // namespace

std::optional<std::string> jsonErrorMessage(const json::Raw& content) {
  translate::ContentMemo memo;
  return ErrorMessageIn(TextContent(content, memo));
}

bool isErrorContent(const json::Raw& content) {
  translate::ContentMemo memo;
  bool decoded = false;
  const std::string_view text = TextContent(content, memo, &decoded);
  return IsErrorText(text, decoded);
}

std::string escalatedDedupeMessage(std::string_view call_key, int64_t count) {
  const std::string name(ToolNameFromKey(call_key));
  // The caller's count includes the untouched first copy, so 2 is the first note written.
  if (count <= 2) return "[Same as previous result for " + name + ". Content already in context above.]";
  if (count == 3) {
    return "[This " + name +
           " call has now been made 3 times with the same arguments. The result will not change. "
           "Try: (1) a different search pattern, (2) a different tool, or (3) proceed with what you "
           "have already found.]";
  }
  return "[Blocked: identical " + name +
         " call repeated 4+ times. Stopping. Move on with what you have or take a different "
         "approach.]";
}

std::string escalatedDedupeMessageWithError(std::string_view call_key, int64_t count,
                                            std::string_view error) {
  const std::string name(ToolNameFromKey(call_key));
  const std::string err(error);
  if (count == 2) {
    return "[Repeated call, same failure: " + err +
           " — result will not change; try a different path or tool.]";
  }
  if (count == 3) {
    return "[This " + name + " call has now failed 3 times with the same error: " + err +
           " — the result will not change. Try: (1) a different path, (2) a different tool, or (3) "
           "inspect whether the file exists first.]";
  }
  // Any count other than 2 or 3 lands here, even 1; callers must pass at least 2 for the wording
  // to hold.
  return "[Blocked: identical " + name + " call failed " + std::to_string(count) +
         " times with the same error: " + err +
         " — stopping. Fix the path or approach before retrying.]";
}

std::pair<Messages, int64_t> dedupeToolResultsInMessagesWithCount(Messages messages,
                                                                 translate::ContentMemo* contents) {
  std::optional<translate::ContentMemo> own;
  // A memo of our own is built just when the caller gave none; it lives in `own` for the whole
  // function because the block lists and text views borrow from it.
  translate::ContentMemo& memo = contents != nullptr ? *contents : own.emplace();
  // Each message's blocks, looked up once: a message changes only when its
  // own results are rewritten, after its last read below.
  std::vector<const translate::BlockList*> lists(messages.size(), nullptr);
  for (size_t m = 0; m < messages.size(); ++m) {
    if (messages[m].role == "assistant" || messages[m].role == "user") {
      lists[m] = memo.Blocks(messages[m].content);
    }
  }
  // Call key by tool-use id; a later call with the same id wins.
  std::unordered_map<std::string, std::string> keys;
  for (size_t m = 0; m < messages.size(); ++m) {
    if (messages[m].role != "assistant") continue;
    const translate::BlockList* list = lists[m];
    if (list == nullptr) continue;
    for (const auto& b : list->blocks) {
      if (b.type != "tool_use" || b.id.empty()) continue;
      // Calls left out of `keys` have results without a key, so the rewrite below passes them over
      // however often they repeat.
      if (b.name == "Request_Tool" || b.name == "Request_Context") continue;
      std::string key = b.name;
      // The NUL ends the tool name, which lets ToolNameFromKey cut it back out for the notes.
      // Normalised arguments make {"a":1,"b":2} and { "b":2, "a":1 } the same call.
      key.push_back('\0');
      key += normalizeToolArgs(b.input.text());
      keys[b.id] = std::move(key);
    }
  }

  // Results per call key: a result whose key no other result shares cannot
  // repeat, so its text is never read.
  std::unordered_map<std::string_view, int64_t> results_of_key;
  for (size_t m = 0; m < messages.size(); ++m) {
    if (messages[m].role != "user") continue;
    const translate::BlockList* list = lists[m];
    if (list == nullptr) continue;
    for (const auto& b : list->blocks) {
      if (b.type != "tool_result" || b.tool_use_id.empty()) continue;
      // The views in results_of_key point into the strings held by `keys`, so `keys` must not
      // change from here on. Results with an unknown id are not counted.
      if (auto key = keys.find(b.tool_use_id); key != keys.end()) ++results_of_key[key->second];
    }
  }

  // The calls and counts above were read first: rewriting results in place
  // changes only user messages' results.
  Messages out = std::move(messages);
  int64_t replaced = 0;
  std::unordered_map<std::string, int64_t> counts;
  std::unordered_map<std::string, std::string> first_failure;
  for (size_t m = 0; m < out.size(); ++m) {
    replaced += rewriteToolResults(out[m], lists[m], [&](const translate::AnthropicContentBlock& b,
                                                         const json::Raw& raw) -> std::optional<json::Raw> {
      if (b.tool_use_id.empty()) return std::nullopt;
      auto key = keys.find(b.tool_use_id);
      if (key == keys.end() || results_of_key[key->second] < 2) return std::nullopt;
      bool decoded = false;
      const std::string_view text = TextContent(b.content, memo, &decoded);
      // The signature joins call and result, so a changed result starts its own count. Results A,
      // B, A of one call count 1, 1, 2: the third becomes a note although B came between.
      std::string sig = key->second;
      sig.push_back('\0');
      sig += resultTextSig(text);
      const int64_t n = ++counts[sig];
      // A failure is either flagged on the block or read from its text; the flag alone is enough
      // for a result whose text looks ordinary.
      const bool failure = IsErrorFlagged(raw) || IsErrorText(text, decoded);
      if (n == 1) {
        if (failure) {
          auto message = ErrorMessageIn(text);
          // Without an "error" string the whole text is kept as the message, so later notes can
          // quote it however long it is.
          first_failure[sig] = message ? std::move(*message) : std::string(text);
        }
        return std::nullopt;
      }
      // What the first copy was decides the wording: later copies quote its failure even when they
      // carry no flag themselves.
      if (auto it = first_failure.find(sig); it != first_failure.end() && !it->second.empty()) {
        return mustMarshal(escalatedDedupeMessageWithError(key->second, n, it->second));
      }
      // Reached when this copy is a failure but the first was not, or when the first one's text
      // was empty and there is nothing to quote.
      if (failure) return mustMarshal(escalatedDedupeMessageWithError(key->second, n, "(no details)"));
      return mustMarshal(escalatedDedupeMessage(key->second, n));
    }, &memo);
  }
  return {std::move(out), replaced};
}

base::Status DedupeToolResults::Apply(RequestContext& ctx, OptimizeConfig& cfg) {
  if (!cfg.DedupeToolResults || !cfg.ContextEnabled || !ctx.Messages || ctx.Messages->empty()) {
    return {};
  }
  // The messages are moved out and put back on the next line, so ctx.Messages must not be read in
  // between. The request's own memo is passed so that decoded contents are shared.
  auto [messages, replaced] = dedupeToolResultsInMessagesWithCount(std::move(*ctx.Messages), &ctx.Memo());
  *ctx.Messages = std::move(messages);
  if (ctx.Trace) ctx.Trace->DuplicateResultsDeduped = replaced;
  return {};
}

}  // namespace vornami::optimize
