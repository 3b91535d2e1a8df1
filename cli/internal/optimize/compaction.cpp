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

constexpr size_t kShellInputThreshold = 500;
constexpr size_t kFileInputThreshold = 100;
constexpr size_t kCommandPreview = 80;

// The "text" members of a list of objects compacted; absent when the
// content is no such list or nothing changed.
std::optional<json::Raw> CompactTextParts(const json::Raw& content) {
  if (!content.IsArray()) return std::nullopt;
  auto items = json::ScanArray(content.text());
  if (!items) return std::nullopt;
  std::vector<json::RawObject> parts;
  parts.reserve(items->size());
  bool changed = false;
  for (const auto& item : *items) {
    auto obj = json::ScanObject(item.text());
    if (!obj) return std::nullopt;
    if (auto it = obj->find("text"); it != obj->end()) {
      if (auto text = json::DecodeString(it->second.text())) {
        if (auto compact = tryCompactJSON(*text)) {
          it->second = mustMarshal(*compact);
          changed = true;
        }
      }
    }
    parts.push_back(std::move(*obj));
  }
  if (!changed) return std::nullopt;
  json::Writer w(content.text().size());
  w.BeginArray();
  for (const auto& part : parts) w.Object(part);
  w.EndArray();
  return w.TakeRaw();
}

std::string CommandSummary(const json::Raw& input) {
  auto obj = json::ScanObject(input.text());
  std::string cmd = obj ? extractInputString(&*obj, {"command"}) : std::string();
  if (cmd.empty()) return "bash command";
  if (cmd.size() > kCommandPreview) cmd = cmd.substr(0, kCommandPreview) + "...";
  return cmd;
}

}  // namespace

std::optional<std::string> tryCompactJSON(std::string_view text) {
  std::string_view trimmed = base::TrimSpaceView(text);
  if (trimmed.empty() || (trimmed.front() != '{' && trimmed.front() != '[')) return std::nullopt;
  auto compact = json::Raw::Parse(text);
  if (!compact || compact->text().size() >= text.size()) return std::nullopt;
  return compact->text();
}

int64_t compactToolResultJSON(History& h) {
  int64_t changed = 0;
  h.ForEachResult([&](size_t i, size_t j, const translate::AnthropicContentBlock& b) {
    if (auto text = h.ContentText(i, j)) {
      if (auto compact = tryCompactJSON(*text)) {
        h.SetContentText(i, j, *compact);
        ++changed;
      }
    } else if (auto parts = CompactTextParts(b.content)) {
      h.Edit(i, j).content = std::move(*parts);
      ++changed;
    }
  });
  h.Flush();
  return changed;
}

int64_t compactErrorResults(History& h, const ShadowStore* store) {
  int64_t compacted = 0;
  std::unordered_set<std::string> done;  // an id answered twice is compacted once
  h.ForEachResult([&](size_t i, size_t j, const translate::AnthropicContentBlock& b) {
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
      std::string note = shadowWrap(store, id, fmt::format("{} — input: {} bytes", what, size));
      json::Writer w;
      w.BeginObject().Field("_compacted", note).EndObject();
      h.SetInput(*call_msg, k, w.TakeRaw());
      ++compacted;
    }
  });
  h.Flush();
  return compacted;
}

}  // namespace vornami::optimize
