/*
 * Compares the Ollama variables found in the environment with a fixed table of recommendations.
 * DetectEnv takes a snapshot, and RecommendedSettings and EffectiveSettings each walk kRows over
 * it, the first keeping what is missing and the second reporting every applicable row. Both use
 * the same `Applies` and `active` tests, so they cannot disagree. The WriteJSON functions turn the
 * results into JSON objects.
 */
#include "ollama/settings.h"

#include <cstdlib>

#include "base/text.h"

namespace vornami::ollama {
namespace {

// `active` is separate from `desired` because a row can be satisfied by another value: a cache
// type of "f16" counts as active although "q8_0" is recommended.
struct Row {
  const char* key;
  const char* desired;
  const char* description;
  bool qwen35_only;
  bool (*active)(const OllamaEnv&);
  std::string (*current)(const OllamaEnv&);
};

// In the order the user sees them.
const Row kRows[] = {
    {"OLLAMA_FLASH_ATTENTION", "1", "Flash Attention — faster, lower-memory attention kernels",
     false, [](const OllamaEnv& e) { return e.FlashAttention; },
     [](const OllamaEnv& e) { return std::string(e.FlashAttention ? "1" : ""); }},
    {"OLLAMA_KV_CACHE_TYPE", "q8_0", "Quantized KV cache — roughly halves context memory use",
     false, [](const OllamaEnv& e) { return !e.KVCacheType.empty(); },
     [](const OllamaEnv& e) { return e.KVCacheType; }},
    {"OLLAMA_NUM_PARALLEL", "1", "Single sequence — gives each request the full context window",
     true, [](const OllamaEnv& e) { return e.NumParallel == "1"; },
     [](const OllamaEnv& e) { return e.NumParallel; }},
    {"OLLAMA_CONTEXT_LENGTH", "32768", "32K context — practical minimum for agentic coding", true,
     [](const OllamaEnv& e) { return !e.ContextLength.empty(); },
     [](const OllamaEnv& e) { return e.ContextLength; }},
};

// Matches anywhere in the name and ignores case, so "Qwen3.5-9B" qualifies and "qwen3:8b" does
// not.
bool Applies(const Row& row, std::string_view model) {
  if (!row.qwen35_only) return true;
  return base::ToLower(model).find("qwen3.5") != std::string::npos;
}

}  // namespace

OllamaEnv DetectEnv(const EnvLookup& lookup) {
  auto get = [&](const char* name) -> std::string {
    // A given lookup replaces the process environment entirely; a name it does not know reads as
    // empty and is not tried with getenv.
    if (lookup) return lookup(name).value_or("");
    const char* v = std::getenv(name);
    return v ? v : "";
  };
  OllamaEnv env;
  // Other spellings such as "true" count as off, and the original text is not kept.
  env.FlashAttention = get("OLLAMA_FLASH_ATTENTION") == "1";
  env.KVCacheType = get("OLLAMA_KV_CACHE_TYPE");
  env.NumParallel = get("OLLAMA_NUM_PARALLEL");
  env.ContextLength = get("OLLAMA_CONTEXT_LENGTH");
  return env;
}

std::vector<EnvSetting> RecommendedSettings(const OllamaEnv& env, std::string_view model) {
  std::vector<EnvSetting> out;
  for (const auto& row : kRows) {
    if (Applies(row, model) && !row.active(env)) out.push_back({row.key, row.desired});
  }
  return out;
}

std::vector<SettingStatus> EffectiveSettings(const OllamaEnv& env, std::string_view model) {
  std::vector<SettingStatus> out;
  for (const auto& row : kRows) {
    if (!Applies(row, model)) continue;
    out.push_back({row.key, row.desired, row.current(env), row.active(env), row.description});
  }
  return out;
}

// Both arguments are ignored, so the answer is the same for every call.
ApplyResult ApplySettings(const std::vector<EnvSetting>& /*settings*/, std::string_view /*url*/) {
  return {.Applied = false,
          .Restarted = false,
          .Message = "Ollama is not running as a managed service. Please set the environment "
                     "variables manually and restart Ollama."};
}

ManagementInfo DetectManagement() {
  return {.RunMode = "unknown", .Source = "process environment", .Managed = false};
}

void WriteJSON(base::json::Writer& w, const SettingStatus& s) {
  // Fields come out in the order written here, which the tests compare as exact text.
  w.BeginObject()
      .Field("key", s.Key)
      .Field("desired_value", s.DesiredValue)
      .Field("current_value", s.CurrentValue)
      .Field("active", s.Active)
      .Field("description", s.Description)
      .EndObject();
}

void WriteJSON(base::json::Writer& w, const ManagementInfo& m) {
  w.BeginObject()
      .Field("run_mode", m.RunMode)
      .Field("source", m.Source)
      .Field("managed", m.Managed)
      .EndObject();
}

}  // namespace vornami::ollama
