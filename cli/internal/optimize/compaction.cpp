// Tool-result compaction: pretty-printed JSON results in compact form, and the
// large inputs of failed calls replaced by a one-line note.
#include <unordered_set>

#include <fmt/format.h>

#include "base/text.h"
#include "optimize/internal/curator_passes.h"
#include "optimize/shadow.h"

namespace vornami::optimize {

namespace json = base::json;

namespace {

// Bytes of the input as written in JSON, not of the command or path inside it. An input of exactly
// this size stays. Tools that are neither shell nor file tools use the shell limit.
constexpr size_t kShellInputThreshold = 500;
constexpr size_t kFileInputThreshold = 100;
constexpr size_t kCompactedCommandPreview = 80;

// Falls back to a fixed phrase when the input is no object or has no command, so the note always
// names something.
std::string CommandSummary(const json::Raw& input) {
  auto obj = json::ScanObject(input);
  std::string cmd = obj ? extractInputString(&*obj, {"command"}) : std::string();
  if (cmd.empty()) return "bash command";
  if (cmd.size() > kCompactedCommandPreview) cmd = cmd.substr(0, kCompactedCommandPreview) + "...";
  return cmd;
}

}  // namespace

std::optional<std::string> tryCompactJSON(std::string_view text) {
  std::string_view trimmed = base::TrimSpaceView(text);
  // Only objects and arrays qualify. A quoted string is turned away even where trimming its blanks
  // would make it shorter.
  if (trimmed.empty() || (trimmed.front() != '{' && trimmed.front() != '[')) return std::nullopt;
  auto compact = json::Raw::Parse(text);
  // Compared with the untrimmed text, so blanks around an otherwise compact document count as a
  // saving.
  if (!compact || compact->text().size() >= text.size()) return std::nullopt;
  return compact->text();
}

int64_t compactToolResultJSON(History& h) {
  int64_t changed = 0;
  h.ForEachResult([&](size_t i, size_t j, const translate::AnthropicContentBlock& b) {
    // Shorter as written, too: escapes can outweigh the blanks saved.
    if (const std::string* text = h.ContentTextRef(i, j)) {
      auto compact = tryCompactJSON(*text);
      if (!compact) return;
      json::Raw next = mustMarshal(*compact);
      if (next.text().size() >= b.content.text().size()) return;
      // Takes both the encoded and the decoded form of the same text; the encoding has to be made
      // before the decoded text is moved away.
      h.SetContentText(i, j, std::move(next), std::move(*compact));
      ++changed;
      return;
    }
    auto next = rewriteTextParts(b.content, [](const std::string& part) { return tryCompactJSON(part); });
    if (!next || next->text().size() >= b.content.text().size()) return;
    h.Edit(i, j).content = std::move(*next);
    ++changed;
  });
  h.Flush();
  return changed;
}

int64_t compactErrorResults(History& h, const ShadowStore* store) {
  int64_t compacted = 0;
  std::unordered_set<std::string> done;  // an id answered twice is compacted once
  h.ForEachResult([&](size_t i, size_t j, const translate::AnthropicContentBlock& b) {
    // The result decides whether its call is compacted, and the result itself is not touched.
    if (!h.ResultFlagsReadable(i) || !h.IsError(i, j)) return;
    const std::string& id = b.tool_use_id;
    auto call_msg = h.CallMessage(id);
    if (!call_msg || !done.insert(id).second) return;
    const std::string& name = h.ToolName(id);
    const bool shell = name == "Bash" || name == "bash";
    const bool file = name == "Edit" || name == "edit" || name == "Write" || name == "write";
    const size_t threshold = file ? kFileInputThreshold : kShellInputThreshold;
    const ContentBlocks* calls = h.Blocks(*call_msg);
    for (size_t k = 0; k < calls->size(); ++k) {
      const auto& call = (*calls)[k];
      // A message may hold several calls, so the block is found by its id.
      if (call.type != "tool_use" || call.id != id) continue;
      const size_t size = call.input.text().size();
      if (size <= threshold) continue;
      std::string what;
      if (shell) {
        what = fmt::format("{} failed", CommandSummary(call.input));
      } else if (file) {
        what = fmt::format("{} to file failed", base::ToLower(name));
      } else {
        what = fmt::format("{} call failed", name);
      }
      // The id leads to the stored result, never to this input. A reference appears only when the
      // store holds something under that id.
      std::string note = shadowWrap(store, id, fmt::format("{} — input: {} bytes", what, size));
      json::Writer w;
      w.BeginObject().Field("_compacted", note).EndObject();
      // Passing the threshold is not enough: the input stays, uncounted, when the note would not
      // be shorter, as for an edit of 101 bytes.
      if (putInput(h, *call_msg, k, w.TakeRaw())) ++compacted;
    }
  });
  h.Flush();
  return compacted;
}

}  // namespace vornami::optimize
