/*
 * Checks a model's tool calls for argument mistakes that show without running the tool, and
 * describes each as an issue plus a hint. validateToolArgs walks the calls, validateSingleTool
 * picks a check by tool name, and that check reads its arguments through ReadStrings and stops at
 * the first problem, so a call yields at most one finding. Arguments that cannot be read give no
 * finding, so an empty result does not prove a call well formed.
 */
#include "connect/internal/toolargs.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include "base/json_record.h"
#include "base/text.h"
#include "logx/logx.h"

namespace vornami::connect {
namespace json = base::json;
namespace {

// ReadStrings looks only at ok(), so the messages built from these formats go no further here.
constexpr json::RecordErrors kErrors{.object = "connect: unmarshal {0}",
                                     .field = "connect: unmarshal {0}.{1}"};

// The named string members of the arguments; nullopt when the arguments are
// not a JSON object or one of them is not a string.
std::optional<std::vector<std::string>> ReadStrings(const json::Raw& args,
                                                    std::initializer_list<std::string_view> keys) {
  if (!args.IsObject()) return std::nullopt;
  json::RecordReader r("toolArgs", args.text(), kErrors);
  // Values sit at the position of their key, and callers index by it: with file_path, old_string,
  // new_string, index 1 is old_string.
  std::vector<std::string> out(keys.size());
  size_t i = 0;
  for (std::string_view key : keys) r.Str(key, out[i++]);
  if (!r.ok()) return std::nullopt;
  return out;
}

toolValidation Finding(int64_t idx, std::string_view name, std::string issue, std::string hint) {
  return {.ToolName = std::string(name), .ToolIdx = idx, .Issue = std::move(issue),
          .Hint = std::move(hint)};
}

}  // namespace

// Findings keep call order and ToolIdx points back into calls: a Read followed by a Grep with an
// empty pattern gives one finding with ToolIdx 1.
std::vector<toolValidation> validateToolArgs(const std::vector<translate::OllamaToolCall>& calls) {
  std::vector<toolValidation> out;
  for (size_t i = 0; i < calls.size(); ++i) {
    const auto& fn = calls[i].function;
    if (auto v = validateSingleTool(static_cast<int64_t>(i), fn.name, fn.arguments)) {
      out.push_back(std::move(*v));
    }
  }
  return out;
}

// Names must match exactly, case included; other tools pass unchecked.
std::optional<toolValidation> validateSingleTool(int64_t idx, std::string_view name,
                                                 const json::Raw& args) {
  if (name == "Edit") return validateEdit(idx, name, args);
  if (name == "Grep") return validateGrep(idx, name, args);
  return std::nullopt;
}

std::optional<toolValidation> validateGrep(int64_t idx, std::string_view name,
                                           const json::Raw& args) {
  auto fields = ReadStrings(args, {"pattern"});
  if (!fields) return std::nullopt;
  const std::string& pattern = (*fields)[0];
  // Tested before compiling, because RE2 accepts an empty pattern.
  if (pattern.empty()) {
    return Finding(idx, name, "empty pattern",
                   "Grep requires a non-empty pattern. Provide a search term or regex pattern.");
  }
  RE2::Options opts;
  // RE2 would otherwise log a bad pattern itself; here the error travels in the finding instead.
  opts.set_log_errors(false);
  RE2 re(pattern, opts);
  if (!re.ok()) {
    return Finding(idx, name, fmt::format("invalid regex: {}", re.error()),
                   fmt::format("The pattern {} is not valid regex: {}. Escape special characters "
                               "with backslash.",
                               base::Quote(pattern), re.error()));
  }
  return std::nullopt;
}

std::optional<toolValidation> validateEdit(int64_t idx, std::string_view name,
                                           const json::Raw& args) {
  auto fields = ReadStrings(args, {"file_path", "old_string", "new_string"});
  if (!fields) return std::nullopt;
  // file_path is not judged, but if it is not a string the whole call is skipped.
  const std::string& old_string = (*fields)[1];
  const std::string& new_string = (*fields)[2];
  if (old_string.empty()) {
    return Finding(idx, name, "empty old_string",
                   "Edit requires old_string to identify what to replace. Provide the exact text "
                   "to find.");
  }
  std::string_view trimmed = base::TrimSpaceView(old_string);
  // Size is counted in bytes after trimming: "  }" shrinks to 1 and is reported, while "a\nb" has
  // only 3 but passes because it spans lines.
  if (trimmed.size() < 5 && trimmed.find('\n') == std::string_view::npos) {
    return Finding(
        idx, name,
        fmt::format("old_string too short ({} chars) — likely matches multiple locations",
                    trimmed.size()),
        "Include more surrounding context in old_string to uniquely identify the edit location.");
  }
  // Compared untrimmed, so an edit that changes only whitespace counts as a change. Identical
  // short strings never get here; they are reported as too short.
  if (old_string == new_string) {
    return Finding(idx, name, "old_string equals new_string — no change",
                   "old_string and new_string are identical. Edit requires them to be different.");
  }
  return std::nullopt;
}

// Returns true when there was at least one finding.
bool logToolValidations(const std::vector<toolValidation>& findings) {
  for (const auto& f : findings) {
    logx::Printf("[local] tool validation: {} — {}", f.ToolName, f.Issue);
  }
  return !findings.empty();
}

}  // namespace vornami::connect
