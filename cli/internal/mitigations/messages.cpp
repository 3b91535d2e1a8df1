/*
 * Finds the newest user message by walking the list backwards, then flattens its content to plain
 * text. Entries that do not scan as objects are passed over, while unusable content in the message
 * found ends the search with "".
 */
#include "mitigations/messages.h"

namespace vornami::mitigations {
namespace json = base::json;

namespace {

// The value of `key` in an object, or an empty Raw.
json::Raw Member(const json::RawObject& obj, std::string_view key) {
  auto it = obj.find(key);
  return it == obj.end() ? json::Raw() : it->second;
}

// An absent member, another JSON type and a string that fails to decode all give the fallback, so
// callers need no error path.
std::string StringOr(const json::Raw& raw, std::string fallback = "") {
  if (!raw.IsString()) return fallback;
  auto s = json::DecodeString(raw.text());
  return s ? *s : fallback;
}

}  // namespace

std::string ExtractLastUserText(const std::vector<json::Raw>& messages) {
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    auto msg = json::ScanObject(it->text());
    if (!msg || StringOr(Member(*msg, "role")) != "user") continue;
    json::Raw content = Member(*msg, "content");
    if (content.IsString()) return StringOr(content);
    if (!content.IsArray()) return "";
    auto blocks = json::ScanArray(content.text());
    if (!blocks) return "";
    std::string out;
    bool first = true;
    for (const json::Raw& b : *blocks) {
      auto block = json::ScanObject(b.text());
      if (!block || StringOr(Member(*block, "type")) != "text") continue;
      // A flag instead of out.empty(), since an empty first text still counts: "" and "b" give "
      // b".
      if (!first) out += ' ';
      out += StringOr(Member(*block, "text"));
      first = false;
    }
    return out;
  }
  return "";
}

}  // namespace vornami::mitigations
