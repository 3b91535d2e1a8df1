#include "optimize/baseline.h"

#include <unordered_set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/json.h"

namespace vornami::optimize {

namespace json = base::json;

namespace {

// Every value in canonical form: objects with sorted keys, numbers as the
// 64-bit float they read as (so 1, 1.0 and 1e0 agree, and integers beyond
// 2^53 compare at float precision).
void WriteCanonical(json::Writer& w, const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::object:
      // nlohmann keeps object keys in a std::map: ascending byte order.
      w.BeginObject();
      for (const auto& [key, item] : v.items()) {
        w.Key(key);
        WriteCanonical(w, item);
      }
      w.EndObject();
      break;
    case nlohmann::json::value_t::array:
      w.BeginArray();
      for (const auto& item : v) WriteCanonical(w, item);
      w.EndArray();
      break;
    case nlohmann::json::value_t::number_integer:
      w.Double(static_cast<double>(v.get<int64_t>()));
      break;
    case nlohmann::json::value_t::number_unsigned:
      w.Double(static_cast<double>(v.get<uint64_t>()));
      break;
    case nlohmann::json::value_t::number_float:
      w.Double(v.get<double>());
      break;
    case nlohmann::json::value_t::string:
      w.String(v.get_ref<const std::string&>());
      break;
    case nlohmann::json::value_t::boolean:
      w.Bool(v.get<bool>());
      break;
    default:
      w.Null();
      break;
  }
}

}  // namespace

std::string marshalSortedKeys(const nlohmann::json& obj) {
  json::Writer w;
  WriteCanonical(w, obj);
  return w.Take();
}

std::string normalizeToolArgs(std::string_view raw) {
  if (raw.empty()) return {};
  auto v = json::DecodeValue(raw);
  if (!v) return std::string(raw);
  if (v->is_null()) return "{}";
  if (!v->is_object()) return std::string(raw);
  return marshalSortedKeys(*v);
}

BaselineMetrics ComputeBaselineMetrics(const RequestContext& ctx) {
  BaselineMetrics m;
  m.PromptBytes = snapshotSize(ctx);
  m.EstimatedTokens = ctx.EstimatedTokens;
  if (!ctx.Messages) return m;
  std::unordered_set<std::string> seen;
  for (const auto& msg : *ctx.Messages) {
    auto blocks = DecodeBlocks(msg.content);
    if (!blocks) continue;
    for (const auto& b : *blocks) {
      if (b.type != "tool_use") continue;
      ++m.ToolCalls;
      std::string key = b.name;
      key += '\0';
      key += normalizeToolArgs(b.input.text());
      if (!seen.insert(std::move(key)).second) ++m.DuplicateToolCalls;
    }
  }
  return m;
}

std::string FormatBaselineLine(const BaselineMetrics& m) {
  double rate = m.ToolCalls > 0 ? 100.0 * static_cast<double>(m.DuplicateToolCalls) /
                                      static_cast<double>(m.ToolCalls)
                                : 0.0;
  return fmt::format(
      "[baseline] prompt_bytes={} estimated_tokens={} tool_calls={} duplicate_tool_calls={} "
      "duplicate_rate_pct={:.1f}",
      m.PromptBytes, m.EstimatedTokens, m.ToolCalls, m.DuplicateToolCalls, rate);
}

}  // namespace vornami::optimize
