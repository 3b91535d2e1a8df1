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

// A string of printable ASCII that the writer copies as it is: no escape
// in it and none needed. Moves `i` past it; `out` is its content.
bool PlainString(std::string_view raw, size_t& i, std::string_view& out) {
  if (i >= raw.size() || raw[i] != '"') return false;
  const size_t start = ++i;
  for (; i < raw.size(); ++i) {
    const char c = raw[i];
    if (c == '"') {
      out = raw.substr(start, i - start);
      ++i;
      return true;
    }
    if (c < 0x20 || c > 0x7e || c == '\\' || c == '<' || c == '>' || c == '&') return false;
  }
  return false;
}

// A value written as the canonical form writes it: a plain string, true,
// false, null, or an integer well inside a double's exact range, without
// sign on zero or leading zeros.
bool PlainValue(std::string_view raw, size_t& i) {
  if (i >= raw.size()) return false;
  const std::string_view rest = raw.substr(i);
  if (rest[0] == '"') {
    std::string_view s;
    return PlainString(raw, i, s);
  }
  for (std::string_view word : {"true", "false", "null"}) {
    if (rest.starts_with(word)) {
      i += word.size();
      return true;
    }
  }
  size_t k = rest[0] == '-' ? 1 : 0;
  if (k >= rest.size() || rest[k] < '0' || rest[k] > '9') return false;
  if (rest[k] == '0') {
    if (k == 1) return false;
    i += 1;
  } else {
    const size_t first = k;
    while (k < rest.size() && rest[k] >= '0' && rest[k] <= '9') ++k;
    if (k - first > 15) return false;
    i += k;
  }
  // A fraction or an exponent follows: not an integer as written.
  return i < raw.size() && (raw[i] == ',' || raw[i] == '}');
}

// Compact objects of plain members with keys in ascending order (what most
// calls send: a path, a command, a limit) are their own canonical text, so
// they need no parse.
bool IsCanonicalFlatObject(std::string_view raw) {
  if (raw.size() < 2 || raw.front() != '{' || raw.back() != '}') return false;
  if (raw.size() == 2) return true;
  size_t i = 1;
  std::string_view prev;
  for (bool first = true;; first = false) {
    std::string_view key;
    if (!PlainString(raw, i, key)) return false;
    if (!first && !(prev < key)) return false;
    prev = key;
    if (i >= raw.size() || raw[i] != ':') return false;
    ++i;
    if (!PlainValue(raw, i) || i >= raw.size()) return false;
    if (raw[i] == '}') return i + 1 == raw.size();
    if (raw[i] != ',') return false;
    ++i;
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
  if (IsCanonicalFlatObject(raw)) return std::string(raw);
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
