#include "optimize/prompt_curator.h"

#include <algorithm>
#include <array>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/text.h"

namespace vornami::optimize {
namespace {

constexpr std::array<std::string_view, 3> kMCPStopWords = {"claude", "ai", "mcp"};

int64_t ScorePart(std::string_view part, std::string_view text) {
  int64_t score = 0;
  size_t start = 0;
  for (size_t i = 0; i <= part.size(); ++i) {
    if (i < part.size() && part[i] != '_' && part[i] != '-') continue;
    std::string word = base::ToLower(part.substr(start, i - start));
    start = i + 1;
    if (word.size() <= 1) continue;
    if (std::find(kMCPStopWords.begin(), kMCPStopWords.end(), word) != kMCPStopWords.end()) {
      continue;
    }
    if (text.find(word) != std::string_view::npos) {
      ++score;
    } else if (word.size() > 3 && word.back() == 's' &&
               text.find(std::string_view(word).substr(0, word.size() - 1)) !=
                   std::string_view::npos) {
      ++score;
    }
  }
  return score;
}

struct Param {
  std::string name;
  std::string type;
  std::vector<std::string> enumeration;
  bool required = false;
};

std::string ExampleValue(const Param& p) {
  if (!p.enumeration.empty()) {
    std::string out;
    for (size_t i = 0; i < p.enumeration.size(); ++i) {
      if (i > 0) out += '|';
      out += '"' + p.enumeration[i] + '"';
    }
    return out;
  }
  if (p.type == "number" || p.type == "integer") return "0";
  if (p.type == "boolean") return "true";
  if (p.type == "array") return "[]";
  return "\"...\"";
}

// The schema's parameters; false when it does not read as
// {"properties": {name: {"type": string, "enum": [string]}}, "required": [string]}.
bool ReadParams(std::string_view schema, std::vector<Param>& out) {
  auto doc = nlohmann::json::parse(schema, nullptr, false);
  if (doc.is_discarded() || !(doc.is_object() || doc.is_null())) return false;
  if (doc.is_null()) return true;
  std::vector<std::string> required;
  if (auto it = doc.find("required"); it != doc.end() && !it->is_null()) {
    if (!it->is_array()) return false;
    for (const auto& r : *it) {
      if (!r.is_string()) return false;
      required.push_back(r.get<std::string>());
    }
  }
  auto props = doc.find("properties");
  if (props == doc.end() || props->is_null()) return true;
  if (!props->is_object()) return false;
  for (const auto& [name, def] : props->items()) {
    Param p;
    p.name = name;
    if (!def.is_null()) {
      if (!def.is_object()) return false;
      if (auto t = def.find("type"); t != def.end() && !t->is_null()) {
        if (!t->is_string()) return false;
        p.type = t->get<std::string>();
      }
      if (auto e = def.find("enum"); e != def.end() && !e->is_null()) {
        if (!e->is_array()) return false;
        for (const auto& v : *e) {
          if (!v.is_string()) return false;
          p.enumeration.push_back(v.get<std::string>());
        }
      }
    }
    p.required = std::find(required.begin(), required.end(), name) != required.end();
    out.push_back(std::move(p));
  }
  return true;
}

}  // namespace

int64_t MCPMatchScore(std::string_view name, std::string_view text) {
  std::vector<std::string_view> parts = base::Split(name, "__");
  // At most three parts: anything past the second separator stays in the action.
  if (parts.size() < 3) return 0;
  if (parts.size() > 3) {
    size_t action_start = parts[0].size() + 2 + parts[1].size() + 2;
    parts.resize(2);
    parts.push_back(name.substr(action_start));
  }
  return ScorePart(parts[1], text) + ScorePart(parts[2], text);
}

std::string mcpToolSignature(std::string_view name, std::string_view schema) {
  std::vector<Param> params;
  if (!ReadParams(schema, params) || params.empty()) return std::string(name) + "()";
  std::stable_sort(params.begin(), params.end(), [](const Param& a, const Param& b) {
    if (a.required != b.required) return a.required;
    return a.name < b.name;
  });
  std::string out(name);
  out += '(';
  for (size_t i = 0; i < params.size(); ++i) {
    if (i > 0) out += ", ";
    std::string item = params[i].name + "=" + ExampleValue(params[i]);
    out += params[i].required ? item : "[" + item + "]";
  }
  out += ')';
  return out;
}

std::string RenderSuffixRecoverySchema(std::string_view name, std::string_view description,
                                       std::string_view schema) {
  std::string out = "[vornami] The tool '";
  out.append(name);
  out += "' is now available for this conversation. ";
  out += "It is NOT in your tools list — invoke it by writing the call exactly in this format on "
         "its own line:\n";
  out += mcpToolSignature(name, schema);
  if (!description.empty()) {
    out += "\nDescription: ";
    out.append(description);
  }
  return out;
}

}  // namespace vornami::optimize
