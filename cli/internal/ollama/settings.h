// Ollama server settings that help small models serve coding agents, as
// seen from this program's environment, compared with our recommendations.
// Nothing here changes the server.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace vornami::ollama {

// The server's settings read from the environment; unset reads as empty.
struct OllamaEnv {
  bool FlashAttention = false;  // OLLAMA_FLASH_ATTENTION is exactly "1"
  std::string KVCacheType;      // OLLAMA_KV_CACHE_TYPE
  std::string NumParallel;      // OLLAMA_NUM_PARALLEL
  std::string ContextLength;    // OLLAMA_CONTEXT_LENGTH
};

// Looks a variable up; nullopt when unset.
using EnvLookup = std::function<std::optional<std::string>(const std::string& name)>;

// Reads the variables through `lookup` (the process environment when empty).
OllamaEnv DetectEnv(const EnvLookup& lookup = {});

struct EnvSetting {
  std::string Key;
  std::string Value;
  std::string String() const { return Key + "=" + Value; }
};

struct SettingStatus {
  std::string Key;
  std::string DesiredValue;
  std::string CurrentValue;
  bool Active = false;
  std::string Description;
};

struct ApplyResult {
  bool Applied = false;
  bool Restarted = false;
  std::string Message;
};

struct ManagementInfo {
  std::string RunMode;
  std::string Source;
  bool Managed = false;
};

// Recommended settings that apply to `model` and are not in effect, in the
// table's order; empty when nothing is missing.
std::vector<EnvSetting> RecommendedSettings(const OllamaEnv& env, std::string_view model);
// Every recommendation that applies to `model`, with its current state.
std::vector<SettingStatus> EffectiveSettings(const OllamaEnv& env, std::string_view model);

// The server reads these from its own environment, which this program does
// not own: the result only tells the user to set them and restart Ollama.
ApplyResult ApplySettings(const std::vector<EnvSetting>& settings, std::string_view url);

ManagementInfo DetectManagement();

void WriteJSON(base::json::Writer& w, const SettingStatus& s);
void WriteJSON(base::json::Writer& w, const ManagementInfo& m);

}  // namespace vornami::ollama
